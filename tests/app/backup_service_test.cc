// The backup wizard end to end against the scheduling and job service on a private bus (a
// dbus-daemon of the test, tavserv in the foreground on it, polkit answered by a stand-in): a
// whole disk into a folder the job asks to create (the question answered in the wizard), two
// partitions of a disk into an existing folder, and a backup cancelled from the wizard. Each
// runs from the welcome page to the finished (or cancelled) snapshot; the storage is then read
// with `tav list`.
#include <QLabel>
#include <QLineEdit>
#include <QProcess>
#include <QPushButton>
#include <QTest>
#include <QTreeWidget>

#include <unistd.h>

#include <cstdio>

#include <memory>

#include "app/backup_wizard.h"
#include "app/disk_catalog.h"
#include "app/main_frame.h"
#include "app/tavwin_app.h"
#include "app/task_page.h"
#include "app/info_view.h"
#include "app/sel_archive_page.h"
#include "app/sel_bak_part_page.h"
#include "services/task_ops.h"
#include "tests/app/gui_fixture.h"
#include "tests/daemons/tavserv/private_bus.h"
#include "tests/ui/gui_test_support.h"
#include "ui/progress_page.h"
#include "ui/skin.h"
#include "ui/tav_wizard.h"

using namespace tav::app;
using namespace tav::gui_test;

namespace {

constexpr char kAuthority[] = "org.tav.GuiTestAuthority";

QString bin(const QString& name) { return QStringLiteral(TAV_BINARY_DIR "/bin/") + name; }

}  // namespace

class BackupServiceTest : public QObject {
  Q_OBJECT
 private slots:
  void initTestCase();
  void init();
  void cleanup();
  void wholeDiskAsksToCreateTheFolder();
  void twoPartitionsOfADisk();
  void cancelFromTheWizard();
  void tasksFollowTheService();

 private:
  // The wizard over `disk`, shown, on the partition page.
  std::unique_ptr<tav::ui::CTavWizard> open_wizard(const QString& disk);
  // Types `path` on the archive page and goes on to the summary, then presses Run.
  void run_from_archive_page(tav::ui::CTavWizard* wizard, const QString& path);
  tav::ui::CProgressPage* progress(tav::ui::CTavWizard* wizard) {
    return static_cast<tav::ui::CProgressPage*>(wizard->page(kPageProgress));
  }
  // `tav list` of the storage.
  QString tav_list(const QString& dir, const QString& name);
  void check(const QStringList& problems) { QVERIFY2(problems.isEmpty(), qPrintable(problems.join("\n"))); }

  std::unique_ptr<TestHome> home_;
  QTemporaryDir tmp_;
  std::unique_ptr<tav::serv_test::PrivateBus> bus_;
  std::unique_ptr<tav::serv_test::PolkitStandIn> polkit_;
  std::unique_ptr<tav::serv_test::Child> service_;
  std::unique_ptr<DiskCatalog> catalog_;
  BackupWizardData data_;
};

void BackupServiceTest::initTestCase() {
  if (::geteuid() != 0) QSKIP("the service runs as root here (it reads the fixture disks and owns the bus name)");
  if (::access("/usr/bin/dbus-daemon", X_OK) != 0) QSKIP("dbus-daemon is not installed");
  home_ = std::make_unique<TestHome>();
  QVERIFY(home_->ok());
  tav::ui::skin::apply(qApp);
}

void BackupServiceTest::init() {
  const QString dir = tmp_.path() + "/" + QTest::currentTestFunction();
  QDir().mkpath(dir);
  bus_ = std::make_unique<tav::serv_test::PrivateBus>();
  QVERIFY(bus_->start(dir.toStdString()));
  polkit_ = std::make_unique<tav::serv_test::PolkitStandIn>();
  QVERIFY(polkit_->start(bus_->address(), kAuthority));
  service_ = std::make_unique<tav::serv_test::Child>();
  QVERIFY(service_->start({bin("tavserv").toStdString(), "--foreground", "--bus", bus_->address(), "--polkit-name",
                           kAuthority, "--question-timeout-ms", "60000"},
                          {"TAV_HOME=" + home_->path().toStdString()}, (dir + "/tavserv.err").toStdString()));
  const std::optional<std::string> ready = service_->line(20000);
  QVERIFY2(ready && *ready == "tavserv: ready", "the service did not start");
  qputenv("TAV_SERVICE_BUS", QByteArray::fromStdString(bus_->address()));
}

void BackupServiceTest::cleanup() {
  if (service_) service_->stop(SIGTERM);
  service_.reset();
  polkit_.reset();
  bus_.reset();
  catalog_.reset();
}

std::unique_ptr<tav::ui::CTavWizard> BackupServiceTest::open_wizard(const QString& disk) {
  catalog_ = DiskCatalog::build({disk.toStdString()}, nullptr);
  data_ = BackupWizardData();
  data_.catalog = catalog_.get();
  auto wizard = make_backup_wizard(nullptr, &data_, "Ostvale", "");
  wizard->start();
  wizard->show();
  wizard->press_next();
  return wizard;
}

