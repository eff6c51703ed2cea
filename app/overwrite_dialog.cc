// The overwrite question.
#include "app/overwrite_dialog.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QListWidget>
#include <QPushButton>
#include <QVBoxLayout>

#include "app/app_texts.h"

namespace tav::app {

// Shows the set's files between a prompt and a warning. It adds an Overwrite button at index 1 of
// the button row and relabels OK as Append. kAppend and kCancel equal QDialog's Accepted and
// Rejected (1 and 0), and Overwrite ends the dialog with the distinct kOverwrite code, so the
// caller can tell all three outcomes apart.
COverWriteDlg::COverWriteDlg(const QStringList& files, QWidget* parent) : CTavDialog(parent, true) {
  setObjectName("overwriteDialog");
  setWindowTitle(app_qtext(AppText::kTitleOverwrite));
  auto* layout = new QVBoxLayout(content());
  layout->setContentsMargins(14, 14, 14, 10);
  auto* prompt = new QLabel(app_qtext(AppText::kOverwritePrompt), content());
  prompt->setObjectName("prompt");
  prompt->setWordWrap(true);
  layout->addWidget(prompt);
  auto* list = new QListWidget(content());
  list->setObjectName("files");
  list->addItems(files);
  layout->addWidget(list, 1);
  auto* warning = new QLabel(app_qtext(AppText::kOverwriteWarning), content());
  warning->setObjectName("warning");
  warning->setWordWrap(true);
  layout->addWidget(warning);
  auto* overwrite = new QPushButton(app_qtext(AppText::kOverwrite), this);
  overwrite->setObjectName("overwrite");
  button_row()->insertWidget(1, overwrite);
  ok_button()->setText(app_qtext(AppText::kAppend));
  ok_button()->setObjectName("append");
  connect(overwrite, &QPushButton::clicked, this, [this] { done(kOverwrite); });
  resize(520, 340);
}

}  // namespace tav::app
