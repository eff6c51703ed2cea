// The long operation a wizard's progress page runs (a backup, a restore, a validation): started
// once, reporting progress and asking questions on the GUI thread, cancellable, ending once.
// TavUI.
#pragma once

#include <QObject>
#include <QString>
#include <cstdint>

namespace tav::ui {

// Progress as the page shows it.
struct OperationProgress {
  int percent = 0;      // the whole operation, 0-100
  int sub_percent = 0;  // the current step, 0-100
  QString info_text;    // a line for the running report (empty: none)
  QString status;       // the current step's prompt (empty: unchanged)
  uint32_t remain_seconds = 0;
};

class WizardOperation : public QObject {
  Q_OBJECT
 public:
  using QObject::QObject;

  // Starts the operation; false when nothing started (the operation has said why, through
  // finished() or a message box).
  virtual bool start() = 0;
  virtual bool running() const = 0;
  // Asks the operation to stop; it ends (finished) when it has.
  virtual void request_cancel() = 0;
  // The answer (core/ui_sink.h code) to the question with this ticket.
  virtual void answer(uint64_t ticket, uint32_t code) = 0;

 signals:
  void progress(const tav::ui::OperationProgress& progress);
  // A question with the channel's icon and button-set codes; answer it with answer().
  void question(uint64_t ticket, uint32_t icon, uint32_t buttons, const QString& caption, const QString& text);
  // The operation ended: `success`, or `cancelled`, or failed; `message` says how.
  void finished(bool success, bool cancelled, const QString& message);
};

}  // namespace tav::ui

Q_DECLARE_METATYPE(tav::ui::OperationProgress)