void BackupServiceTest::run_from_archive_page(tav::ui::CTavWizard* wizard, const QString& path) {
  wizard->press_next();  // mode: full
  auto* archive = static_cast<CSelArchivePage*>(wizard->page(kPageArchive));
  archive->file_name_edit()->setText(path);
  wizard->update_buttons();
  QVERIFY2(wizard->next_button()->isEnabled(), qPrintable(archive->info_view()->tip()));
  wizard->press_next();  // archive
  wizard->press_next();  // options
  QCOMPARE(wizard->active_index(), int(kPageSummary));
  wizard->press_next();  // Run
  QCOMPARE(wizard->active_index(), int(kPageProgress));
}

QString BackupServiceTest::tav_list(const QString& dir, const QString& name) {
  QProcess p;
  p.setProcessEnvironment(QProcessEnvironment::systemEnvironment());
  p.start(bin("tav"), {"list", dir, "--name", name});
  p.waitForFinished(60000);
  return QString::fromUtf8(p.readAllStandardOutput() + p.readAllStandardError());
}

// The disk checked as a whole into a folder that does not exist yet: the job asks, the user
// answers Yes in the wizard, the backup runs with progress to its end.
void BackupServiceTest::wholeDiskAsksToCreateTheFolder() {
  const QString disk = make_fixture_disk(tmp_.path(), "whole.img", "make");
  if (disk.isEmpty()) QSKIP("the disk fixture's tools are missing");
  std::unique_ptr<tav::ui::CTavWizard> wizard = open_wizard(disk);
  auto* parts = static_cast<CSelBakPartPage*>(wizard->page(kPagePartitions));
  parts->tree()->topLevelItem(0)->setCheckState(0, Qt::Checked);
  wizard->press_next();
  QVERIFY(catalog_->disks()[0]->whole_disk);
  const QString store = tmp_.path() + "/new/store";
  QStringList problems;
  QString question;
  when_modal(
      [&](QWidget* box) {
        question = box->findChild<QLabel*>("text")->text();
        problems << save_screens(box, "backup-job-question", box->size());
        box->findChild<QPushButton*>("yes")->click();
      },
      60000, "messageBox");
  run_from_archive_page(wizard.get(), store + "/system");
  tav::ui::CProgressPage* page = progress(wizard.get());
  QVERIFY(page->running());
  QVERIFY(wait_until([&] { return !question.isEmpty(); }, 60000));
  QVERIFY2(question.contains(store) && question.contains("does not exist. Create it?"), qPrintable(question));
  QVERIFY(wait_until([&] { return page->ended(); }, 180000));
  QVERIFY2(page->succeeded(), qPrintable(page->report_text()));
  QVERIFY2(page->report_text().contains("The backup is done: the new snapshot starts at volume 0."),
           qPrintable(page->report_text()));
  QCOMPARE(wizard->finish_button()->text(), QString("Done"));
  problems << save_screens(wizard.get(), "backup-progress-done", QSize(760, 560));
  wizard->press_finish();
  QCOMPARE(wizard->result(), tav::ui::CTavWizard::kFinished);
  const QString list = tav_list(store, "system");
  QVERIFY2(list.contains("FAT32") && list.contains("ext4") && list.contains("NTFS"), qPrintable(list));
  check(problems);
}

// Partitions 1 and 3 of the disk into a folder that exists: no question, the snapshot holds
// those two.
void BackupServiceTest::twoPartitionsOfADisk() {
  const QString disk = make_fixture_disk(tmp_.path(), "two.img", "make");
  if (disk.isEmpty()) QSKIP("the disk fixture's tools are missing");
  std::unique_ptr<tav::ui::CTavWizard> wizard = open_wizard(disk);
  QTreeWidget* tree = static_cast<CSelBakPartPage*>(wizard->page(kPagePartitions))->tree();
  tree->topLevelItem(0)->child(0)->setCheckState(0, Qt::Checked);
  tree->topLevelItem(0)->child(2)->setCheckState(0, Qt::Checked);
  wizard->press_next();
  const QString store = tmp_.path() + "/two-store";
  QDir().mkpath(store);
  run_from_archive_page(wizard.get(), store + "/parts.ego");
  tav::ui::CProgressPage* page = progress(wizard.get());
  QStringList problems;
  bool saw_running = false;
  QVERIFY(wait_until(
      [&] {
        if (!saw_running && page->running() && page->progress_seen()) {
          saw_running = true;
          problems << save_screens(wizard.get(), "backup-progress-running", QSize(760, 560));
        }
        return page->ended();
      },
      180000));
  QVERIFY2(page->succeeded(), qPrintable(page->report_text()));
  wizard->press_finish();
  const QString list = tav_list(store, "parts");
  QVERIFY2(list.contains("FAT32") && list.contains("NTFS") && !list.contains("ext4"), qPrintable(list));
  check(problems);
}

