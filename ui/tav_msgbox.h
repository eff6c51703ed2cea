// Message boxes and the channel's questions on the GUI thread. TavUI.
//
// TavMsgBox types and results:
//   0 error   (STR_ERROR, stop icon)        OK -> 1
//   1 warning (STR_WARN, exclamation)       OK -> 1
//   2 info    (STR_INFO, information)       OK -> 1
//   3 confirm (STR_CONFIRM, question)       OK -> 1, Cancel -> 2
//   4 confirm (STR_CONFIRM, question)       STR_RETRY -> 4, STR_IGNORE -> 5, Cancel -> 2
//   5 error with the thread's last error appended ("\n" STR_ERROR ": " its text), shown as 0
//   any other type is shown as 2. Closing the box gives 2.
// The channel's questions (the button sets and answer codes of core/ui_sink.h) use the same box
// with the set's buttons; closing it gives the set's safe answer (Cancel, No, Abort or OK).
#pragma once

#include <QString>
#include <QWidget>
#include <cstdint>

#include "core/ui_sink.h"

namespace tav::ui {

// The window that owns message boxes: the program's main window (null: none).
void set_main_window(QWidget* window);
QWidget* main_window();

int TavMsgBox(const QString& text, int type);
int TavMsgBox(int type, const char* format, ...) __attribute__((format(printf, 2, 3)));

// One of the channel's questions; the answer code. Call on the GUI thread.
uint32_t ask_channel_question(QWidget* parent, uint32_t icon, uint32_t buttons, const QString& caption,
                              const QString& text);
// The safe answer of a button set: what closing the box, or nobody answering, means.
uint32_t safe_answer(uint32_t buttons);

// The channel's Prompter for the programs with windows: asks on the GUI thread, from any thread
// (a worker waits until the user has answered).
class GuiPrompter : public Prompter {
 public:
  explicit GuiPrompter(QWidget* parent) : parent_(parent) {}
  uint32_t ask(uint32_t icon, uint32_t buttons, const std::string& caption, const std::string& text) override;

 private:
  QWidget* parent_;
};

}  // namespace tav::ui
