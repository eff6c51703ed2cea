// Message boxes.
#include "ui/tav_msgbox.h"

#include <QApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QThread>
#include <QVBoxLayout>

#include <cstdarg>
#include <vector>

#include "core/format_va.h"
#include "ui/skin.h"
#include "ui/tav_dialog.h"
#include "ui/ui_texts.h"

namespace tav::ui {

namespace {

// A QPointer becomes null when the window it points to is destroyed, so owner() never returns a
// deleted main window.
QPointer<QWidget> g_main_window;

// Upper bound of the text's width; long texts wrap instead of widening the box.
constexpr int kTextWidth = 420;

struct BoxButton {
  UiText text;
  const char* object_name;
  int code;
};

// The box: an icon, the text and a row of buttons; exec() returns the code of the button
// pressed, or `close_code` when the box was closed.
class MessageBoxDialog : public CTavDialog {
 public:
  MessageBoxDialog(QWidget* parent, const QString& title, const char* picture, const QString& text,
                   const std::vector<BoxButton>& buttons, int close_code)
      : CTavDialog(parent, false), close_code_(close_code) {
    setWindowTitle(title);
    setObjectName("messageBox");
    auto* outer = new QVBoxLayout(content());
    outer->setContentsMargins(20, 18, 20, 14);
    outer->setSpacing(14);
    auto* row = new QHBoxLayout;
    row->setSpacing(14);
    auto* icon = new QLabel(content());
    icon->setObjectName("icon");
    icon->setPixmap(skin::picture(picture, QSize(40, 40)));
    icon->setFixedSize(40, 40);
    row->addWidget(icon, 0, Qt::AlignTop);
    auto* label = new QLabel(text, content());
    label->setObjectName("text");
    label->setWordWrap(true);
    // Selectable text lets the user copy the message.
    label->setTextInteractionFlags(Qt::TextSelectableByMouse);
    // The minimum width keeps a short message from giving a narrow box.
    label->setMinimumWidth(340);
    label->setMaximumWidth(kTextWidth);
    row->addWidget(label, 0, Qt::AlignTop);
    row->addStretch(1);
    outer->addLayout(row);
    outer->addStretch(1);
    auto* button_row = new QHBoxLayout;
    button_row->addStretch(1);
    for (const BoxButton& b : buttons) {
      auto* button = new QPushButton(ui_qtext(b.text), content());
      button->setObjectName(b.object_name);
      const int code = b.code;
      // done(code) ends exec() with the button's code, so the caller receives that code directly.
      connect(button, &QPushButton::clicked, this, [this, code] { done(code); });
      button_row->addWidget(button);
      // The stretch added first is item 1, so the count reaches 2 only after the first button:
      // e.g. Yes in Yes/No becomes the default and gets focus.
      if (button_row->count() == 2) {
        button->setDefault(true);
        button->setFocus();
      }
    }
    outer->addLayout(button_row);
  }

 protected:
  // Escape and the title bar's close reach OnCancel through CTavDialog::reject, so closing the box
  // returns close_code_.
  void OnCancel() override { done(close_code_); }

