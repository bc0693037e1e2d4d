// Problems the program goes on with but keeps telling about while they last: values of the
// settings files that could not be used (each reported once, the default kept in its place), and
// the usage history not being written. Every new one is written to stderr at once; the service's
// /status lists them, and a window can show them (Notices::Instance() signals each change).
#pragma once

#include <QObject>
#include <QString>
#include <QStringList>

namespace tarnwick {

class Notices : public QObject {
    Q_OBJECT
public:
    static Notices &Instance();

    // "FILE [Section] key="VALUE": WHY; DEFAULT is used", written to stderr once per file,
    // section, key and value, and listed until the key is read again with a usable value
    // (SettingsFine).
    void SettingsProblem(const QString &file, const QString &section, const QString &key, const QString &value,
                         const QString &why, const QString &used);
    void SettingsFine(const QString &file, const QString &section, const QString &key);
    QStringList SettingsProblems() const;

    // Why the usage history is not being written now; empty while it is (or there is none).
    void SetHistoryProblem(const QString &text);
    QString HistoryProblem() const;

    // Tests start from nothing.
    void Clear();

signals:
    // Emitted on the thread that made the change (the history's writer thread, for one): a
    // window connects with the default connection, which queues it onto its own thread.
    void Changed();

private:
    Notices() = default;
    QList<QPair<QString, QString>> settings_; // where (file, section, key), and the text
    QStringList printed_;
    QString history_;
};

} // namespace tarnwick
