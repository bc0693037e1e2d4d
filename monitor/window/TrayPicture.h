// The 16 x 16 picture of the tray icon: the FAP level as a small bar, or as the level percentage.
// A plain function returning an image, so that the picture can be checked pixel by pixel.
#pragma once

#include "monitor/accounting/FapTick.h"

#include <QImage>

namespace tarnwick {

// Draws the tray picture for one tick's figures: the percentage (textMode) or the bar, coloured
// by the restriction in force (the bar over a darker field of its colour; the text on the
// restriction's colour). A limit of 0 draws an empty bar (or "0"), never fails. For a
// monthly allowance (r.Allowance set) the level is the allowance's left share.
QImage DrawTrayPicture(const TickResult &r, bool textMode);

// The font of the text style, also used by tests to know the text's extent.
QFont TrayTextFont();

} // namespace tarnwick
