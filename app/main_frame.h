// The main window: a menu bar, the topic panel down the left and one page per topic (Home,
// Tools, Log, Rescue Media, Tasks; Home and Tools only in the rescue system), and the commands
// of menus, pages and the command line. The main program (TavWin).
#pragma once

#include <QString>
#include <map>

#include "app/tavwin_app.h"
#include "ui/tav_frame.h"

class QAction;
class QLabel;
class QStackedWidget;

namespace tav::ui {
class CTavPanel;
}

namespace tav::app {

class CHomeDlg;
class CLogDlg;
class CTaskDlg;

class CMainFrame : public ui::CTavFrame {
  Q_OBJECT
 public:
  enum Topic { kTopicHome = 0, kTopicTools = 1, kTopicLog = 2, kTopicMedia = 3, kTopicTasks = 4 };

  CMainFrame(CTavWinApp* app, int first_page, QWidget* parent = nullptr);

  int page_count() const { return page_count_; }
  int current_page() const { return current_; }
  void show_page(int index);
  QWidget* page(int index) const;
  ui::CTavPanel* panel() const { return panel_; }
  CLogDlg* log_page() const { return log_; }
  CTaskDlg* task_page() const { return tasks_; }
  QAction* action(int command) const;

  // Runs a command (commands.h). `hidden`: the window was never shown (a command-line switch);
  // it closes after the command's wizard.
  void on_command(int command);
  void set_run_hidden(bool hidden) { run_hidden_ = hidden; }

  // Runs the backup wizard; the wizard's result.
  int run_backup_wizard();

 private:
  void build_menus();
  void follow_service(CTavWinApp::ServiceState state);
  void check_for_updates();
  void show_options(int pane);

  CTavWinApp* app_;
  ui::CTavPanel* panel_;
  QStackedWidget* pages_;
  CLogDlg* log_ = nullptr;
  CTaskDlg* tasks_ = nullptr;
  QLabel* service_status_;
  std::map<int, QAction*> actions_;
  int page_count_ = 5;
  int current_ = -1;
  bool run_hidden_ = false;
};

}  // namespace tav::app
