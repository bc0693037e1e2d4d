// Paints Tarnwick's icon (a bucket with its level) into the PNG sizes of the hicolor theme, from
// the same shapes as tarnwick-icon.svg, so that the small sizes are drawn for their pixels rather
// than scaled down from a large picture. Usage: IconPainter OUTDIR NAME; writes
// OUTDIR/SIZExSIZE/apps/NAME.png for every size.
#include <QColor>
#include <QDir>
#include <QImage>
#include <QPainter>
#include <QPainterPath>
#include <QPen>
#include <QString>

#include <cstdio>

namespace {

const QColor kOutline(0x00, 0x40, 0x80); // the program's band colour
const QColor kInside(0xf2, 0xf6, 0xfa);
const QColor kLevel(0x2e, 0xa0, 0x43);
const QColor kSurface(0x8f, 0xe3, 0x9a);

QImage Paint(int size)
{
    QImage image(size, size, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);
    p.scale(size / 16.0, size / 16.0);

    QPainterPath handle(QPointF(2.5, 5));
    handle.cubicTo(2.5, 0, 13.5, 0, 13.5, 5);
    QPainterPath body;
    body.moveTo(1.5, 5);
    body.lineTo(14.5, 5);
    body.lineTo(12.5, 14.5);
    body.lineTo(3.5, 14.5);
    body.closeSubpath();

    QPen thin(kOutline, 1.0);
    thin.setJoinStyle(Qt::RoundJoin);
    p.setPen(thin);
    p.setBrush(Qt::NoBrush);
    p.drawPath(handle);

    p.setPen(Qt::NoPen);
    p.setBrush(kInside);
    p.drawPath(body);
    p.save();
    p.setClipPath(body);
    p.fillRect(QRectF(0, 9, 16, 7), kLevel);
    p.fillRect(QRectF(0, 9, 16, 1), kSurface);
    p.restore();

    p.setPen(thin);
    p.setBrush(Qt::NoBrush);
    p.drawPath(body);
    QPen rim(kOutline, 2.0);
    rim.setCapStyle(Qt::FlatCap);
    p.setPen(rim);
    p.drawLine(QPointF(1, 5), QPointF(15, 5));
    return image;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc != 3) {
        std::fputs("usage: IconPainter OUTDIR NAME\n", stderr);
        return 2;
    }
    const QString out = QString::fromLocal8Bit(argv[1]);
    const QString name = QString::fromLocal8Bit(argv[2]);
    for (int size : {16, 22, 24, 32, 48, 64, 128, 256}) {
        const QString dir = QStringLiteral("%1/%2x%2/apps").arg(out).arg(size);
        const QString file = dir + QLatin1Char('/') + name + QStringLiteral(".png");
        if (!QDir().mkpath(dir) || !Paint(size).save(file, "PNG")) {
            std::fprintf(stderr, "IconPainter: cannot write %s\n", file.toLocal8Bit().constData());
            return 1;
        }
    }
    return 0;
}