 private:
  int close_code_;
};

// Falls back from the given parent to the active modal window, so a box opened over a dialog stays
// above it, and then to the main window, which may be null.
QWidget* owner(QWidget* parent) {
  if (parent != nullptr) return parent;
  if (QWidget* modal = QApplication::activeModalWidget()) return modal;
  return g_main_window.data();
}

const char* picture_of_icon(uint32_t icon) {
  switch (icon) {
    case kIconInformation: return "info";
    case kIconWarning: return "warning";
    case kIconQuestion: return "question";
    // Only icon values from kIconError through 5 show the error picture; any other unknown value
    // shows the information picture.
    default: return icon >= kIconError && icon <= 5 ? "error" : "info";
  }
}

UiText title_of_icon(uint32_t icon) {
  switch (icon) {
    case kIconWarning: return UiText::kWarn;
    case kIconQuestion: return UiText::kConfirm;
    case kIconInformation: return UiText::kInfo;
    default: return icon >= kIconError && icon <= 5 ? UiText::kError : UiText::kInfo;
  }
}

}  // namespace

void set_main_window(QWidget* window) { g_main_window = window; }
QWidget* main_window() { return g_main_window.data(); }

int TavMsgBox(const QString& text, int type) {
  QString shown = text;
  // Type 5 adds a line with the last error's text and is then shown exactly like type 0.
  if (type == 5) {
    shown += QStringLiteral("\n%1: %2").arg(ui_qtext(UiText::kError), QString::fromStdString(TavFormatMessage(-1)));
    type = 0;
  }
  if (type < 0 || type > 4) type = 2;
  struct Kind {
    UiText title;
    const char* picture;
    std::vector<BoxButton> buttons;
  };
  const Kind kinds[] = {
      {UiText::kError, "error", {{UiText::kOk, "ok", 1}}},
      {UiText::kWarn, "warning", {{UiText::kOk, "ok", 1}}},
      {UiText::kInfo, "info", {{UiText::kOk, "ok", 1}}},
      {UiText::kConfirm, "question", {{UiText::kOk, "ok", 1}, {UiText::kCancel, "cancel", 2}}},
      {UiText::kConfirm, "question", {{UiText::kRetry, "retry", 4}, {UiText::kIgnore, "ignore", 5}, {UiText::kCancel, "cancel", 2}}},
  };
  // type was clamped to 0..4 above, so it always indexes one of the five kinds.
  const Kind& k = kinds[type];
  // The close code 2 makes closing any box answer like Cancel.
  MessageBoxDialog box(owner(nullptr), ui_qtext(k.title), k.picture, shown, k.buttons, 2);
  return box.exec();
}

int TavMsgBox(int type, const char* format, ...) {
  va_list args;
  va_start(args, format);
  const std::string text = format_va(format, args);
  va_end(args);
  return TavMsgBox(QString::fromStdString(text), type);
}

// The default case covers the single-OK set and any unknown set, so closing always maps to a
// button the box could show.
uint32_t safe_answer(uint32_t buttons) {
  switch (buttons) {
    case kButtonsYesNo: return kAnswerNo;
    case kButtonsYesNoCancel:
    case kButtonsOkCancel:
    case kButtonsRetryCancel: return kAnswerCancel;
    case kButtonsAbortRetryIgnore: return kAnswerAbort;
    default: return kAnswerOk;
  }
}

uint32_t ask_channel_question(QWidget* parent, uint32_t icon, uint32_t buttons, const QString& caption,
                              const QString& text) {
  std::vector<BoxButton> row;
  switch (buttons) {
    case kButtonsYesNo:
      row = {{UiText::kYes, "yes", int(kAnswerYes)}, {UiText::kNo, "no", int(kAnswerNo)}};
      break;
    case kButtonsYesNoCancel:
      row = {{UiText::kYes, "yes", int(kAnswerYes)}, {UiText::kNo, "no", int(kAnswerNo)},
             {UiText::kCancel, "cancel", int(kAnswerCancel)}};
      break;
    case kButtonsOkCancel:
      row = {{UiText::kOk, "ok", int(kAnswerOk)}, {UiText::kCancel, "cancel", int(kAnswerCancel)}};
      break;
    case kButtonsRetryCancel:
      row = {{UiText::kRetry, "retry", int(kAnswerRetry)}, {UiText::kCancel, "cancel", int(kAnswerCancel)}};
      break;
    case kButtonsAbortRetryIgnore:
      row = {{UiText::kAbort, "abort", int(kAnswerAbort)}, {UiText::kRetry, "retry", int(kAnswerRetry)},
             {UiText::kIgnore, "ignore", int(kAnswerIgnore)}};
      break;
    // An unknown button set gets a lone OK, whose code is also safe_answer's default for it.
    default:
      row = {{UiText::kOk, "ok", int(kAnswerOk)}};
      break;
  }
  // An empty caption falls back to the title belonging to the icon, e.g. the warning title for
  // kIconWarning.
  const QString title = caption.isEmpty() ? ui_qtext(title_of_icon(icon)) : caption;
  MessageBoxDialog box(owner(parent), title, picture_of_icon(icon), text, row, int(safe_answer(buttons)));
  return uint32_t(box.exec());
}

uint32_t GuiPrompter::ask(uint32_t icon, uint32_t buttons, const std::string& caption, const std::string& text) {
  const QString q_caption = QString::fromStdString(caption);
  const QString q_text = QString::fromStdString(text);
  // On the GUI thread the box can be shown directly; from any other thread a widget cannot be
  // created there.
  if (QThread::currentThread() == qApp->thread()) return ask_channel_question(parent_, icon, buttons, q_caption, q_text);
  // Pre-set to the safe answer, so it stays the safe answer if the queued call never runs.
  uint32_t answer = safe_answer(buttons);
  // BlockingQueuedConnection runs the lambda on qApp's thread and blocks this thread until it
  // returns. That is why the lambda can capture locals by reference.
  QMetaObject::invokeMethod(
      qApp, [&] { answer = ask_channel_question(parent_, icon, buttons, q_caption, q_text); },
      Qt::BlockingQueuedConnection);
  return answer;
}

}  // namespace tav::ui
