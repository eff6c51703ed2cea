// The task page: the scheduled backup tasks (name, status, schedule, last run) from the
// scheduler the service runs, with Run Now, Delete and Rename; the list follows the service's
// task events. New tasks come with the task wizard of a later version (shown disabled). The
// main program (TavWin).
#pragma once

#include "app/main_pages.h"

class QAction;
class QLabel;
class QTreeWidget;
class QTreeWidgetItem;

namespace tav::app {

class CTaskDlg : public CTopicPage {
  Q_OBJECT
 public:
  explicit CTaskDlg(QWidget* parent = nullptr);

  // Fills the list from the scheduler (needs the service); shows why when it cannot.
  void reload();
  // The service said task `id` started or ended.
  void on_task_event(int id, bool ended);
  // The service became reachable, or not.
  void set_service_reachable(bool reachable, bool still_trying);

  QTreeWidget* list() const { return list_; }
  QAction* start_action() const { return start_; }
  QAction* delete_action() const { return delete_; }
  QAction* rename_action() const { return rename_; }

  void start_selected();
  void delete_selected();
  void rename_selected();

 private:
  QTreeWidgetItem* item_of(int id) const;
  void update_actions();
  int selected_id() const;

  QTreeWidget* list_;
  QLabel* notice_;
  QAction* create_;
  QAction* start_;
  QAction* delete_;
  QAction* rename_;
  int running_ = 0;
  bool reachable_ = false;
};

}  // namespace tav::app
