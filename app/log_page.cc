// The log page.
#include "app/log_page.h"

#include <QHBoxLayout>
#include <QHeaderView>
#include <QListWidget>
#include <QPushButton>
#include <QToolBar>
#include <QTreeWidget>
#include <QVBoxLayout>

#include <vector>

#include "app/app_texts.h"
#include "services/oplog.h"
#include "ui/skin.h"
#include "ui/tav_msgbox.h"
#include "ui/ui_texts.h"

namespace tav::app {

// The page text is formatted with the product name. The three toolbar actions get object names so
// they can be looked up by name. View opens the older-logs dialog, Refresh rereads the current
// log, and Settings only emits settings_wanted for the main window to act on.
CLogDlg::CLogDlg(const QString& product, QWidget* parent)
    : CTopicPage(app_qtext(AppText::kTopicLog), ui::qformat(app_text(AppText::kStaticLog), product.toUtf8().constData()),
                 parent) {
  setObjectName("logPage");
  auto* bar = new QToolBar(this);
  bar->setObjectName("logBar");
  bar->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
  bar->setIconSize(QSize(16, 16));
  QAction* view = bar->addAction(ui::skin::icon("view"), app_qtext(AppText::kMenuLogView));
  QAction* refresh = bar->addAction(ui::skin::icon("refresh"), app_qtext(AppText::kMenuLogRefresh));
  QAction* settings = bar->addAction(ui::skin::icon("settings"), app_qtext(AppText::kMenuLogSet));
  bar->widgetForAction(view)->setObjectName("viewOlder");
  bar->widgetForAction(refresh)->setObjectName("refresh");
  bar->widgetForAction(settings)->setObjectName("settings");
  body()->addWidget(bar);
  // Four columns sized to their contents, with the event column stretched over the remaining
  // width.
  list_ = new QTreeWidget(this);
  list_->setObjectName("logList");
  list_->setRootIsDecorated(false);
  list_->setColumnCount(4);
  list_->setHeaderLabels({app_qtext(AppText::kType), app_qtext(AppText::kDatetime), app_qtext(AppText::kSource),
                          app_qtext(AppText::kEvent)});
  list_->header()->setSectionResizeMode(QHeaderView::ResizeToContents);
  list_->header()->setStretchLastSection(true);
  body()->addWidget(list_, 1);
  // The list takes the page's height.
  static_cast<QVBoxLayout*>(layout())->setStretch(static_cast<QVBoxLayout*>(layout())->count() - 1, 0);
  // The outer layout's last item is the trailing stretch that CTopicPage adds. Its factor drops to
  // 0 and the body's rises to 1, so the body, not empty space, grows with the page.
  static_cast<QVBoxLayout*>(layout())->setStretchFactor(body(), 1);
  connect(view, &QAction::triggered, this, &CLogDlg::view_older);
  connect(refresh, &QAction::triggered, this, [this] { read_log(); });
  connect(settings, &QAction::triggered, this, &CLogDlg::settings_wanted);
  // The log is read at construction only when the option query returns 1 and LoadLog is set.
  // Otherwise the list stays empty until Refresh or until the main window shows the page.
  tagTAVLOGOPT option{};
  if (TavGetLogOption(option) == 1 && option.LoadLog) read_log();
}

// The list is cleared first, so a log that cannot be opened leaves it empty. An empty name passes
// null, which asks for the current log.
bool CLogDlg::read_log(const QString& name) {
  list_->clear();
  const std::string n = name.toStdString();
  void* log = TavOpenLog(n.empty() ? nullptr : n.c_str());
  if (log == nullptr) return false;
  std::vector<QTreeWidgetItem*> rows;
  while (const char* line = TavReadLog(log)) {
    services::LogRecord r;
    // Lines that fail to parse, or that lack a time, source or message, are skipped without
    // notice.
    if (!services::parse_log_record(line, &r)) continue;
    if (r.time.empty() || r.source.empty() || r.message.empty()) continue;
    // Types above 2 are clamped to 2. This keeps the index into both tables in range and shows an
    // unknown type as information; 0 is error and 1 warning.
    const unsigned type = std::min(r.type, 2u);
    static const AppText kTypes[] = {AppText::kLogError, AppText::kLogWarn, AppText::kLogInfo};
    static const char* const kIcons[] = {"error", "warning", "info"};
    auto* item = new QTreeWidgetItem;
    item->setIcon(0, ui::skin::icon(kIcons[type]));
    item->setText(0, app_qtext(kTypes[type]));
    item->setText(1, QString::fromStdString(r.time));
    item->setText(2, QString::fromStdString(r.source));
    item->setText(3, QString::fromStdString(r.message));
    item->setToolTip(3, QString::fromStdString(r.message));
    rows.push_back(item);
  }
  // The log is closed before any row reaches the widget. Rows are collected first so they can be
  // added in reverse order.
  TavCloseLog(log);
  // Newest first.
  for (auto it = rows.rbegin(); it != rows.rend(); ++it) list_->addTopLevelItem(*it);
  return true;
}

void CLogDlg::view_older() {
  CViewLogDlg dlg(this);
  // Cancelling, or accepting with no name chosen, leaves the list as it was.
  if (dlg.exec() == QDialog::Accepted && !dlg.chosen().isEmpty()) read_log(dlg.chosen());
}

// The log names are listed once, when the dialog is built. OK is relabelled View, and a double
// click goes through the same OnOK path.
CViewLogDlg::CViewLogDlg(QWidget* parent) : CTavDialog(parent, true) {
  setObjectName("viewLogDialog");
  setWindowTitle(app_qtext(AppText::kTitleViewlog));
  auto* layout = new QHBoxLayout(content());
  layout->setContentsMargins(14, 14, 14, 10);
  names_ = new QListWidget(content());
  names_->setObjectName("logNames");
  std::vector<std::string> names;
  TavGetLogNames(names);
  for (const std::string& n : names) names_->addItem(QString::fromStdString(n));
  layout->addWidget(names_, 1);
  auto* side = new QVBoxLayout;
  auto* remove = new QPushButton(app_qtext(AppText::kDelete), content());
  remove->setObjectName("delete");
  side->addWidget(remove);
  side->addStretch(1);
  layout->addLayout(side);
  ok_button()->setText(app_qtext(AppText::kView));
  connect(remove, &QPushButton::clicked, this, &CViewLogDlg::delete_selected);
  connect(names_, &QListWidget::itemDoubleClicked, this, [this] { OnOK(); });
  resize(380, 300);
}

void CViewLogDlg::delete_selected() {
  QListWidgetItem* item = names_->currentItem();
  if (item == nullptr) return;
  // Deletion goes ahead only when the confirmation box returns 1. TavDeleteLog must also return 1;
  // otherwise a failure message is shown and the name stays listed.
  if (ui::TavMsgBox(app_qtext(AppText::kMsgDelLog), 3) != 1) return;
  if (TavDeleteLog(item->text().toUtf8().constData()) != 1) {
    ui::TavMsgBox(app_qtext(AppText::kFailDelLog), 5);
    return;
  }
  // Deleting the item also takes it out of the list widget.
  delete item;
}

void CViewLogDlg::OnOK() {
  // With no current item the dialog stays open. chosen_ is set before accept, so chosen() holds
  // the name once exec returns.
  QListWidgetItem* item = names_->currentItem();
  if (item == nullptr) return;
  chosen_ = item->text();
  accept();
}

}  // namespace tav::app
