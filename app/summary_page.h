// The summary page: what the wizard is about to do, before the user runs it. The main program
// (TavWin).
#pragma once

#include "ui/tav_page.h"

class QTextEdit;

namespace tav::app {

struct BackupWizardData;

class CSummaryPage : public ui::CTavPage {
  Q_OBJECT
 public:
  CSummaryPage(BackupWizardData* data, const QString& product, QWidget* parent = nullptr);
  void OnSetActive() override;
  QString summary_text() const;

 private:
  BackupWizardData* data_;
  QTextEdit* text_;
};

// The summary of a disk backup, as rich text.
QString backup_summary_html(const BackupWizardData& data, const QString& wizard_caption);

}  // namespace tav::app
