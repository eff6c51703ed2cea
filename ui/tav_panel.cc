// The side panel.
#include "ui/tav_panel.h"

#include <QKeyEvent>
#include <QLinearGradient>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>

#include "ui/skin.h"

namespace tav::ui {

namespace {

// Item rectangles are inset kMargin at both sides and start kTop below the panel's top.
constexpr int kMargin = 12;
constexpr int kTop = 16;
constexpr int kIconSide = 16;
// The text starts 32 px into the item, clear of the 16 px icon painted at 8.
constexpr int kTextLeft = 32;
constexpr int kPictureSide = 96;

}  // namespace

CTavPanel::CTavPanel(QWidget* parent) : QWidget(parent) {
  setObjectName("topicPanel");
  setMouseTracking(true);
  setFocusPolicy(Qt::StrongFocus);
  QFont f = font();
  // The panel's font is 10% larger; item_height and the text widths follow it.
  f.setPointSizeF(f.pointSizeF() * 1.1);
  setFont(f);
}

void CTavPanel::AddItem(const QString& text, const QIcon& icon) {
  items_.push_back({text, icon});
  updateGeometry();
  update();
}

// At least 32 px; a 20 px font line gives 34.
int CTavPanel::item_height() const { return std::max(32, fontMetrics().height() + 14); }

QRect CTavPanel::GetItemRect(int index) const {
  // Item i starts at kTop plus i item heights, e.g. item 2 of 32 px items starts at 16 + 64 = 80.
  return QRect(kMargin, kTop + item_height() * index, width() - 2 * kMargin, item_height());
}

QRect CTavPanel::text_room(int index) const {
  const QRect r = GetItemRect(index);
  // 6 px stay free at the item's right end.
  return QRect(r.left() + kTextLeft, r.top(), r.width() - kTextLeft - 6, r.height());
}

void CTavPanel::set_current(int index) {
  current_ = index;
  update();
}

QSize CTavPanel::sizeHint() const {
  // Room for all items plus the bottom picture and 24 px.
  return QSize(kWidth, kTop + item_height() * int(items_.size()) + kPictureSide + 24);
}

QSize CTavPanel::minimumSizeHint() const {
  int widest = 0;
  for (const Item& item : items_) widest = std::max(widest, fontMetrics().horizontalAdvance(item.text));
  // Width fits the widest text after the margins and icon column, plus 10 px; height leaves out
  // the picture, which is drawn only when there is room.
  return QSize(2 * kMargin + kTextLeft + widest + 10, kTop + item_height() * int(items_.size()) + 8);
}

std::vector<PaintedText> CTavPanel::painted_texts() const {
  std::vector<PaintedText> out;
  for (int i = 0; i < item_count(); ++i) {
    const QFontMetrics fm = fontMetrics();
    // Each entry pairs the text with the rectangle it is drawn in and its natural size in the
    // panel's font.
    out.push_back({items_[size_t(i)].text, text_room(i),
                   QSize(fm.horizontalAdvance(items_[size_t(i)].text), fm.height())});
  }
  return out;
}

void CTavPanel::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  QLinearGradient g(0, 0, 0, height());
  g.setColorAt(0, skin::kPanelTop);
  g.setColorAt(1, skin::kPanelBottom);
  p.fillRect(rect(), g);
  const int side = kPictureSide;
  // The picture is drawn only when it fits below the items: with three 32 px items the panel must
  // be taller than 16 + 96 + 96 + 16 = 224 px.
  if (height() > kTop + item_height() * item_count() + side + 16) {
    p.drawPixmap(width() - side - 20, height() - side - 20, skin::picture("panel_picture", QSize(side, side)));
  }
  for (int i = 0; i < item_count(); ++i) {
    const QRect r = GetItemRect(i);
    if (i == hot_ || i == current_) {
      QPainterPath path;
      path.addRoundedRect(QRectF(r).adjusted(0.5, 0.5, -0.5, -0.5), 3, 3);
      p.setPen(QColor(35, 120, 107));
      // The chosen item is filled more opaquely (alpha 200) than the item under the mouse (127).
      p.setBrush(i == current_ ? QColor(78, 140, 124, 200) : QColor(78, 140, 124, 127));
      p.drawPath(path);
      p.setPen(QColor(136, 178, 163));
      p.setBrush(Qt::NoBrush);
      p.drawRoundedRect(QRectF(r).adjusted(1.5, 1.5, -1.5, -1.5), 3, 3);
    }
    const Item& item = items_[size_t(i)];
    item.icon.paint(&p, QRect(r.left() + 8, r.top() + (r.height() - kIconSide) / 2, kIconSide, kIconSide));
    p.setPen(Qt::white);
    p.drawText(text_room(i), Qt::AlignVCenter | Qt::AlignLeft | Qt::TextSingleLine, item.text);
  }
  // The dotted focus frame marks the chosen item only, and nothing when none is chosen.
  if (hasFocus() && current_ >= 0) {
    p.setPen(QPen(Qt::white, 1, Qt::DotLine));
    p.setBrush(Qt::NoBrush);
    p.drawRect(GetItemRect(current_).adjusted(2, 2, -3, -3));
  }
}

int CTavPanel::item_at(QPoint pos) const {
  for (int i = 0; i < item_count(); ++i) {
    if (GetItemRect(i).contains(pos)) return i;
  }
  return -1;
}

void CTavPanel::set_hot(int index) {
  // Repaints only when the hot item changes, not on every mouse move within an item.
  if (index == hot_) return;
  hot_ = index;
  update();
}

void CTavPanel::mouseMoveEvent(QMouseEvent* event) { set_hot(item_at(event->position().toPoint())); }

void CTavPanel::mousePressEvent(QMouseEvent* event) {
  const int i = item_at(event->position().toPoint());
  // Only reports the click; the current mark changes only when set_current is called.
  if (event->button() == Qt::LeftButton && i >= 0) emit item_clicked(i);
}

void CTavPanel::leaveEvent(QEvent*) { set_hot(-1); }

void CTavPanel::keyPressEvent(QKeyEvent* event) {
  const int n = item_count();
  if (n == 0) return QWidget::keyPressEvent(event);
  switch (event->key()) {
    // Up from the first item, or with none chosen, wraps to the last. Like a click, it only emits
    // item_clicked and leaves current_ unchanged.
    case Qt::Key_Up: emit item_clicked(current_ <= 0 ? n - 1 : current_ - 1); break;
    // Down from the last item, or with none chosen, wraps to the first.
    case Qt::Key_Down: emit item_clicked(current_ < 0 || current_ >= n - 1 ? 0 : current_ + 1); break;
    default: QWidget::keyPressEvent(event);
  }
}

}  // namespace tav::ui
