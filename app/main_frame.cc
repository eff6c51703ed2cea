// The main window.
#include "app/main_frame.h"

#include <QApplication>
#include <QDesktopServices>
#include <QHBoxLayout>
#include <QLabel>
#include <QMenuBar>
#include <QPointer>
#include <QStackedWidget>
#include <QStatusBar>
#include <QUrl>

#include <thread>

#include "app/app_texts.h"
#include "app/backup_wizard.h"
#include "app/commands.h"
#include "app/disk_catalog.h"
#include "app/log_page.h"
#include "app/main_pages.h"
#include "app/options_dialog.h"
#include "app/task_page.h"
#include "core/trace.h"
#include "services/display_format.h"
#include "services/update_check.h"
#include "ui/skin.h"
#include "ui/tav_msgbox.h"
#include "ui/tav_panel.h"
#include "ui/tav_prompts.h"
#include "ui/ui_texts.h"

namespace tav::app {

// page_count_ is set first because both the panel loop and the first show_page bound their indexes
// by it. The rescue system gets only Home and Tools; otherwise all five pages.
CMainFrame::CMainFrame(CTavWinApp* app, int first_page, QWidget* parent) : CTavFrame(parent), app_(app) {
  setObjectName("mainFrame");
  setWindowTitle(app->product_name());
  page_count_ = app->is_rescue() ? 2 : 5;

  auto* central = new QWidget(this);
  central->setObjectName("contentArea");
  auto* row = new QHBoxLayout(central);
  row->setContentsMargins(0, 0, 0, 0);
  row->setSpacing(0);
  panel_ = new ui::CTavPanel(central);
  panel_->setFixedWidth(ui::CTavPanel::kWidth);
  row->addWidget(panel_);
  pages_ = new QStackedWidget(central);
  pages_->setObjectName("pages");
  row->addWidget(pages_, 1);
  setCentralWidget(central);

  // The table lists all five topics in page order. Only the first page_count_ entries become panel
  // items, matching the pages added to the stack.
  struct Topic {
    AppText text;
    const char* picture;
  };
  const Topic topics[] = {{AppText::kTopicHome, "home"},
                          {AppText::kTopicTool, "tools"},
                          {AppText::kTopicLog, "log"},
                          {AppText::kTopicMedia, "media"},
                          {AppText::kTopicTask, "tasks"}};
  auto* home = new CHomeDlg(app->product_name(), app->version(), app->is_rescue(), pages_);
  auto* tools = new CToolDlg(pages_);
  pages_->addWidget(home);
  pages_->addWidget(tools);
  connect(home, &CTopicPage::command, this, &CMainFrame::on_command);
  connect(tools, &CTopicPage::command, this, &CMainFrame::on_command);
  // The log, media and task pages exist only outside the rescue system. In the rescue system log_
  // and tasks_ stay null, and show_page and follow_service check them before use.
  if (!app->is_rescue()) {
    log_ = new CLogDlg(app->product_name(), pages_);
    auto* media = new CMediaDlg(pages_);
    tasks_ = new CTaskDlg(pages_);
    pages_->addWidget(log_);
    pages_->addWidget(media);
    pages_->addWidget(tasks_);
    connect(media, &CTopicPage::command, this, &CMainFrame::on_command);
    // The log page's Settings action opens the options dialog on its log pane.
    connect(log_, &CLogDlg::settings_wanted, this, [this] { show_options(CAppOptDlg::kPaneLog); });
    connect(app, &CTavWinApp::task_event, tasks_, &CTaskDlg::on_task_event);
  }
  for (int i = 0; i < page_count_; ++i) panel_->AddItem(app_qtext(topics[i].text), ui::skin::icon(topics[i].picture));
  connect(panel_, &ui::CTavPanel::item_clicked, this, &CMainFrame::show_page);

  build_menus();
  service_status_ = new QLabel(this);
  service_status_->setObjectName("serviceStatus");
  statusBar()->addWidget(service_status_, 1);
  connect(app, &CTavWinApp::service_state_changed, this, &CMainFrame::follow_service);
  // Called once with the current state so the status line is right before the first change signal.
  follow_service(app->service_state());

  // A first page out of range, such as -1, or 3 in the rescue system, falls back to Home.
  show_page(first_page >= 0 && first_page < page_count_ ? first_page : 0);
  resize(1000, 700);
  ui::set_main_window(this);
  TAV_TRACE(3, 0, "Create MainFrame successful");
}

QWidget* CMainFrame::page(int index) const { return pages_->widget(index); }

// Returns null for a command with no menu action.
QAction* CMainFrame::action(int command) const {
  auto it = actions_.find(command);
  return it == actions_.end() ? nullptr : it->second;
}

void CMainFrame::build_menus() {
  // Each menu command gets the object name "action<id>" and is recorded in actions_ under its id.
  // When command_available refuses a command, its action is disabled and carries a "not available"
  // tooltip.
  auto add = [this](QMenu* menu, int command, AppText text) {
    QAction* a = menu->addAction(app_qtext(text));
    a->setObjectName(QStringLiteral("action%1").arg(command));
    if (!command_available(command)) {
      a->setEnabled(false);
      a->setToolTip(app_qtext(AppText::kNotAvailableYet));
    }
    connect(a, &QAction::triggered, this, [this, command] { on_command(command); });
    actions_[command] = a;
    return a;
  };
  QMenu* backup = menuBar()->addMenu(app_qtext(AppText::kMenuBak));
  add(backup, kCmdBackupDisk, AppText::kMenuBakDisk);
  add(backup, kCmdBackupFile, AppText::kMenuBakFile);
  QMenu* restore = menuBar()->addMenu(app_qtext(AppText::kMenuRes));
  add(restore, kCmdRestoreDisk, AppText::kMenuResDisk);
  add(restore, kCmdRestoreFile, AppText::kMenuResFile);
  QMenu* tools = menuBar()->addMenu(app_qtext(AppText::kMenuTool));
  add(tools, kCmdMount, AppText::kMenuToolMount);
  add(tools, kCmdUnmount, AppText::kMenuToolUnmount);
  add(tools, kCmdValidate, AppText::kMenuToolValidate);
  add(tools, kCmdClone, AppText::kMenuToolClone);
  tools->addSeparator();
  add(tools, kCmdOptions, AppText::kMenuToolOption);
  if (!app_->is_rescue()) {
    QMenu* help = menuBar()->addMenu(app_qtext(AppText::kMenuHelp));
    add(help, kCmdHelp, AppText::kMenuHelpHelp);
    add(help, kCmdCheckUpdate, AppText::kMenuHelpUpdate);
    help->addSeparator();
    // About is built directly rather than through add, so command_available never disables it. Its
    // text ends with the product name.
    QAction* about = help->addAction(QStringLiteral("%1 %2...").arg(app_qtext(AppText::kAbout), app_->product_name()));
    about->setObjectName(QStringLiteral("action%1").arg(kCmdAbout));
    connect(about, &QAction::triggered, this, [this] { on_command(kCmdAbout); });
    actions_[kCmdAbout] = about;
  } else {
    // The rescue system has no mounting.
    actions_[kCmdMount]->setVisible(false);
    actions_[kCmdUnmount]->setVisible(false);
  }
  // Menus show item tooltips only with this set; it is how a disabled command's "not available"
  // note appears.
  for (QMenu* m : menuBar()->findChildren<QMenu*>()) m->setToolTipsVisible(true);
}

// Out-of-range indexes are ignored. Showing the Log page rereads the current log each time, when
// that page exists.
void CMainFrame::show_page(int index) {
  if (index < 0 || index >= page_count_) return;
  current_ = index;
  pages_->setCurrentIndex(index);
  panel_->set_current(index);
  if (index == kTopicLog && log_ != nullptr) log_->read_log();
}

// In the rescue system this returns before touching the label or the task page. Connecting and
// unreachable put a message in the status bar, and connected clears it. The task page learns both
// whether the service is reachable and whether a connection is still being tried.
void CMainFrame::follow_service(CTavWinApp::ServiceState state) {
  if (app_->is_rescue()) return;  // the rescue system works without the service
  switch (state) {
    case CTavWinApp::ServiceState::kConnecting:
      service_status_->setText(app_qtext(AppText::kServiceConnecting));
      break;
    case CTavWinApp::ServiceState::kConnected:
      service_status_->clear();
      break;
    case CTavWinApp::ServiceState::kUnreachable:
      service_status_->setText(app_qtext(AppText::kServiceUnreachable));
      break;
  }
  if (tasks_ != nullptr) {
    tasks_->set_service_reachable(state == CTavWinApp::ServiceState::kConnected,
                                  state == CTavWinApp::ServiceState::kConnecting);
  }
}

// The disk list is refreshed on each run. A null catalogue counts as a cancel, and an empty one
// shows a message and then counts as a cancel. While the window is hidden (a command-line run),
// the dialogs get no parent.
int CMainFrame::run_backup_wizard() {
  DiskCatalog* disks = app_->refresh_disks(isVisible() ? this : nullptr);
  if (disks == nullptr) return ui::CTavWizard::kCancelled;
  if (disks->disks().empty()) {
    ui::TavMsgBox(app_qtext(AppText::kNoDisks), 1);
    return ui::CTavWizard::kCancelled;
  }
  // data lives on this stack frame and the wizard is given its address, so the wizard's whole run
  // has to finish inside exec.
  BackupWizardData data;
  data.catalog = disks;
  std::unique_ptr<ui::CTavWizard> wizard =
      make_backup_wizard(isVisible() ? this : nullptr, &data, app_->product_name(), app_->options().bus_address);
  return wizard->exec();
}

void CMainFrame::show_options(int pane) {
  CAppOptDlg dlg(app_->product_name(), CAppOptDlg::Pane(pane), this);
  dlg.exec();
}

// The update query runs on a detached thread while a busy cursor shows. Its result is posted back
// to the GUI thread, which first restores the cursor. It then stops if the window is gone, as
// tracked by the QPointer.
void CMainFrame::check_for_updates() {
  QPointer<CMainFrame> self(this);
  QApplication::setOverrideCursor(Qt::BusyCursor);
  std::thread([self] {
    std::string package;
    int64_t size = 0;
    const int result = TavCheckUpdate(package, size);
    QMetaObject::invokeMethod(
        qApp,
        [self, result, package, size] {
          QApplication::restoreOverrideCursor();
          if (!self) return;
          const QByteArray product = self->app_->product_name().toUtf8();
          // A result below -1 is a failed check, and -1 shows kNotUpateToLates with the product
          // name. 0 shows kLatestProduct. Anything above 0 offers the package with its formatted
          // size, and opens the package as a URL when the box returns 1.
          if (result < -1) {
            ui::TavMsgBox(app_qtext(AppText::kFailCheckUpdate), 0);
          } else if (result == -1) {
            ui::TavMsgBox(2, app_text(AppText::kNotUpateToLates), product.constData());
          } else if (result == 0) {
            ui::TavMsgBox(app_qtext(AppText::kLatestProduct), 2);
          } else if (ui::TavMsgBox(3, app_text(AppText::kUpdateNow), package.c_str(),
                                   TavFormatSize(uint64_t(size)).c_str()) == 1) {
            QDesktopServices::openUrl(QUrl(QString::fromStdString(package)));
          }
        },
        Qt::QueuedConnection);
  }).detach();
}

void CMainFrame::on_command(int command) {
  // Options, update check, help and about return before the hidden-run close. Backup commands, and
  // unavailable commands after their message, fall through to that close.
  int result = ui::CTavWizard::kCancelled;
  switch (command) {
    // The CD backup command runs the same backup wizard as the disk backup.
    case kCmdBackupDisk:
    case kCmdCdBackup:
      result = run_backup_wizard();
      break;
    case kCmdOptions:
      show_options(CAppOptDlg::kPaneLanguage);
      return;
    case kCmdCheckUpdate:
      check_for_updates();
      return;
    case kCmdHelp:
      ui::TavMsgBox(app_qtext(AppText::kHelpText), 2);
      return;
    case kCmdAbout:
      ui::TavAbout(app_->product_name(), app_->version(), QStringLiteral(TAV_VERSION_STRING), QString());
      return;
    default:
      ui::TavMsgBox(app_qtext(AppText::kNotAvailableYet), 2);
      break;
  }
  (void)result;
  // A wizard started from the command line ends the program with it.
  if (run_hidden_) {
    close();
    QCoreApplication::quit();
  }
}

}  // namespace tav::app
