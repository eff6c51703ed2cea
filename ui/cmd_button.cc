// The command button.
#include "ui/cmd_button.h"

#include <QPainter>
#include <QStyleOptionFocusRect>

namespace tav::ui {

namespace {

constexpr int kIconSide = 32;
constexpr int kPad = 6;
// The text column starts after the padding, the icon and a 12-pixel gap: 6+32+12 = 50.
constexpr int kTextLeft = kPad + kIconSide + 12;
constexpr int kNoteFlags = Qt::AlignLeft | Qt::AlignTop | Qt::TextWordWrap;

}  // namespace

CCmdBtn::CCmdBtn(const QIcon& icon, const QString& title, const QString& note, QWidget* parent)
    : QAbstractButton(parent), note_(note) {
  setIcon(icon);
  setText(title);
  setCursor(Qt::PointingHandCursor);
  setFocusPolicy(Qt::StrongFocus);
  // A fixed height with height-for-width lets layouts take the height from heightForWidth at the
  // width the note wraps at.
  QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Fixed);
  policy.setHeightForWidth(true);
  setSizePolicy(policy);
  setAttribute(Qt::WA_Hover);
}

QFont CCmdBtn::title_font() const {
  QFont f = font();
  f.setWeight(QFont::DemiBold);
  return f;
}

QRect CCmdBtn::title_room(int width) const {
  const QFontMetrics fm(title_font());
  return QRect(kTextLeft, kPad, width - kTextLeft - kPad, fm.height());
}

int CCmdBtn::note_height(int width) const {
  if (note_.isEmpty()) return 0;
  // The wrap width is at least 20 so that a very narrow button still measures a finite height.
  // 10000 is only a box tall enough for boundingRect.
  const int room = std::max(20, width - kTextLeft - kPad);
  return fontMetrics().boundingRect(QRect(0, 0, room, 10000), kNoteFlags, note_).height();
}

QRect CCmdBtn::note_room(int width, int height) const {
  const QRect t = title_room(width);
  // Starts 3 pixels below the title and runs to the bottom padding. In a button shorter than its
  // hint this height shrinks, and painted_texts then reports it.
  return QRect(kTextLeft, t.bottom() + 3, width - kTextLeft - kPad, height - t.bottom() - 3 - kPad);
}

int CCmdBtn::heightForWidth(int width) const {
  const int text = QFontMetrics(title_font()).height() + (note_.isEmpty() ? 0 : 3 + note_height(width));
  // For example, a 16-pixel title and a two-line note of 30 give 16+3+30 = 49; that beats the
  // icon's 32, so 49+12 = 61.
  return std::max(kIconSide, text) + 2 * kPad;
}

QSize CCmdBtn::sizeHint() const {
  // The text column is at least 260 wide, so even a short title gets 50+6+260 = 316.
  const int width = kTextLeft + kPad + std::max(QFontMetrics(title_font()).horizontalAdvance(text()), 260);
  return QSize(width, heightForWidth(width));
}

QSize CCmdBtn::minimumSizeHint() const {
  // Only as wide as the title on one line; the note may wrap to any height at that width.
  const int width = kTextLeft + kPad + QFontMetrics(title_font()).horizontalAdvance(text());
  return QSize(width, heightForWidth(width));
}

std::vector<PaintedText> CCmdBtn::painted_texts() const {
  std::vector<PaintedText> out;
  const QFontMetrics title_fm(title_font());
  // The title needs its one-line width, so a title longer than its room is reported.
  out.push_back({text(), title_room(width()), QSize(title_fm.horizontalAdvance(text()), title_fm.height())});
  if (!note_.isEmpty()) {
    const QRect room = note_room(width(), height());
    // The note's need uses the room's own width, so only its height can fall short: the wrapped
    // height at the button's width against the room left below the title.
    out.push_back({note_, room, QSize(room.width(), note_height(width()))});
  }
  return out;
}

void CCmdBtn::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  if (isEnabled() && (hot_ || isDown())) {
    p.setPen(QColor(182, 230, 251));
    p.setBrush(isDown() ? QColor(206, 234, 250) : QColor(229, 244, 252));
    // The half-pixel inset keeps the one-pixel antialiased border inside the widget.
    p.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 6, 6);
  }
  const QIcon::Mode mode = isEnabled() ? QIcon::Normal : QIcon::Disabled;
  icon().paint(&p, QRect(kPad, kPad, kIconSide, kIconSide), Qt::AlignCenter, mode);
  const QColor text_colour = isEnabled() ? QColor(20, 60, 120) : QColor(150, 150, 150);
  p.setPen(text_colour);
  p.setFont(title_font());
  p.drawText(title_room(width()), Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine, text());
  if (!note_.isEmpty()) {
    p.setFont(font());
    p.setPen(isEnabled() ? QColor(60, 60, 60) : QColor(160, 160, 160));
    p.drawText(note_room(width(), height()), kNoteFlags, note_);
  }
  if (hasFocus()) {
    p.setPen(QPen(QColor(120, 150, 190), 1, Qt::DotLine));
    p.setBrush(Qt::NoBrush);
    p.drawRoundedRect(QRectF(rect()).adjusted(1.5, 1.5, -1.5, -1.5), 5, 5);
  }
}

void CCmdBtn::enterEvent(QEnterEvent* event) {
  // hot_ drives the hover highlight in paintEvent; update schedules the repaint.
  hot_ = true;
  update();
  QAbstractButton::enterEvent(event);
}

void CCmdBtn::leaveEvent(QEvent* event) {
  hot_ = false;
  update();
  QAbstractButton::leaveEvent(event);
}

}  // namespace tav::ui
