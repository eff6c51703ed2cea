// The task page.
#include "app/task_page.h"

#include <QHeaderView>
#include <QLabel>
#include <QToolBar>
#include <QTreeWidget>
#include <QVBoxLayout>

#include <strings.h>

#include <vector>

#include "app/app_texts.h"
#include "app/commands.h"
#include "core/language.h"
#include "services/task_ops.h"
#include "ui/skin.h"
#include "ui/tav_msgbox.h"
#include "ui/tav_prompts.h"
#include "ui/ui_texts.h"

namespace tav::app {

namespace {

// The task id rides on column 0 and is how rows are matched to service events.
constexpr int kIdRole = Qt::UserRole + 1;

// Used both for new rows and for refreshing existing ones; the status column is empty unless
// running, and the description shows under the Schedule header with a tooltip for long text.
void fill_row(QTreeWidgetItem* item, const TAVTASK& t, bool running) {
  item->setText(0, QString::fromStdString(t.name));
  item->setText(1, running ? app_qtext(AppText::kRunning) : QString());
  item->setText(2, QString::fromStdString(t.description));
  item->setText(3, QString::fromStdString(t.last_run));
  item->setToolTip(2, QString::fromStdString(t.description));
  item->setData(0, kIdRole, t.id);
  item->setIcon(0, ui::skin::icon("task"));
}

}  // namespace

CTaskDlg::CTaskDlg(QWidget* parent) : CTopicPage(app_qtext(AppText::kTopicTask), app_qtext(AppText::kStaticTask), parent) {
  setObjectName("taskPage");
  auto* bar = new QToolBar(this);
  bar->setObjectName("taskBar");
  bar->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
  bar->setIconSize(QSize(16, 16));
  create_ = bar->addAction(ui::skin::icon("new"), app_qtext(AppText::kMenuTaskCreate));
  start_ = bar->addAction(ui::skin::icon("start"), app_qtext(AppText::kMenuTaskStart));
  delete_ = bar->addAction(ui::skin::icon("delete"), app_qtext(AppText::kMenuTaskDelete));
  rename_ = bar->addAction(ui::skin::icon("rename"), app_qtext(AppText::kMenuTaskRename));
  bar->widgetForAction(create_)->setObjectName("create");
  bar->widgetForAction(start_)->setObjectName("start");
  bar->widgetForAction(delete_)->setObjectName("delete");
  bar->widgetForAction(rename_)->setObjectName("rename");
  // Create is enabled only when its command is available; the tooltip is set either way.
  create_->setEnabled(command_available(kCmdTaskWizard));
  create_->setToolTip(app_qtext(AppText::kNotAvailableYet));
  body()->addWidget(bar);
  notice_ = new QLabel(app_qtext(AppText::kServiceConnecting), this);
  notice_->setObjectName("serviceNotice");
  notice_->setWordWrap(true);
  body()->addWidget(notice_);
  list_ = new QTreeWidget(this);
  list_->setObjectName("taskList");
  list_->setRootIsDecorated(false);
  list_->setColumnCount(4);
  list_->setHeaderLabels({app_qtext(AppText::kName), app_qtext(AppText::kStatus), app_qtext(AppText::kSchedule),
                          app_qtext(AppText::kLastRunTime)});
  list_->header()->setSectionResizeMode(QHeaderView::ResizeToContents);
  list_->header()->setStretchLastSection(true);
  body()->addWidget(list_, 1);
  // The last layout item gets no stretch and the body gets 1, so the body takes the spare height.
  static_cast<QVBoxLayout*>(layout())->setStretch(static_cast<QVBoxLayout*>(layout())->count() - 1, 0);
  static_cast<QVBoxLayout*>(layout())->setStretchFactor(body(), 1);
  connect(start_, &QAction::triggered, this, &CTaskDlg::start_selected);
  connect(delete_, &QAction::triggered, this, &CTaskDlg::delete_selected);
  connect(rename_, &QAction::triggered, this, &CTaskDlg::rename_selected);
  connect(list_, &QTreeWidget::itemSelectionChanged, this, &CTaskDlg::update_actions);
  connect(list_, &QTreeWidget::itemDoubleClicked, this, [this] { rename_selected(); });
  update_actions();
}

// The notice is visible only while unreachable, its text telling "still connecting" from
// "unreachable"; the list reloads only when reachable, and the actions are updated in both cases
// because they depend on reachable_.
void CTaskDlg::set_service_reachable(bool reachable, bool still_trying) {
  reachable_ = reachable;
  notice_->setVisible(!reachable);
  notice_->setText(app_qtext(still_trying ? AppText::kServiceConnecting : AppText::kServiceUnreachable));
  if (reachable) reload();
  update_actions();
}

// A failed TavGetAllTasks leaves the list empty. Tasks with state 0 are running; if several are,
// running_ keeps the last one's id.
void CTaskDlg::reload() {
  list_->clear();
  running_ = 0;
  std::vector<TAVTASK> tasks;
  if (TavGetAllTasks(tasks) != 1) {
    update_actions();
    return;
  }
  for (const TAVTASK& t : tasks) {
    auto* item = new QTreeWidgetItem(list_);
    fill_row(item, t, t.state == 0);
    if (t.state == 0) running_ = t.id;
  }
  update_actions();
}

QTreeWidgetItem* CTaskDlg::item_of(int id) const {
  for (int i = 0; i < list_->topLevelItemCount(); ++i) {
    if (list_->topLevelItem(i)->data(0, kIdRole).toInt() == id) return list_->topLevelItem(i);
  }
  return nullptr;
}

// A current item that is not selected counts as no selection; 0 means nothing selected.
int CTaskDlg::selected_id() const {
  QTreeWidgetItem* item = list_->currentItem();
  return item != nullptr && item->isSelected() ? item->data(0, kIdRole).toInt() : 0;
}

void CTaskDlg::update_actions() {
  const int id = selected_id();
  // Start, delete and rename need the service, a selected task, and a task that is not the running
  // one.
  const bool usable = reachable_ && id != 0 && id != running_;
  start_->setEnabled(usable);
  delete_->setEnabled(usable);
  rename_->setEnabled(usable);
}

// Refetches the task: when the lookup fails the row is removed (deleting a null item does
// nothing); otherwise a missing row is created, and running_ is cleared only when this task was
// the running one.
void CTaskDlg::on_task_event(int id, bool ended) {
  QTreeWidgetItem* item = item_of(id);
  TAVTASK t;
  t.id = id;
  if (TavGetTask(t) != 1) {
    delete item;
  } else {
    if (item == nullptr) item = new QTreeWidgetItem(list_);
    fill_row(item, t, !ended);
    if (!ended) {
      running_ = id;
    } else if (running_ == id) {
      running_ = 0;
    }
  }
  update_actions();
}

void CTaskDlg::start_selected() {
  const int id = selected_id();
  if (id == 0) {
    ui::TavMsgBox(app_qtext(AppText::kMsgTaskNotsel), 1);
    return;
  }
  if (TavStartTask(id) != 1) ui::TavMsgBox(app_qtext(AppText::kFailStartTask), 5);
}

void CTaskDlg::delete_selected() {
  const int id = selected_id();
  if (id == 0) {
    ui::TavMsgBox(app_qtext(AppText::kMsgTaskNotsel), 1);
    return;
  }
  QTreeWidgetItem* item = item_of(id);
  // Confirmation names the task; any answer other than 1 cancels. The item comes from the selected
  // id, so it exists.
  if (ui::TavMsgBox(3, app_text(AppText::kMsgDeltask), item->text(0).toUtf8().constData()) != 1) return;
  if (TavDeleteTask(id) != 1) {
    ui::TavMsgBox(app_qtext(AppText::kFailDelTask), 5);
    return;
  }
  delete item;
  update_actions();
}

void CTaskDlg::rename_selected() {
  const int id = selected_id();
  if (id == 0) {
    ui::TavMsgBox(app_qtext(AppText::kMsgTaskNotsel), 1);
    return;
  }
  if (id == running_) return;
  QTreeWidgetItem* item = item_of(id);
  const QString before = item->text(0);
  QString name = before;
  // The dialog edits name in place; anything other than 1 cancels.
  if (ui::TavGetNameDlg(app_qtext(AppText::kTitleRename), name) != 1) return;
  // Names equal apart from case count as unchanged, so a case-only rename is never sent.
  if (name.compare(before, Qt::CaseInsensitive) == 0) return;
  if (TavRenameTask(id, name.toUtf8().constData()) != 1) {
    ui::TavMsgBox(app_qtext(AppText::kFailRenameTask), 5);
    return;
  }
  // The row is renamed locally only after the service accepted it.
  item->setText(0, name);
}

}  // namespace tav::app
