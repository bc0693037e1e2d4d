// A style plugin as any local user could write one: loaded into the desktop program through
// QT_PLUGIN_PATH and QT_STYLE_OVERRIDE, it writes the capabilities it runs with (the CapEff and
// CapPrm lines of /proc/self/status) to the file named by CAPSTYLE_OUT, then hands out Fusion.
#include <QFile>
#include <QStyleFactory>
#include <QStylePlugin>

class CapStylePlugin : public QStylePlugin {
    Q_OBJECT
    Q_PLUGIN_METADATA(IID "org.qt-project.Qt.QStyleFactoryInterface" FILE "capstyle.json")

public:
    QStyle *create(const QString &key) override
    {
        if (key.compare(QLatin1String("capstyle"), Qt::CaseInsensitive) != 0) return nullptr;
        QFile status(QStringLiteral("/proc/self/status"));
        QFile out(QString::fromLocal8Bit(qgetenv("CAPSTYLE_OUT")));
        if (status.open(QIODevice::ReadOnly) && out.open(QIODevice::WriteOnly)) {
            for (const QByteArray &line : status.readAll().split('\n'))
                if (line.startsWith("CapEff:") || line.startsWith("CapPrm:")) out.write(line + '\n');
        }
        return QStyleFactory::create(QStringLiteral("Fusion"));
    }
};

#include "CapStylePlugin.moc"
