// The partition resize control.
#include "ui/partition_resize.h"

#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <algorithm>

#include "ui/skin.h"

namespace tav::ui {

void ResizeArea::reset(int control_width) {
  // Clamping to kEnds keeps L at 0 or more. For example, a width of 400 gives L = 384, end_ = 400
  // and largest() = 384.
  control_width_ = std::max(control_width, kEnds);
  start_ = 0;
  end_ = control_width_;
  smallest_ = kEnds;
  largest_ = control_width_;
  used_ = 0;
  drag_ = Drag::kNone;
}

bool ResizeArea::set_x_start(int x) {
  // Only the range 0..L is checked, not the order of start and end or the size limits, so the
  // caller sets them consistently.
  if (x < 0 || x > part_len()) return false;
  start_ = x;
  return true;
}

bool ResizeArea::set_x_end(int x) {
  if (x < 0 || x > part_len()) return false;
  end_ = x + kEnds;
  return true;
}

void ResizeArea::set_size_limits(int smallest, int largest) {
  // Both limits are stored plus 16 so they compare directly with end_ - start_, which includes the
  // two handles.
  smallest_ = smallest + kEnds;
  largest_ = largest + kEnds;
}

ResizeArea::Drag ResizeArea::hit(int x, int y) const {
  // This comes down to y > kHeight: a y outside 0..70 hits nothing.
  if (y < 0 || y - kTitleHeight > kHeight - kTitleHeight) return Drag::kNone;
  if (!no_resize_) {
    // The edges are tested before the move, and both handles include their borders. For example,
    // with start_ = 100, x 100..108 is the left edge and x 109 up to end_ - 9 is the move. With
    // resizing disabled a handle hits nothing.
    if (x >= start_ && x <= start_ + kHandle) return Drag::kLeftEdge;
    if (x >= end_ - kHandle && x <= end_) return Drag::kRightEdge;
  }
  if (x > start_ + kHandle && x < end_ - kHandle) return Drag::kMove;
  return Drag::kNone;
}

ResizeArea::Drag ResizeArea::press(int x, int y) {
  drag_ = hit(x, y);
  // Later moves are measured from this x.
  last_x_ = x;
  return drag_;
}

ResizeArea::Drag ResizeArea::drag_left_by(int dx) {
  int start = start_ + dx;
  const int width = end_ - start;
  // The width limits apply first and the 0 clamp last, so the bar's left end wins over the
  // smallest width. For example, end_ = 300, largest_ = 216, start_ = 90 and dx = -10 give start
  // 80 and width 220, so start becomes 84.
  if (width > largest_) start = end_ - largest_;
  if (width < smallest_) start = end_ - smallest_;
  start = std::max(start, 0);
  // kNone means no signal and no repaint.
  if (start == start_) return Drag::kNone;
  start_ = start;
  return Drag::kLeftEdge;
}

ResizeArea::Drag ResizeArea::drag_right_by(int dx) {
  int end = end_ + dx;
  const int width = end - start_;
  if (width > largest_) end = start_ + largest_;
  if (width < smallest_) end = start_ + smallest_;
  // The right-hand clamp is the control's width, the highest value end_ can take.
  end = std::min(end, control_width_);
  if (end == end_) return Drag::kNone;
  end_ = end;
  return Drag::kRightEdge;
}

ResizeArea::Drag ResizeArea::move_by(int dx) {
  const int length = end_ - start_;
  // The length is kept. The start is clamped so that the end stays within the control: for
  // example, a width of 400 and a length of 116 allow starts 0..284.
  int start = std::clamp(start_ + dx, 0, std::max(0, control_width_ - length));
  if (start == start_) return Drag::kNone;
  start_ = start;
  end_ = start + length;
  return Drag::kMove;
}

ResizeArea::Drag ResizeArea::move_to(int x) {
  const int dx = x - last_x_;
  Drag change = Drag::kNone;
  switch (drag_) {
    case Drag::kLeftEdge: change = drag_left_by(dx); break;
    case Drag::kRightEdge: change = drag_right_by(dx); break;
    case Drag::kMove: change = move_by(dx); break;
    // Without an active drag, last_x_ is left alone.
    case Drag::kNone: return Drag::kNone;
  }
  // last_x_ advances even when the change was clamped away. Moving back therefore acts at once,
  // and the cursor's offset to the edge is not kept.
  last_x_ = x;
  return change;
}

ResizeArea::Drag ResizeArea::step(Step step, int pixels) {
  switch (step) {
    // Moving is allowed even when resizing is disabled; only the edge steps check no_resize_.
    case Step::kMoveLeft: return move_by(-pixels);
    case Step::kMoveRight: return move_by(pixels);
    case Step::kLeftEdgeLeft: return no_resize_ ? Drag::kNone : drag_left_by(-pixels);
    case Step::kLeftEdgeRight: return no_resize_ ? Drag::kNone : drag_left_by(pixels);
    case Step::kRightEdgeLeft: return no_resize_ ? Drag::kNone : drag_right_by(-pixels);
    case Step::kRightEdgeRight: return no_resize_ ? Drag::kNone : drag_right_by(pixels);
  }
  return Drag::kNone;
}

QRect ResizeArea::title_rect() const { return QRect(start_, 0, end_ - start_, kTitleHeight); }
QRect ResizeArea::body_rect() const { return QRect(start_, kTitleHeight, end_ - start_, kHeight - kTitleHeight); }
QRect ResizeArea::used_rect() const { return QRect(start_ + kHandle, 20, used_, 42); }
QRect ResizeArea::free_rect() const {
  // The free part starts after the used part and ends at the right handle: its width is the
  // partition's width minus used_, never below 0. For example, start_ 0, end_ 400 and used_ 100
  // put the used part at x 8..107 and the free part at x 108..391.
  return QRect(start_ + kHandle + used_, 20, std::max(0, end_ - used_ - start_ - kEnds), 42);
}

CPartitionResizePic::CPartitionResizePic(QWidget* parent) : QWidget(parent) {
  setObjectName("partitionResize");
  setFixedHeight(ResizeArea::kHeight);
  // Mouse tracking lets the cursor shape follow the handles without a button pressed. Strong focus
  // lets the keys work.
  setMouseTracking(true);
  setFocusPolicy(Qt::StrongFocus);
  area_.reset(width());
}

void CPartitionResizePic::InvalidateCtrl() {
  area_.reset(width());
  update();
}

void CPartitionResizePic::resizeEvent(QResizeEvent*) {
  // A width change resets the whole geometry, so positions, limits and used space set earlier are
  // lost and have to be set again.
  if (area_.control_width() != width()) InvalidateCtrl();
}

void CPartitionResizePic::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.fillRect(QRect(0, 0, width(), ResizeArea::kHeight), skin::kPictureBackground);
  const int type = area_.partition_type();
  // Type 0 gets the primary title colour and any other type the logical one. Only type 2 gets the
  // extended body colour.
  p.fillRect(area_.title_rect(), type == 0 ? skin::kPrimaryTitle : skin::kLogicalTitle);
  p.fillRect(area_.body_rect(), type == 2 ? skin::kExtendedBody : skin::kPartitionBody);
  p.fillRect(area_.used_rect(), skin::kUsedSpace);
  p.fillRect(area_.free_rect(), skin::kFreeSpace);
  if (hasFocus()) {
    p.setPen(QPen(Qt::black, 1, Qt::DotLine));
    p.drawRect(area_.body_rect().adjusted(2, 2, -3, -3));
  }
}

