#include "monitor/window/TrayPicture.h"

#include <QFontMetrics>
#include <QPainter>

#include <cmath>

namespace tarnwick {

namespace {

const QColor kWhite(255, 255, 255);
const QColor kGreen(0, 128, 0);
const QColor kLime(0, 255, 0);
const QColor kYellow(255, 255, 0);
const QColor kRed(255, 0, 0);
const QColor kBlue(0, 0, 255);
const QColor kGray(128, 128, 128);
const QColor kSilver(192, 192, 192);
const QColor kOlive(128, 128, 0);
const QColor kMaroon(128, 0, 0);

// A line whose end pixel is not drawn, as the classic line primitive does; only horizontal and
// vertical lines are needed here, and setting the pixels directly keeps the picture exact.
void LineWithoutEnd(QImage &img, int x0, int y0, int x1, int y1, const QColor &c)
{
    const int dx = (x1 > x0) - (x1 < x0);
    const int dy = (y1 > y0) - (y1 < y0);
    for (int x = x0, y = y0; x != x1 || y != y1; x += dx, y += dy)
        if (img.valid(x, y)) img.setPixelColor(x, y, c);
}

} // namespace

QFont TrayTextFont()
{
    QFont f(QStringLiteral("DejaVu Sans"));
    f.setPixelSize(11);
    f.setBold(true);
    // Plain pixels: blue on white only, as a 16-colour bitmap would hold them.
    f.setStyleStrategy(QFont::NoAntialias);
    return f;
}

QImage DrawTrayPicture(const TickResult &r, bool textMode)
{
    // A monthly allowance shows its left share; used up it is slowed until the cycle ends, shown
    // as the window shows it: red, like a cut-off.
    const AllowanceFigures *a = r.Allowance ? &*r.Allowance : nullptr;
    const bool limitSet = a ? a->Allowance > 0 : r.FapMax != 0;
    const double fraction = a ? a->LevelFraction : r.LevelFraction;
    const std::int32_t percent = a ? a->LevelPercent : r.LevelPercent;
    // Without a limit nothing is restricted, whatever the model's flags say.
    const bool throttled = limitSet && !a && r.Throttled;
    const bool cutOff = limitSet && (a ? a->Slowed : r.CutOff);

    QImage img(16, 16, QImage::Format_RGB32);
    // The restriction is told by the whole picture, not by a bar that may be a single column
    // wide: in the window's colours, yellow while throttled, red while cut off or slowed.
    img.fill(cutOff ? kRed : throttled ? kYellow : kWhite);

    if (textMode) {
        const QString text = QString::number(limitSet ? percent : 0);
        const QFont font = TrayTextFont();
        const QFontMetrics fm(font);
        // Integer division truncating toward zero, so a wide text starts left of the picture and
        // is cut at both edges.
        const int x = (16 - fm.horizontalAdvance(text)) / 2;
        const int y = (16 - fm.height()) / 2;
        QPainter p(&img);
        p.setFont(font);
        p.setPen(cutOff ? kWhite : kBlue);
        p.drawText(x, y + fm.ascent(), text);
        return img;
    }

    // Columns 0 to n carry the bar; n < 0 (the fill above the limit) and a limit of 0 draw none.
    int n = -1;
    if (limitSet && std::isfinite(fraction)) {
        const double columns = std::floor(fraction * 15.0);
        n = columns > 15.0 ? 15 : columns < -1.0 ? -1 : static_cast<int>(columns);
    }
    QColor bar = kLime;
    QColor field = kGreen;
    if (throttled) {
        bar = kYellow;
        field = kOlive;
    }
    if (cutOff) {
        bar = kRed;
        field = kMaroon;
    }

    for (int y = 0; y < 15; ++y)
        for (int x = 0; x < 15; ++x) img.setPixelColor(x, y, field);
    for (int y = 0; y < 15; ++y)
        for (int x = 0; x <= n && x < 16; ++x) img.setPixelColor(x, y, bar);

    LineWithoutEnd(img, 0, 0, 15, 0, kGray);
    LineWithoutEnd(img, 15, 0, 15, 15, kSilver);
    LineWithoutEnd(img, 15, 15, 0, 15, kSilver);
    LineWithoutEnd(img, 0, 15, 0, 0, kGray);
    return img;
}

} // namespace tarnwick
