// The backup mode page: full, incremental or differential, each with what it means. The main
// program (TavWin).
#pragma once

#include "ui/tav_page.h"

class QRadioButton;

namespace tav::app {

struct BackupWizardData;

class CBakModePage : public ui::CTavPage {
  Q_OBJECT
 public:
  explicit CBakModePage(BackupWizardData* data, QWidget* parent = nullptr);
  int OnWizardNext() override;
  QRadioButton* mode_button(int mode) const { return modes_[mode - 1]; }

 private:
  BackupWizardData* data_;
  QRadioButton* modes_[3];
};

}  // namespace tav::app
