// The shared progress page.
#include "ui/progress_page.h"

#include <QGridLayout>
#include <QLabel>
#include <QTextEdit>
#include <QVBoxLayout>

#include "services/display_format.h"
#include "ui/flat_controls.h"
#include "ui/skin.h"
#include "ui/tav_msgbox.h"
#include "ui/tav_tray.h"
#include "ui/tav_wizard.h"
#include "ui/ui_texts.h"

namespace tav::ui {

CProgressPage::CProgressPage(WizardOperation* operation, const QString& tray_tip, QWidget* parent)
    : CTavPage(parent), operation_(operation), tray_tip_(tray_tip) {
  // Parenting makes the page the operation's owner, so Qt deletes the operation with the page.
  operation_->setParent(this);
  SetHeader(ui_qtext(UiText::kProgressTitle), ui_qtext(UiText::kProgressSubtitle));
  // The page offers only the Finish button.
  wizardButtons = kWizFinish;

  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(16, 12, 16, 12);
  layout->setSpacing(8);
  report_ = new QTextEdit(this);
  report_->setObjectName("report");
  report_->setReadOnly(true);
  layout->addWidget(report_, 1);
  status_ = new QLabel(this);
  status_->setObjectName("status");
  status_->setWordWrap(true);
  layout->addWidget(status_);
  auto* bars = new QGridLayout;
  bars->setHorizontalSpacing(10);
  auto* current_label = new QLabel(ui_qtext(UiText::kCurProgress), this);
  current_label->setObjectName("currentLabel");
  current_ = new CProgressBar(this);
  current_->setObjectName("currentBar");
  auto* total_label = new QLabel(ui_qtext(UiText::kTotalProgress), this);
  total_label->setObjectName("totalLabel");
  total_ = new CProgressBar(this);
  total_->setObjectName("totalBar");
  bars->addWidget(current_label, 0, 0);
  bars->addWidget(current_, 0, 1);
  bars->addWidget(total_label, 1, 0);
  bars->addWidget(total_, 1, 1);
  bars->setColumnStretch(1, 1);
  layout->addLayout(bars);
  remaining_ = new QLabel(this);
  remaining_->setObjectName("remaining");
  layout->addWidget(remaining_);

  tray_ = new CTavTray(this);
  tray_->Create(false, skin::app_icon(), QString());
  connect(tray_, &CTavTray::clicked, this, &CProgressPage::restore_from_tray);
  // The operation's progress, questions and end drive the page through these three slots.
  connect(operation_, &WizardOperation::progress, this, &CProgressPage::on_progress);
  connect(operation_, &WizardOperation::question, this, &CProgressPage::on_question);
  connect(operation_, &WizardOperation::finished, this, &CProgressPage::on_finished);
}

CProgressPage::~CProgressPage() {
  // The operation's thread may still emit while it is torn down: stop listening first.
  disconnect(operation_, nullptr, this, nullptr);
}

QString CProgressPage::report_text() const { return report_->toPlainText(); }

void CProgressPage::append_report(const QString& text, bool error) {
  // Each report line is a paragraph of its own: the line breaks around it are the report's.
  const QString line = text.trimmed();
  if (line.isEmpty()) return;
  if (error) {
    report_->append(QStringLiteral("<span style=\"color:#b00000\">%1</span>").arg(line.toHtmlEscaped()));
  } else {
    report_->append(line.toHtmlEscaped());
  }
}

void CProgressPage::OnSetActive() {
  CTavWizard* wizard = GetWizard();
  // started_ makes a second activation of the page do nothing, so the operation starts only once.
  if (started_) return;
  started_ = true;
  running_ = operation_->start();
  if (running_) {
    wizard->DisableClose(true);
    wizard->SetFinishText(ui_qtext(UiText::kHide));
    wizard->EnableFinish(true);
  } else {
    // If the operation could not start, Finish stays disabled and running_ stays false.
    wizard->EnableFinish(false);
  }
}

void CProgressPage::on_progress(const OperationProgress& progress) {
  progress_seen_ = true;
  current_->SetPos(progress.sub_percent);
  total_->SetPos(progress.percent);
  // The percentage is kept for the tray tip written when the page is hidden later.
  percent_ = progress.percent;
  append_report(progress.info_text, false);
  if (!progress.status.isEmpty()) status_->setText(progress.status);
  remaining_->setText(QString::fromStdString(TavFormatRemainTime(progress.remain_seconds)));
  tray_->SetTip(qformat(tray_tip_.toUtf8().constData(), progress.percent));
}

void CProgressPage::on_question(uint64_t ticket, uint32_t icon, uint32_t buttons, const QString& caption,
                                const QString& text) {
  // The wizard is brought back first so the question is visible. The answer returns under the same
  // ticket the operation waits on.
  restore_from_tray();
  operation_->answer(ticket, ask_channel_question(GetWizard(), icon, buttons, caption, text));
}

void CProgressPage::on_finished(bool success, bool cancelled, const QString& message) {
  running_ = false;
  ended_ = true;
  succeeded_ = success;
  CTavWizard* wizard = GetWizard();
  // Only a failure that was not a cancellation is reported in red.
  append_report(message, !success && !cancelled);
  if (success) total_->SetPos(100);
  // After a confirmed cancel the wizard finishes by itself. running_ is already false, so
  // OnWizardFinish returns true and lets it close.
  if (cancel_confirmed_) {
    emit operation_ended(success);
    wizard->DisableClose(false);
    wizard->EnableFinish(true);
    wizard->press_finish();
    return;
  }
  // Otherwise the wizard stays open. Finish reads Done or Exit and Cancel is disabled.
  wizard->SetFinishText(ui_qtext(success ? UiText::kDone : UiText::kExit));
  wizard->EnableFinish(true);
  wizard->EnableCancel(false);
  wizard->DisableClose(false);
  remaining_->hide();
  status_->clear();
  restore_from_tray();
  emit operation_ended(success);
}

bool CProgressPage::OnWizardFinish() {
  if (running_) {
    hide_to_tray();
    // Returning false keeps the wizard open while it is hidden.
    return false;
  }
  return true;
}

bool CProgressPage::OnQueryCancel() {
  if (!running_) return true;
  const uint32_t answer =
      ask_channel_question(GetWizard(), kIconQuestion, kButtonsYesNo, QString(), ui_qtext(UiText::kMsgExitWork));
  // running_ is checked again because the operation may have ended while the question was shown.
  if (answer == kAnswerYes && running_) {
    cancel_confirmed_ = true;
    operation_->request_cancel();
  }
  // Cancel never closes the wizard itself; a confirmed cancel waits for on_finished.
  return false;
}

void CProgressPage::hide_to_tray() {
  CTavWizard* wizard = GetWizard();
  // hidden_ is set on both paths, so restore_from_tray brings the windows back from the tray or
  // from minimised.
  hidden_ = true;
  if (CTavTray::available()) {
    wizard->hide();
    if (QWidget* main = main_window()) main->hide();
    tray_->SetTip(qformat(tray_tip_.toUtf8().constData(), percent_));
    tray_->ShowIcon();
  } else {
    // No tray to come back from: minimise instead of hiding.
    if (QWidget* main = main_window()) main->showMinimized();
    wizard->showMinimized();
  }
}

void CProgressPage::restore_from_tray() {
  // Without an earlier hide this does nothing, so questions and the end can call it every time.
  if (!hidden_) return;
  hidden_ = false;
  CTavWizard* wizard = GetWizard();
  if (QWidget* main = main_window()) main->showNormal();
  wizard->showNormal();
  wizard->raise();
  wizard->activateWindow();
  tray_->HideIcon();
}

}  // namespace tav::ui
