// Drawing helpers.
#include "ui/drawing.h"

#include <QLinearGradient>
#include <QPainter>
#include <algorithm>
#include <cmath>

namespace tav::ui {

namespace {

// The top ellipse is 124x52, and the side below it is 10 pixels deep.
constexpr int kHalfWidth = 62;
constexpr int kHalfHeight = 26;
constexpr int kDepth = 10;

const QColor kDarkBlue(0, 0, 132);
const QColor kPurple(132, 0, 132);
const QColor kBlue(0, 0, 255);
const QColor kMagenta(255, 0, 255);

// The point of the top ellipse at `fraction` of a turn from its left point, going down the
// front first.
QPointF ellipse_point(int cx, int cy, double fraction) {
  // Fraction 0 is the left point. At 0.25 the angle is 3π/2 and the sine is -1, so y = cy+26: the
  // front's lowest point.
  const double angle = M_PI + fraction * 2 * M_PI;  // counter-clockwise from the left point
  return QPointF(cx + kHalfWidth * std::cos(angle), cy - kHalfHeight * std::sin(angle));
}

}  // namespace

// Two one-pixel bevels, dark on the top and left and light on the bottom and right, then a fill 2
// pixels in: a 10x10 box fills 6x6. Antialiasing is off so the lines sit on whole pixels.
void TavDrawBox(QPainter& p, int x, int y, int width, int height, const QColor& colour) {
  p.save();
  p.setRenderHint(QPainter::Antialiasing, false);
  const auto frame = [&](int inset, const QColor& dark, const QColor& light) {
    const int l = x + inset, t = y + inset, r = x + width - 1 - inset, b = y + height - 1 - inset;
    p.setPen(dark);
    p.drawLine(l, t, r, t);
    p.drawLine(l, t, l, b);
    p.setPen(light);
    p.drawLine(l, b, r, b);
    p.drawLine(r, t, r, b);
  };
  frame(0, QColor(168, 168, 152), QColor(248, 252, 248));
  frame(1, QColor(112, 108, 96), QColor(240, 236, 224));
  p.fillRect(x + 2, y + 2, width - 4, height - 4, colour);
  p.restore();
}

// From cx-62 to cx+62 and from cy-26 to cy+36 inclusive: the top ellipse plus the 10-pixel side,
// whose lower ellipse ends at cy+36.
QRect TavGetPieRect(int cx, int cy) { return QRect(QPoint(cx - 62, cy - 26), QPoint(cx + 62, cy + 36)); }

void TavDrawPie(QPainter& p, int cx, int cy, double percent) {
  percent = std::clamp(percent, 0.0, 100.0);
  p.save();
  p.setRenderHint(QPainter::Antialiasing, true);
  // From 50% the whole front half of the top is filled, so the side is purple. Below that it is
  // dark blue, with the filled front drawn line by line further down.
  const QColor side = percent < 50 ? kDarkBlue : kPurple;
  p.setPen(Qt::NoPen);
  p.setBrush(side);
  // The ellipse shifted down by the depth, together with the rectangle between the two centres,
  // forms the side.
  p.drawEllipse(QRect(cx - kHalfWidth, cy - kHalfHeight + kDepth, 2 * kHalfWidth, 2 * kHalfHeight));
  p.drawRect(QRect(cx - kHalfWidth, cy, 2 * kHalfWidth, kDepth));
  const QRect top(cx - kHalfWidth, cy - kHalfHeight, 2 * kHalfWidth, 2 * kHalfHeight);
  p.setBrush(kBlue);
  p.drawEllipse(top);
  // A full circle near 100% and nothing near 0%, instead of a pie with a full or empty span.
  if (percent > 99.99) {
    p.setBrush(kMagenta);
    p.drawEllipse(top);
  } else if (percent >= 0.01) {
    p.setBrush(kMagenta);
    // drawPie takes sixteenths of a degree, counter-clockwise; starting at 180° is the left point,
    // as in ellipse_point. For example, 25% spans 1440 units, down to the front's lowest point.
    p.drawPie(top, 180 * 16, int(percent / 100.0 * 360 * 16));
  }
  p.setRenderHint(QPainter::Antialiasing, false);
  if (percent < 50 && percent >= 0.01) {
    // The sector's front side, then a line where it ends.
    p.setPen(kPurple);
    // Steps of 0.1 percent draw vertical purple lines under the filled arc wherever it lies on the
    // front, at or below the centre line.
    for (double t = 0; t <= percent; t += 0.1) {
      const QPointF at = ellipse_point(cx, cy, t / 100.0);
      if (at.y() < cy) continue;
      p.drawLine(QPointF(at.x(), at.y()), QPointF(at.x(), at.y() + kDepth - 1));
    }
    const QPointF end = ellipse_point(cx, cy, percent / 100.0);
    if (end.y() >= cy) {
      p.setPen(Qt::black);
      p.drawLine(QPointF(end.x(), end.y()), QPointF(end.x(), end.y() + kDepth));
    }
  }
  p.setPen(Qt::black);
  // The side's outer edges at both ends.
  p.drawLine(cx - kHalfWidth, cy, cx - kHalfWidth, cy + kDepth);
  p.drawLine(cx + kHalfWidth, cy, cx + kHalfWidth, cy + kDepth);
  p.restore();
}

void TavDrawGradientLine(QPainter& p, QPoint point, int length) {
  QLinearGradient g(point.x(), 0, point.x() + length, 0);
  g.setColorAt(0, QColor(0, 0, 200));
  g.setColorAt(1, Qt::white);
  // A one-pixel line fading from dark blue to white, drawn on the row just above point.y().
  p.fillRect(QRect(point.x(), point.y() - 1, length, 1), g);
}

}  // namespace tav::ui
