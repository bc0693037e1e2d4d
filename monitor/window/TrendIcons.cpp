#include "monitor/window/TrendIcons.h"

#include <QPainter>
#include <QPainterPath>
#include <QPolygonF>
#include <QTransform>

namespace tarnwick {

QImage DrawTrendIcon(Trend direction)
{
    QImage img(32, 32, QImage::Format_ARGB32_Premultiplied);
    img.fill(Qt::transparent);
    QPainter p(&img);
    p.setRenderHint(QPainter::Antialiasing);

    // The sign: a diamond with a black outer rim, then green and olive bands, then the yellow field.
    auto diamond = [](double r) {
        return QPolygonF({QPointF(16, 16 - r), QPointF(16 + r, 16), QPointF(16, 16 + r), QPointF(16 - r, 16)});
    };
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(0, 0, 0));
    p.drawPolygon(diamond(15.5));
    p.setBrush(QColor(0, 128, 0));
    p.drawPolygon(diamond(14.0));
    p.setBrush(QColor(128, 128, 0));
    p.drawPolygon(diamond(12.5));
    p.setBrush(QColor(255, 255, 0));
    p.drawPolygon(diamond(11.0));

    // An upward arrow around the centre, turned for the other directions.
    QPainterPath arrow;
    arrow.moveTo(16, 6.5);
    arrow.lineTo(22, 13.5);
    arrow.lineTo(18.5, 13.5);
    arrow.lineTo(18.5, 24);
    arrow.lineTo(13.5, 24);
    arrow.lineTo(13.5, 13.5);
    arrow.lineTo(10, 13.5);
    arrow.closeSubpath();
    QTransform turn;
    turn.translate(16, 16);
    turn.rotate(direction == Trend::Up ? 0 : direction == Trend::Down ? 180 : -90);
    turn.translate(-16, -16);
    p.setPen(QPen(QColor(255, 255, 255), 1.5, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    p.setBrush(QColor(0, 0, 128));
    p.drawPath(turn.map(arrow));
    return img;
}

} // namespace tarnwick
