// The progress page every operation wizard ends with: it starts the wizard's operation once, as
// it becomes active, and shows its running report, the current step's and the whole
// operation's progress and the time left; questions of the operation are asked here. TavUI.
//
// Buttons: Finish (captioned Hide) while the operation runs hides the wizard to the tray (or
// minimises it where the desktop has no tray); Cancel asks whether to stop before the end and,
// on Yes, asks the operation to stop; the wizard then closes itself when it has. After the end,
// Finish reads Done or Exit (on failure), Cancel is disabled and the wizard can be closed.
#pragma once

#include <QString>

#include "ui/tav_page.h"
#include "ui/wizard_operation.h"

class QLabel;
class QTextEdit;

namespace tav::ui {

class CProgressBar;
class CTavTray;

class CProgressPage : public CTavPage {
  Q_OBJECT
 public:
  // `operation` becomes the page's. `tray_tip` is a printf text with one %d, the percentage.
  CProgressPage(WizardOperation* operation, const QString& tray_tip, QWidget* parent = nullptr);
  ~CProgressPage() override;

  WizardOperation* operation() const { return operation_; }
  bool started() const { return started_; }
  bool running() const { return running_; }
  bool ended() const { return ended_; }
  bool succeeded() const { return succeeded_; }
  bool hidden_to_tray() const { return hidden_; }
  // Whether any progress of the operation arrived yet.
  bool progress_seen() const { return progress_seen_; }
  QString report_text() const;
  CTavTray* tray() const { return tray_; }

  void OnSetActive() override;
  bool OnWizardFinish() override;
  bool OnQueryCancel() override;

 signals:
  // The operation ended and the page shows it.
  void operation_ended(bool success);

 private:
  void on_progress(const OperationProgress& progress);
  void on_question(uint64_t ticket, uint32_t icon, uint32_t buttons, const QString& caption, const QString& text);
  void on_finished(bool success, bool cancelled, const QString& message);
  void hide_to_tray();
  void restore_from_tray();
  void append_report(const QString& text, bool error);

  WizardOperation* operation_;
  QString tray_tip_;
  QTextEdit* report_ = nullptr;
  QLabel* status_ = nullptr;
  CProgressBar* current_ = nullptr;
  CProgressBar* total_ = nullptr;
  QLabel* remaining_ = nullptr;
  CTavTray* tray_ = nullptr;
  bool started_ = false;
  bool running_ = false;
  bool ended_ = false;
  bool succeeded_ = false;
  bool cancel_confirmed_ = false;
  bool hidden_ = false;
  int percent_ = 0;
  bool progress_seen_ = false;
};

}  // namespace tav::ui
