// Drawing helpers of the suite's pictures: a sunken box, a three-dimensional share pie and a
// gradient line. TavUI.
#pragma once

#include <QColor>
#include <QPoint>
#include <QRect>

class QPainter;

namespace tav::ui {

// A sunken box: two frames (light on the bottom and right, dark on the top and left), the
// colour inside.
void TavDrawBox(QPainter& p, int x, int y, int width, int height, const QColor& colour);
// The rectangle the pie around (cx, cy) covers.
QRect TavGetPieRect(int cx, int cy);
// A pie 124 x 52 around (cx, cy) with a depth of 10 pixels: `percent` (clamped to 0..100) as a
// magenta sector from the ellipse's left point, the rest blue; nothing magenta below 0.01 %,
// the whole top magenta above 99.99 %.
void TavDrawPie(QPainter& p, int cx, int cy, double percent);
// A horizontal line one pixel high from `point` (its row y - 1) over `length` pixels, from dark
// blue to white.
void TavDrawGradientLine(QPainter& p, QPoint point, int length);

}  // namespace tav::ui
