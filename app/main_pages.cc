// The topic pages with command buttons.
#include "app/main_pages.h"

#include <QGridLayout>
#include <QLabel>
#include <QVBoxLayout>

#include "app/app_texts.h"
#include "app/commands.h"
#include "ui/cmd_button.h"
#include "ui/skin.h"
#include "ui/ui_texts.h"

namespace tav::app {

namespace {

// Section headings use the object name "heading", as the information pane's headings do.
QLabel* section(const QString& text, QWidget* parent) {
  auto* l = new QLabel(text, parent);
  l->setObjectName("heading");
  return l;
}

}  // namespace

// The page stacks its caption, its intro text, then body_ and a trailing stretch. Subclasses add
// their content to body_ through body(), and the stretch keeps that content at the top. CLogDlg
// reweights the stretch so its list can grow instead.
CTopicPage::CTopicPage(const QString& caption, const QString& text, QWidget* parent) : CTavBaseDlg(parent) {
  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(20, 16, 20, 16);
  outer->setSpacing(8);
  caption_ = new QLabel(caption, this);
  caption_->setObjectName("pageCaption");
  caption_->setWordWrap(true);
  outer->addWidget(caption_);
  auto* line = new QLabel(text, this);
  line->setObjectName("sectionText");
  line->setWordWrap(true);
  outer->addWidget(line);
  outer->addSpacing(6);
  body_ = new QVBoxLayout;
  body_->setSpacing(6);
  outer->addLayout(body_);
  outer->addStretch(1);
}

// Each button is named "command<id>". A command that command_available refuses is disabled with a
// "not available" tooltip. A click re-emits the id as command(id), which the main window connects
// to on_command.
ui::CCmdBtn* CTopicPage::command_button(int id, const char* picture, const QString& title, const QString& note) {
  auto* b = new ui::CCmdBtn(ui::skin::icon(picture), title, note, this);
  b->setObjectName(QStringLiteral("command%1").arg(id));
  if (!command_available(id)) {
    b->setEnabled(false);
    b->setToolTip(app_qtext(AppText::kNotAvailableYet));
    // A disabled widget shows no tooltip of its own in some styles: keep it on hover anyway.
    b->setAttribute(Qt::WA_AlwaysShowToolTips);
  }
  connect(b, &ui::CCmdBtn::clicked, this, [this, id] { emit command(id); });
  return b;
}

// The caption is formatted with the product name and version. Each row becomes a heading over a
// grid of two equal-width columns, one command on the left and one on the right.
CHomeDlg::CHomeDlg(const QString& product, const QString& version, bool rescue, QWidget* parent)
    : CTopicPage(ui::qformat(app_text(AppText::kTopicHome1), product.toUtf8().constData(), version.toUtf8().constData()),
                 app_qtext(AppText::kStaticHome), parent) {
  setObjectName("homePage");
  struct Row {
    AppText heading;
    int left;
    const char* left_picture;
    AppText left_title, left_note;
    int right;
    const char* right_picture;
    AppText right_title, right_note;
  };
  const Row rows[] = {
      {AppText::kStaticBak, kCmdBackupDisk, "backup", AppText::kCmdbtnBakdisk, AppText::kCmdnoteBakdisk, kCmdBackupFile,
       "file_backup", AppText::kCmdbtnBakfile, AppText::kCmdnoteBakfile},
      {AppText::kStaticRes, kCmdRestoreDisk, "restore", AppText::kCmdbtnResdisk, AppText::kCmdnoteResdisk,
       kCmdRestoreFile, "file_restore", AppText::kCmdbtnResfile, AppText::kCmdnoteResfile},
      {AppText::kStaticMnt, kCmdMount, "mount", AppText::kCmdbtnMount, AppText::kCmdnoteMount, kCmdUnmount, "unmount",
       AppText::kCmdbtnUnmount, AppText::kCmdnoteUnmount},
  };
  for (const Row& r : rows) {
    // In the rescue system the whole mount row is skipped, heading included. Home then has two
    // sections there and three elsewhere.
    if (rescue && r.left == kCmdMount) continue;  // no mounting in the rescue system
    body()->addWidget(section(app_qtext(r.heading), this));
    auto* grid = new QGridLayout;
    grid->setHorizontalSpacing(12);
    grid->setColumnStretch(0, 1);
    grid->setColumnStretch(1, 1);
    grid->addWidget(command_button(r.left, r.left_picture, app_qtext(r.left_title), app_qtext(r.left_note)), 0, 0);
    grid->addWidget(command_button(r.right, r.right_picture, app_qtext(r.right_title), app_qtext(r.right_note)), 0, 1);
    body()->addLayout(grid);
    body()->addSpacing(4);
  }
}

// Two command buttons stacked in the body, with no section headings.
CToolDlg::CToolDlg(QWidget* parent)
    : CTopicPage(app_qtext(AppText::kTopicTool), app_qtext(AppText::kStaticTool), parent) {
  setObjectName("toolPage");
  body()->addWidget(command_button(kCmdValidate, "validate", app_qtext(AppText::kCmdbtnValidate),
                                   app_qtext(AppText::kCmdnoteValidate)));
  body()->addWidget(
      command_button(kCmdClone, "clone", app_qtext(AppText::kCmdbtnClone), app_qtext(AppText::kCmdnoteClone)));
}

// Three sections, each a heading over a single command button.
CMediaDlg::CMediaDlg(QWidget* parent)
    : CTopicPage(app_qtext(AppText::kTopicMedia), app_qtext(AppText::kStaticMedia), parent) {
  setObjectName("mediaPage");
  const struct {
    AppText heading;
    int id;
    const char* picture;
    AppText title, note;
  } rows[] = {
      {AppText::kStaticCd, kCmdMediaCd, "cd", AppText::kCmdbtnCd, AppText::kCmdnoteCd},
      {AppText::kStaticIso, kCmdMediaIso, "iso", AppText::kCmdbtnIso, AppText::kCmdnoteIso},
      {AppText::kStaticFlash, kCmdMediaUsb, "usb", AppText::kCmdbtnFlash, AppText::kCmdnoteFlash},
  };
  for (const auto& r : rows) {
    body()->addWidget(section(app_qtext(r.heading), this));
    body()->addWidget(command_button(r.id, r.picture, app_qtext(r.title), app_qtext(r.note)));
  }
}

}  // namespace tav::app
