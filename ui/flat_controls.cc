// The small controls.
#include "ui/flat_controls.h"

#include <QGridLayout>
#include <QLineEdit>
#include <QPainter>

namespace tav::ui {

CTavInfo::CTavInfo(QWidget* parent) : QWidget(parent) {
  grid_ = new QGridLayout(this);
  grid_->setContentsMargins(0, 0, 0, 0);
  grid_->setHorizontalSpacing(6);
  grid_->setVerticalSpacing(2);
  grid_->setColumnStretch(1, 1);
}

// Only the newest value is top-aligned. When another item arrives, the previous one goes back to
// vertical centring.
void CTavInfo::AddItem(const QString& name, const QString& value) {
  if (last_value_ != nullptr) last_value_->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
  // An empty name gets no colon, so an empty name with an empty value leaves a blank row.
  auto* n = new QLabel(name.isEmpty() ? QString() : name + ":", this);
  n->setObjectName("infoName");
  // value_of matches this bare name, without the colon, so the property holds the name as passed
  // in.
  n->setProperty("itemName", name);
  auto* v = new QLabel(value, this);
  v->setObjectName("infoValue");
  v->setProperty("itemName", name);
  v->setWordWrap(true);
  v->setTextInteractionFlags(Qt::TextSelectableByMouse);
  v->setAlignment(Qt::AlignLeft | Qt::AlignTop);
  // The row the new item takes held the stretch of 1 while it was the empty row below the items.
  // It loses that stretch here, and the new empty row below gets it, so spare height always
  // gathers under the last item.
  grid_->setRowStretch(count_, 0);
  grid_->addWidget(n, count_, 0, Qt::AlignLeft | Qt::AlignTop);
  grid_->addWidget(v, count_, 1);
  ++count_;
  grid_->setRowStretch(count_, 1);
  last_value_ = v;
}

void CTavInfo::RemoveAll() {
  // takeAt(0) returns null once the grid is empty. Each pass deletes the label as well as its
  // layout item.
  while (QLayoutItem* item = grid_->takeAt(0)) {
    delete item->widget();
    delete item;
  }
  // Goes up to count_ inclusive because the empty row below the last item carries the stretch of
  // 1.
  for (int r = 0; r <= count_; ++r) grid_->setRowStretch(r, 0);
  count_ = 0;
  last_value_ = nullptr;
}

QString CTavInfo::value_of(const QString& name) const {
  // Only labels that are direct children and named "infoValue" are searched. With duplicate names
  // the first one found wins.
  for (QLabel* l : findChildren<QLabel*>("infoValue", Qt::FindDirectChildrenOnly)) {
    if (l->property("itemName").toString() == name) return l->text();
  }
  return QString();
}

CProgressBar::CProgressBar(QWidget* parent) : QProgressBar(parent) {
  setRange(0, 100);
  setValue(0);
  // The extra 8 pixels hold the two 2-pixel frames above and below the text.
  setMinimumHeight(fontMetrics().height() + 8);
}

int CProgressBar::SetPos(int position) {
  const int previous = value();
  // QProgressBar ignores a value outside its range, so the position and the returned previous
  // value then stay the same.
  setValue(position);
  return previous;
}

void CProgressBar::paintEvent(QPaintEvent*) {
  QPainter p(this);
  const QRect r = rect();
  p.setPen(QColor(128, 128, 128));
  p.setBrush(Qt::NoBrush);
  p.drawRect(r.adjusted(0, 0, -1, -1));
  p.setPen(Qt::white);
  p.drawRect(r.adjusted(1, 1, -2, -2));
  const QRect inner = r.adjusted(2, 2, -2, -2);
  const int span = maximum() - minimum();
  // An empty range (span 0) paints as 0 %. For example, range 0..100, value 37 and an inner width
  // of 200 give a done width of int(74.5) = 74 and the label "37%".
  const double fraction = span > 0 ? double(value() - minimum()) / span : 0.0;
  const int done_width = int(inner.width() * fraction + 0.5);
  const QRect done(inner.left(), inner.top(), done_width, inner.height());
  QLinearGradient g(0, inner.top(), 0, inner.bottom());
  g.setColorAt(0, QColor(110, 190, 240));
  g.setColorAt(1, QColor(30, 120, 200));
  p.fillRect(done, g);
  p.fillRect(QRect(done.right() + 1, inner.top(), inner.width() - done_width, inner.height()), palette().base());
  const QString label = QStringLiteral("%1%").arg(int(fraction * 100 + 0.5));
  // The label is drawn twice, each time clipped to one side of the boundary: white over the blue
  // part and dark blue over the base colour. Text that crosses the boundary stays readable.
  p.setClipRect(done);
  p.setPen(Qt::white);
  p.drawText(inner, Qt::AlignCenter, label);
  p.setClipRect(QRect(done.right() + 1, inner.top(), inner.width() - done_width, inner.height()));
  p.setPen(QColor(20, 60, 120));
  p.drawText(inner, Qt::AlignCenter, label);
}

CIntEdit::CIntEdit(QWidget* parent) : QSpinBox(parent) {
  // Wrapping makes the spin buttons jump from one end of the range to the other. The buttons stay
  // hidden until AddSpin, and keyboard tracking updates the value on each keystroke.
  setWrapping(true);
  setButtonSymbols(QAbstractSpinBox::NoButtons);
  setKeyboardTracking(true);
}

void CIntEdit::AddSpin() { setButtonSymbols(QAbstractSpinBox::UpDownArrows); }

void CIntEdit::SetRange(int minimum, int maximum, int value) {
  if (maximum < minimum) return;
  setRange(minimum, maximum);
  // QSpinBox clamps the value into the new range.
  setValue(value);
}

QValidator::State CIntEdit::validate(QString& input, int& pos) const {
  const QString digits = input.trimmed();
  // An empty field is Intermediate, so the user can clear it and type again.
  if (digits.isEmpty()) return QValidator::Intermediate;
  bool ok = false;
  const qlonglong v = digits.toLongLong(&ok);
  // toLongLong fails on a non-digit and also on an all-digit number too long for qlonglong. Only
  // the second case is turned into the maximum.
  if (!ok) {
    for (QChar c : digits) {
      if (!c.isDigit()) return QValidator::Invalid;
    }
    // Too many digits for a number: the largest value.
    input = QString::number(maximum());
    pos = int(input.size());
    return QValidator::Acceptable;
  }
  // A number above the maximum is replaced and the cursor moves to its end. For example, with
  // maximum 255, typing 300 shows "255".
  if (v > maximum()) {
    input = QString::number(maximum());
    pos = int(input.size());
    return QValidator::Acceptable;
  }
  // Below the minimum stays Intermediate so typing can continue. For example, with minimum 10, "1"
  // is kept until "12" is typed.
  if (v < minimum()) return QValidator::Intermediate;
  return QValidator::Acceptable;
}

CHyperLink::CHyperLink(const QString& text, const QString& url, QWidget* parent) : QLabel(parent), text_(text) {
  setOpenExternalLinks(true);
  setTextFormat(Qt::RichText);
  setTextInteractionFlags(Qt::TextBrowserInteraction);
  SetURL(url);
}

void CHyperLink::SetURL(const QString& url) {
  url_ = url;
  // The address is shown when no text was given. Both parts are HTML-escaped so characters such as
  // & or < cannot break the anchor markup.
  const QString shown = text_.isEmpty() ? url : text_;
  setText(QStringLiteral("<a href=\"%1\">%2</a>").arg(url.toHtmlEscaped(), shown.toHtmlEscaped()));
  setToolTip(url);
}

}  // namespace tav::ui
