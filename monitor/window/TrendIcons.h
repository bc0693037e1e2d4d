// The three 32 x 32 level-trend road signs of the monitor window, drawn in code: a yellow
// diamond with a dark-blue arrow pointing up (the level rose), down (it fell) or left (no change).
#pragma once

#include <QImage>

namespace tarnwick {

enum class Trend { Up, Down, Left };

QImage DrawTrendIcon(Trend direction);

} // namespace tarnwick
