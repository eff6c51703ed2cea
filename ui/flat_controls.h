// The small controls of the suite's pages: the name/value information panel, the percentage
// progress bar, the whole-number edit with its spin buttons, and a link. The other flat
// controls (edits, combo boxes, lists, headers, splitters, check and radio boxes) are the
// standard widgets in the skin's style sheet. TavUI.
#pragma once

#include <QLabel>
#include <QProgressBar>
#include <QSpinBox>
#include <QWidget>

class QGridLayout;

namespace tav::ui {

// Name/value pairs one under another: the names (followed by ":") in one column, the values
// in a column beside the widest name; the last value takes the rest of the height and wraps.
class CTavInfo : public QWidget {
  Q_OBJECT
 public:
  explicit CTavInfo(QWidget* parent = nullptr);
  // An empty name gives an empty row (a gap) when the value is empty too.
  void AddItem(const QString& name, const QString& value);
  void RemoveAll();
  int item_count() const { return count_; }
  // The value shown for `name` (without the colon); empty when there is none.
  QString value_of(const QString& name) const;

 private:
  QGridLayout* grid_;
  int count_ = 0;
  QLabel* last_value_ = nullptr;
};

// A progress bar that paints the done part in the skin's blue and "NN%" in the middle.
class CProgressBar : public QProgressBar {
  Q_OBJECT
 public:
  explicit CProgressBar(QWidget* parent = nullptr);
  // Sets the position; returns the one before.
  int SetPos(int position);

 protected:
  void paintEvent(QPaintEvent* event) override;
};

// A whole number with spin buttons that wrap around past either end. Values are always
// clamped to the range: typing a number above the maximum shows the maximum.
class CIntEdit : public QSpinBox {
  Q_OBJECT
 public:
  explicit CIntEdit(QWidget* parent = nullptr);
  // Shows the spin buttons (off until asked for).
  void AddSpin();
  // Ignored when maximum < minimum.
  void SetRange(int minimum, int maximum, int value);
  int GetValue() const { return value(); }
  void SetValue(int v) { setValue(v); }

 protected:
  QValidator::State validate(QString& input, int& pos) const override;
};

// A link: opens its address with the desktop's handler; the address is its tooltip.
class CHyperLink : public QLabel {
  Q_OBJECT
 public:
  CHyperLink(const QString& text, const QString& url, QWidget* parent = nullptr);
  void SetURL(const QString& url);
  const QString& url() const { return url_; }

 private:
  QString text_;
  QString url_;
};

}  // namespace tav::ui
