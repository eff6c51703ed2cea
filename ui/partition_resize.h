// The partition resize control: one partition inside the free region around it, which the user
// moves as a whole or resizes by dragging either edge (or with the keyboard). TavUI.
//
// Geometry, in pixels of the control: the bar length L is the control's width - 16. The
// partition's start and end are positions in 0..L; it is drawn from start to end + 16 (each
// end has an 8-pixel handle), so a partition at its smallest still shows both handles. Its
// width (end - start) stays within the smallest and largest widths the caller sets.
#pragma once

#include <QWidget>

namespace tav::ui {

// The control's geometry and its drag and keyboard rules, without a window.
class ResizeArea {
 public:
  enum class Drag { kNone, kMove, kLeftEdge, kRightEdge };
  enum class Step { kMoveLeft, kMoveRight, kLeftEdgeLeft, kLeftEdgeRight, kRightEdgeLeft, kRightEdgeRight };
  static constexpr int kHandle = 8;
  static constexpr int kEnds = 16;
  static constexpr int kHeight = 70;
  static constexpr int kTitleHeight = 12;

  // A control `control_width` pixels wide: the partition takes the whole bar, with the
  // limits 0 and L.
  void reset(int control_width);
  int part_len() const { return control_width_ - kEnds; }
  int control_width() const { return control_width_; }

  // Accepted only within 0..L; false (and nothing changes) otherwise.
  bool set_x_start(int x);
  bool set_x_end(int x);
  int x_start() const { return start_; }
  int x_end() const { return end_ - kEnds; }
  void set_used(int width) { used_ = width; }
  int used() const { return used_; }
  void set_size_limits(int smallest, int largest);
  int smallest() const { return smallest_ - kEnds; }
  int largest() const { return largest_ - kEnds; }
  void set_partition_type(int type) { type_ = type; }  // 0 primary, 1 logical, 2 extended
  int partition_type() const { return type_; }
  void set_disable_resize(bool disable) { no_resize_ = disable; }
  bool resize_disabled() const { return no_resize_; }

  // What a press at (x, y) starts: an edge (when resizing is allowed), the move of the whole
  // bar, or nothing.
  Drag hit(int x, int y) const;
  Drag press(int x, int y);
  // The mouse moved to x during a drag: the geometry follows by the rules; the kind of change
  // made (kNone when nothing moved).
  Drag move_to(int x);
  void release() { drag_ = Drag::kNone; }
  Drag drag() const { return drag_; }
  // One keyboard step of `pixels`; the kind of change made (kNone when nothing moved).
  Drag step(Step step, int pixels);

  // Drawing rectangles.
  QRect title_rect() const;
  QRect body_rect() const;
  QRect used_rect() const;
  QRect free_rect() const;

 private:
  Drag drag_left_by(int dx);
  Drag drag_right_by(int dx);
  Drag move_by(int dx);

  int control_width_ = kEnds;
  int start_ = 0;          // 0..L
  int end_ = kEnds;        // stored plus 16: kEnds..control width
  int used_ = 0;
  int smallest_ = kEnds;   // stored plus 16
  int largest_ = kEnds;    // stored plus 16
  int type_ = 0;
  bool no_resize_ = false;
  Drag drag_ = Drag::kNone;
  int last_x_ = 0;
};

class CPartitionResizePic : public QWidget {
  Q_OBJECT
 public:
  explicit CPartitionResizePic(QWidget* parent = nullptr);

  ResizeArea& area() { return area_; }
  const ResizeArea& area() const { return area_; }
  // Resets the geometry to the control's width (the whole bar, limits 0 and L) and repaints.
  void InvalidateCtrl();

  QSize sizeHint() const override { return QSize(400, ResizeArea::kHeight); }

 signals:
  // The partition moved, or its left or right edge was dragged: its start and end (0..L).
  void moved(int x_start, int x_end);
  void left_edge_dragged(int x_start, int x_end);
  void right_edge_dragged(int x_start, int x_end);

 protected:
  void paintEvent(QPaintEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void mouseMoveEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;

 private:
  void report(ResizeArea::Drag change);
  void follow_cursor(int x, int y);

  ResizeArea area_;
};

}  // namespace tav::ui
