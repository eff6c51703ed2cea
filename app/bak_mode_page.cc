// The backup mode page.
#include "app/bak_mode_page.h"

#include <QLabel>
#include <QRadioButton>
#include <QVBoxLayout>

#include "app/app_texts.h"
#include "app/backup_wizard_data.h"
#include "ui/tav_wizard.h"

namespace tav::app {

// Each mode gets a radio button followed by its indented description. Button i stands for mode i +
// 1, and object names are "full", "incremental" and "differential", with "Text" appended for the
// labels.
CBakModePage::CBakModePage(BackupWizardData* data, QWidget* parent) : CTavPage(parent), data_(data) {
  SetHeader(app_qtext(AppText::kBakmodeTitle), app_qtext(AppText::kBakmodeSubtitle));
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(24, 16, 24, 16);
  layout->setSpacing(4);
  const struct {
    AppText title;
    AppText text;
    const char* name;
  } modes[] = {
      {AppText::kBackTypeFull, AppText::kFullBackDescrip, "full"},
      {AppText::kBackTypeIncr, AppText::kIncreBackDescrip, "incremental"},
      {AppText::kBackTypeDiff, AppText::kDiffBackDescrip, "differential"},
  };
  // The count 3 must match both the table above and the modes_ array.
  for (int i = 0; i < 3; ++i) {
    modes_[i] = new QRadioButton(app_qtext(modes[i].title), this);
    modes_[i]->setObjectName(modes[i].name);
    layout->addWidget(modes_[i]);
    auto* text = new QLabel(app_qtext(modes[i].text), this);
    text->setObjectName(QString(modes[i].name) + "Text");
    text->setWordWrap(true);
    text->setIndent(24);
    layout->addWidget(text);
    layout->addSpacing(10);
  }
  // Full is checked at start. The buttons share one parent, so Qt's auto-exclusive radio buttons
  // keep exactly one checked from then on.
  modes_[0]->setChecked(true);
  layout->addStretch(1);
  auto* prompt = new QLabel(app_qtext(AppText::kBackModePrompt), this);
  prompt->setObjectName("prompt");
  prompt->setWordWrap(true);
  layout->addWidget(prompt);
}

// Returns -1, keeping the wizard on this page, unless the wizard is of type 0. Otherwise it stores
// the checked button's index plus one as the mode. The final -1 is reached only if no button is
// checked.
int CBakModePage::OnWizardNext() {
  if (GetWizard()->GetWizardType() != 0) return -1;
  for (int i = 0; i < 3; ++i) {
    if (modes_[i]->isChecked()) {
      data_->backupMode = i + 1;
      return 0;
    }
  }
  return -1;
}

}  // namespace tav::app