// Cancel while the backup runs asks first; Yes stops the job, the wizard closes by itself when
// it has, and nothing of the run is left in the storage.
void BackupServiceTest::cancelFromTheWizard() {
  const QString disk = make_fixture_disk(tmp_.path(), "big.img", "big", 160);
  if (disk.isEmpty()) QSKIP("the disk fixture's tools are missing");
  std::unique_ptr<tav::ui::CTavWizard> wizard = open_wizard(disk);
  static_cast<CSelBakPartPage*>(wizard->page(kPagePartitions))->tree()->topLevelItem(0)->setCheckState(0, Qt::Checked);
  wizard->press_next();
  const QString store = tmp_.path() + "/cancel-store";
  QDir().mkpath(store);
  run_from_archive_page(wizard.get(), store + "/big");
  tav::ui::CProgressPage* page = progress(wizard.get());
  QVERIFY(wait_until([&] { return page->progress_seen() || page->ended(); }, 60000));
  QVERIFY2(!page->ended(), "the backup ended before it could be cancelled");
  QStringList problems;
  answer_modal("yes", "backup-cancel-question", &problems);
  wizard->press_cancel();
  QVERIFY(wait_until([&] { return page->ended(); }, 120000));
  QVERIFY(!page->succeeded());
  QVERIFY(!wizard->isVisible());
  QVERIFY(QDir(store).entryList({"*.ego"}, QDir::Files).isEmpty());
  check(problems);
}

// The task page over the service: the task made with `tav task create` is listed; Run Now starts
// it and the row follows the service's task events (Running, then the last run); Rename and
// Delete change the task file.
void BackupServiceTest::tasksFollowTheService() {
  const QString disk = make_fixture_disk(tmp_.path(), "task.img", "big", 4);
  if (disk.isEmpty()) QSKIP("the disk fixture's tools are missing");
  QProcess create;
  create.start(bin("tav"), {"task", "create", "--dir", tmp_.path() + "/task-store", "--disk", disk, "--manual"});
  QVERIFY(create.waitForFinished(60000));
  QVERIFY2(create.exitCode() == 0, create.readAllStandardError().constData());
  int id = 0;
  QVERIFY(std::sscanf(create.readAllStandardOutput().constData(), "task %d created", &id) == 1);

  CTavWinApp::Options options;
  options.bus_address = bus_->address();
  options.service_retries = 0;
  CTavWinApp app(options);
  CMainFrame frame(&app, CMainFrame::kTopicTasks);
  frame.show();
  app.connect_service();
  QVERIFY(wait_until([&] { return app.service_state() != CTavWinApp::ServiceState::kConnecting; }, 30000));
  QVERIFY(app.service_state() == CTavWinApp::ServiceState::kConnected);
  CTaskDlg* page = frame.task_page();
  QTreeWidget* list = page->list();
  QCOMPARE(list->topLevelItemCount(), 1);
  QTreeWidgetItem* row = list->topLevelItem(0);
  QCOMPARE(row->text(2), QString("Run manually"));
  QVERIFY(row->text(3).isEmpty());
  QVERIFY(!page->start_action()->isEnabled());  // nothing selected
  list->setCurrentItem(row);
  row->setSelected(true);
  QVERIFY(page->start_action()->isEnabled());
  QStringList problems = save_screens(&frame, "main-tasks-listed", QSize(1000, 700));

  bool saw_running = false;
  page->start_action()->trigger();
  QVERIFY(wait_until(
      [&] {
        QTreeWidgetItem* r = list->topLevelItem(0);
        if (r != nullptr && r->text(1) == "Running") saw_running = true;
        return r != nullptr && !r->text(3).isEmpty();
      },
      120000));
  QVERIFY(saw_running);
  QVERIFY(list->topLevelItem(0)->text(1).isEmpty());

  list->setCurrentItem(list->topLevelItem(0));
  list->topLevelItem(0)->setSelected(true);
  when_modal([&](QWidget* dlg) {
    dlg->findChild<QLineEdit*>("name")->setText("Weekly system");
    dlg->findChild<QPushButton*>("ok")->click();
  });
  page->rename_selected();
  QCOMPARE(list->topLevelItem(0)->text(0), QString("Weekly system"));
  TAVTASK task;
  task.id = id;
  QCOMPARE(TavGetTask(task), 1);
  QCOMPARE(task.name, std::string("Weekly system"));

  answer_modal("ok", "delete-task-question", &problems);
  page->delete_selected();
  QCOMPARE(list->topLevelItemCount(), 0);
  QCOMPARE(TavGetTask(task), 0);
  check(problems);
}

QTEST_MAIN(BackupServiceTest)
#include "backup_service_test.moc"