void CPartitionResizePic::report(ResizeArea::Drag change) {
  switch (change) {
    // Each signal carries x_end(), the end without the 16 handle pixels.
    case ResizeArea::Drag::kMove: emit moved(area_.x_start(), area_.x_end()); break;
    case ResizeArea::Drag::kLeftEdge: emit left_edge_dragged(area_.x_start(), area_.x_end()); break;
    case ResizeArea::Drag::kRightEdge: emit right_edge_dragged(area_.x_start(), area_.x_end()); break;
    case ResizeArea::Drag::kNone: return;
  }
  update();
}

void CPartitionResizePic::follow_cursor(int x, int y) {
  // During a drag the drag's own cursor is kept, even when the pointer leaves the handle.
  switch (area_.drag() != ResizeArea::Drag::kNone ? area_.drag() : area_.hit(x, y)) {
    case ResizeArea::Drag::kLeftEdge:
    case ResizeArea::Drag::kRightEdge: setCursor(Qt::SizeHorCursor); break;
    case ResizeArea::Drag::kMove: setCursor(Qt::SizeAllCursor); break;
    case ResizeArea::Drag::kNone: setCursor(Qt::ArrowCursor); break;
  }
}

void CPartitionResizePic::mousePressEvent(QMouseEvent* event) {
  // Only the left button starts a drag. A press on nothing still sets the drag to kNone.
  if (event->button() != Qt::LeftButton) return;
  const QPoint pos = event->position().toPoint();
  area_.press(pos.x(), pos.y());
  follow_cursor(pos.x(), pos.y());
}

void CPartitionResizePic::mouseMoveEvent(QMouseEvent* event) {
  const QPoint pos = event->position().toPoint();
  if (area_.drag() != ResizeArea::Drag::kNone) report(area_.move_to(pos.x()));
  follow_cursor(pos.x(), pos.y());
}

void CPartitionResizePic::mouseReleaseEvent(QMouseEvent* event) {
  // A release of any button ends the drag.
  area_.release();
  const QPoint pos = event->position().toPoint();
  follow_cursor(pos.x(), pos.y());
}

// Left and Right move the partition; with Shift they move its left edge, with Ctrl its right
// edge. Page Up and Page Down step ten pixels at a time (with the same modifiers).
void CPartitionResizePic::keyPressEvent(QKeyEvent* event) {
  using Step = ResizeArea::Step;
  const bool shift = event->modifiers() & Qt::ShiftModifier;
  const bool ctrl = event->modifiers() & Qt::ControlModifier;
  int direction = 0, pixels = 1;
  switch (event->key()) {
    case Qt::Key_Left: direction = -1; break;
    case Qt::Key_Right: direction = 1; break;
    case Qt::Key_PageUp: direction = -1, pixels = 10; break;
    case Qt::Key_PageDown: direction = 1, pixels = 10; break;
    default: QWidget::keyPressEvent(event); return;
  }
  Step step;
  // Ctrl is tested before Shift, so Ctrl+Shift moves the right edge.
  if (ctrl) {
    step = direction < 0 ? Step::kRightEdgeLeft : Step::kRightEdgeRight;
  } else if (shift) {
    step = direction < 0 ? Step::kLeftEdgeLeft : Step::kLeftEdgeRight;
  } else {
    step = direction < 0 ? Step::kMoveLeft : Step::kMoveRight;
  }
  report(area_.step(step, pixels));
}

}  // namespace tav::ui
