// The main window and the backup wizard's pages through their real widgets, without the
// service: every topic page, the disabled entry points of the wizards still to come, the log
// list, the options and the About box, and the backup wizard from its welcome page to its
// summary over fixture disks (partition choice, mode, backup file checks and the overwrite
// question, options). Each page is saved as a screen at two sizes and checked for cut texts.
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QTest>
#include <QToolButton>
#include <QTreeWidget>

#include <memory>

#include "app/backup_wizard.h"
#include "app/bak_opt_page.h"
#include "app/commands.h"
#include "app/disk_catalog.h"
#include "app/info_view.h"
#include "app/log_page.h"
#include "app/main_frame.h"
#include "app/options_dialog.h"
#include "app/sel_archive_page.h"
#include "app/sel_bak_part_page.h"
#include "app/summary_page.h"
#include "app/tavwin_app.h"
#include "app/task_page.h"
#include "services/oplog.h"
#include "tests/app/gui_fixture.h"
#include "tests/ui/gui_test_support.h"
#include "ui/cmd_button.h"
#include "ui/flat_controls.h"
#include "ui/progress_page.h"
#include "ui/skin.h"
#include "ui/tav_msgbox.h"
#include "ui/tav_panel.h"
#include "ui/tav_wizard.h"

using namespace tav::app;
using namespace tav::gui_test;

// Qt Test runs these slots in the order declared. Every slot except backupWizardPages and
// rescueSystemShowsHomeAndTools drives the one frame built in initTestCase, so each of those slots
// starts from whatever page and log the earlier ones left.
class MainWindowTest : public QObject {
  Q_OBJECT
 private slots:
  void initTestCase();
  void cleanupTestCase();
  void topicPages();
  void laterWizardsAreDisabledWithATooltip();
  void logPageReadsTheLog();
  void optionsAndAbout();
  void backupCommandReadsTheDisksFirst();
  void backupWizardPages();
  void rescueSystemShowsHomeAndTools();

 private:
  // Fails once with every cut-text finding joined, one per line. QVERIFY2 returns only from this
  // helper, not from the slot that calls it, so the slots call it as their last step.
  void check(const QStringList& problems) { QVERIFY2(problems.isEmpty(), qPrintable(problems.join("\n"))); }

  // Gives the application a home directory; logPageReadsTheLog writes its log files under this
  // path.
  std::unique_ptr<TestHome> home_;
  std::unique_ptr<CTavWinApp> app_;
  std::unique_ptr<CMainFrame> frame_;
  // Holds both fixture images and, later, the wizard's store folder; it is removed along with the
  // test object.
  QTemporaryDir disks_;
  // Each path stays empty when the fixture script fails or its tools are missing; the disk tests
  // skip on an empty disk_.
  QString disk_, second_disk_;
};

void MainWindowTest::initTestCase() {
  home_ = std::make_unique<TestHome>();
  QVERIFY(home_->ok());
  // The skin is applied before any widget exists, so every page that is saved as a screen is built
  // with it.
  tav::ui::skin::apply(qApp);
  disk_ = make_fixture_disk(disks_.path(), "three.img", "make");
  // The second image is the "big" kind with 4 MiB of data, so the catalog sees two disks: three
  // partitions on the first and one on the second.
  second_disk_ = make_fixture_disk(disks_.path(), "one.img", "big", 4);
  CTavWinApp::Options options;
  // The app gets an explicit disk list only when both images were made; otherwise options.disks
  // keeps its default.
  if (!disk_.isEmpty() && !second_disk_.isEmpty()) options.disks = {disk_.toStdString(), second_disk_.toStdString()};
  // With the service switched off here, the call to connect_service below is still made;
  // topicPages then expects the task page's service notice and a disabled start action.
  options.connect_service = false;
  app_ = std::make_unique<CTavWinApp>(options);
  app_->connect_service();
  frame_ = std::make_unique<CMainFrame>(app_.get(), CMainFrame::kTopicHome);
  frame_->show();
}

// The frame goes first because it was built with a raw pointer to the app.
void MainWindowTest::cleanupTestCase() {
  frame_.reset();
  app_.reset();
}

void MainWindowTest::topicPages() {
  // The five topics, in the index order that the names array below follows.
  QCOMPARE(frame_->page_count(), 5);
  QCOMPARE(frame_->windowTitle(), QString("Ostvale One-Key Recovery"));
  const char* names[] = {"main-home", "main-tools", "main-log", "main-media", "main-tasks"};
  QStringList problems;
  for (int i = 0; i < frame_->page_count(); ++i) {
    // Chosen as a user would: a click on the topic in the panel.
    QTest::mouseClick(frame_->panel(), Qt::LeftButton, {}, frame_->panel()->GetItemRect(i).center());
    QCOMPARE(frame_->current_page(), i);
    problems << save_screens(frame_.get(), names[i], QSize(1000, 700));
  }
  // Without the service the task page says so.
  QVERIFY(frame_->task_page()->findChild<QLabel*>("serviceNotice")->isVisible());
  QVERIFY(!frame_->task_page()->start_action()->isEnabled());
  // Returning to Home leaves the next slot a known starting page.
  frame_->show_page(CMainFrame::kTopicHome);
  check(problems);
}

void MainWindowTest::laterWizardsAreDisabledWithATooltip() {
  // Each command's button is found by its object name "command" plus the command number. A command
  // may also have an action; when frame_->action returns null, the button check alone applies.
  for (int command : {kCmdBackupFile, kCmdRestoreDisk, kCmdRestoreFile, kCmdMount, kCmdUnmount, kCmdValidate,
                      kCmdClone, kCmdMediaCd, kCmdMediaIso, kCmdMediaUsb}) {
    auto* button = frame_->findChild<tav::ui::CCmdBtn*>(QStringLiteral("command%1").arg(command));
    QVERIFY2(button != nullptr, qPrintable(QString::number(command)));
    QVERIFY(!button->isEnabled());
    QCOMPARE(button->toolTip(), QString("This is not available in this version yet."));
    if (QAction* a = frame_->action(command)) {
      QVERIFY(!a->isEnabled());
      QVERIFY(!a->toolTip().isEmpty());
    }
  }
  // Disk backup is the one command here expected to be enabled, on both its button and its action.
  auto* backup = frame_->findChild<tav::ui::CCmdBtn*>(QStringLiteral("command%1").arg(kCmdBackupDisk));
  QVERIFY(backup->isEnabled());
  QVERIFY(frame_->action(kCmdBackupDisk)->isEnabled());
  // The task page's create button stays disabled all the same.
  QVERIFY(!frame_->task_page()->findChild<QToolButton*>("create")->isEnabled());
}

// Records with an empty field are left out; a type above 2 is information; newest first.
void MainWindowTest::logPageReadsTheLog() {
  QDir(home_->path()).mkpath("log");
  // Four records go in. The hand-written one on the next line has an empty field and must be
  // dropped. The other three come back newest first: time 1700000200 with type 1 is a Warning,
  // 1700000100 with type 7 (above 2) is Information, and 1700000000 with type 0 is an Error.
  const std::string lines = tav::services::log_record(0, 1700000000, "tavserv", "Backup of /dev/sdz: failed") +
                            tav::services::log_record(7, 1700000100, "tav", "Validation of /srv: done") +
                            "2|2024-01-01 10:00:00||no source|\r\n" +
                            tav::services::log_record(1, 1700000200, "tavwin", "Something to look at");
  QFile log(home_->path() + "/log/tavbloom.log");
  QVERIFY(log.open(QIODevice::WriteOnly));
  const QString text = QString::fromStdString(lines);
  // The file is UTF-16 with a little-endian byte-order mark, written as two bytes per QString code
  // unit.
  log.write("\xff\xfe", 2);
  log.write(reinterpret_cast<const char*>(text.utf16()), text.size() * 2);
  log.close();
  frame_->show_page(CMainFrame::kTopicLog);  // showing the page reads the current log
  QTreeWidget* list = frame_->log_page()->list();
  // Three of the four records survive; the one with the empty field is gone.
  QCOMPARE(list->topLevelItemCount(), 3);
  QCOMPARE(list->topLevelItem(0)->text(0), QString("Warning"));
  QCOMPARE(list->topLevelItem(0)->text(3), QString("Something to look at"));
  QCOMPARE(list->topLevelItem(1)->text(0), QString("Information"));
  QCOMPARE(list->topLevelItem(2)->text(0), QString("Error"));
  check(save_screens(frame_.get(), "main-log-filled", QSize(1000, 700)));
  // An older log chosen from the list.
  QFile older(home_->path() + "/log/2023-11-14 22_13_20.log");
  QVERIFY(older.open(QIODevice::WriteOnly));
  const QString old_text = QString::fromStdString(tav::services::log_record(2, 1699999000, "tav", "An old event"));
  older.write("\xff\xfe", 2);
  older.write(reinterpret_cast<const char*>(old_text.utf16()), old_text.size() * 2);
  older.close();
  QStringList problems;
  // A modal dialog blocks inside the click that opens it, so its handler is registered before that
  // click.
  when_modal([&](QWidget* dlg) {
    auto* names = dlg->findChild<QListWidget*>("logNames");
    // Closing the dialog on a mismatch keeps the blocked click from waiting forever.
    if (names == nullptr || names->count() != 1) {
      problems << "the older log is not listed";
      dlg->close();
      return;
    }
    names->setCurrentRow(0);
    problems << save_screens(dlg, "view-log", dlg->size());
    dlg->findChild<QPushButton*>("ok")->click();
  });
  frame_->log_page()->findChild<QToolButton*>("viewOlder")->click();
  // After OK, the list holds only the older file's single record.
  QCOMPARE(list->topLevelItemCount(), 1);
  QCOMPARE(list->topLevelItem(0)->text(3), QString("An old event"));
  check(problems);
}

void MainWindowTest::optionsAndAbout() {
  QStringList problems;
  // Any modal dialog that is not the options dialog is closed unhandled.
  when_modal([&](QWidget* dlg) {
    auto* options = qobject_cast<CAppOptDlg*>(dlg);
    if (options == nullptr) {
      dlg->close();
      return;
    }
    const char* names[] = {"options-language", "options-log", "options-update"};
    for (int pane = 0; pane < 3; ++pane) {
      // Panes 0 to 2 are cast to CAppOptDlg::Pane and saved under the matching names.
      options->show_pane(CAppOptDlg::Pane(pane));
      problems << save_screens(dlg, names[pane], QSize(600, 360));
    }
    // These values are saved by OK, then read back through TavGetLogOption: 300, 5 and the checked
    // box stored as 1.
    options->log_size()->SetValue(300);
    options->log_days()->SetValue(5);
    options->load_log()->setChecked(true);
    dlg->findChild<QPushButton*>("ok")->click();
  });
  frame_->on_command(kCmdOptions);
  tagTAVLOGOPT option{};
  QCOMPARE(TavGetLogOption(option), 1);
  QCOMPARE(option.LogSize, 300u);
  QCOMPARE(option.LogExpire, 5u);
  QCOMPARE(option.LoadLog, 1u);
  // Registered before the About command, whose box then blocks until its ok button is pressed.
  answer_modal("ok", "about", &problems);
  frame_->on_command(kCmdAbout);
  check(problems);
}

// The backup command reads the disks (behind the disk analysis dialog) before the wizard.
void MainWindowTest::backupCommandReadsTheDisksFirst() {
  if (disk_.isEmpty()) QSKIP("the disk fixture's tools are missing");
  QStringList problems;
  bool wizard_seen = false;
  // The disk dialog closes by itself; then the wizard opens.
  when_modal(
      [&](QWidget* wizard) {
        wizard_seen = true;
        problems << save_screens(wizard, "backup-welcome", QSize(760, 560));
        wizard->findChild<QPushButton*>("cancel")->click();
      },
      30000, "backupWizard");
  frame_->on_command(kCmdBackupDisk);
  QVERIFY(wizard_seen);
  // After the command, the app holds a catalog of both fixture disks.
  QVERIFY(app_->disks() != nullptr);
  QCOMPARE(app_->disks()->disks().size(), size_t(2));
  check(problems);
}

void MainWindowTest::backupWizardPages() {
  if (disk_.isEmpty()) QSKIP("the disk fixture's tools are missing");
  // The catalog is built directly here, with no app and no disk dialog, and the wizard pages read
  // it through data.
  std::unique_ptr<DiskCatalog> catalog = DiskCatalog::build({disk_.toStdString(), second_disk_.toStdString()}, nullptr);
  QCOMPARE(catalog->disks().size(), size_t(2));
  BackupWizardData data;
  data.catalog = catalog.get();
  // The service address points at a socket path that does not exist, so the run at the end must
  // fail.
  std::unique_ptr<tav::ui::CTavWizard> wizard = make_backup_wizard(nullptr, &data, "Ostvale", "unix:path=/nonexistent");
  wizard->start();
  wizard->show();
  QStringList problems;
  QCOMPARE(wizard->windowTitle(), QString("Disk Backup Wizard"));
  QVERIFY(wizard->findChild<QLabel*>("welcome")->text().startsWith("Welcome to the Disk Backup Wizard"));
  // Back stays disabled on the welcome page.
  QVERIFY(!wizard->back_button()->isEnabled());
  wizard->press_next();

  // Partitions: nothing checked, no Next; partitions of two disks, no Next; two of one disk.
  auto* parts = static_cast<CSelBakPartPage*>(wizard->page(kPagePartitions));
  QTreeWidget* tree = parts->tree();
  QCOMPARE(tree->topLevelItemCount(), 2);
  // three.img carries three partitions: FAT32, ext4 and NTFS.
  QCOMPARE(tree->topLevelItem(0)->childCount(), 3);
  // update_buttons is called after each programmatic change, before the state of Next is read.
  wizard->update_buttons();
  QVERIFY(!wizard->next_button()->isEnabled());
  QCOMPARE(parts->info_view()->tip(), QString("Check the disk or the partitions to back up."));
  tree->setCurrentItem(tree->topLevelItem(0));
  problems << save_screens(wizard.get(), "backup-partitions-disk", QSize(760, 560));
  tree->topLevelItem(0)->child(0)->setCheckState(0, Qt::Checked);
  // Partitions from both disks are checked at once, which a single backup refuses.
  tree->topLevelItem(1)->child(0)->setCheckState(0, Qt::Checked);
  wizard->update_buttons();
  QVERIFY(!wizard->next_button()->isEnabled());
  QVERIFY(parts->info_view()->tip().startsWith("One backup holds partitions of one disk"));
  tree->topLevelItem(1)->child(0)->setCheckState(0, Qt::Unchecked);
  // Partitions 1 and 3 of the first disk: Next is enabled, and the disk row shows partly checked.
  tree->topLevelItem(0)->child(2)->setCheckState(0, Qt::Checked);
  tree->setCurrentItem(tree->topLevelItem(0)->child(2));
  wizard->update_buttons();
  QVERIFY(wizard->next_button()->isEnabled());
  QCOMPARE(tree->topLevelItem(0)->checkState(0), Qt::PartiallyChecked);
  problems << save_screens(wizard.get(), "backup-partitions", QSize(760, 560));
  wizard->press_next();
  QCOMPARE(selected_partitions(data).size(), size_t(2));
  // Because not every partition is chosen, the disk is not taken whole.
  QVERIFY(!catalog->disks()[0]->whole_disk);

  // Mode.
  problems << save_screens(wizard.get(), "backup-mode", QSize(760, 560));
  wizard->press_next();
  // The mode page's default, stored as 1, is kept by pressing Next.
  QCOMPARE(data.backupMode, 1);

  // Backup file.
  auto* archive = static_cast<CSelArchivePage*>(wizard->page(kPageArchive));
  QLineEdit* edit = archive->file_name_edit();
  const QString store = disks_.path() + "/store";
  QDir().mkpath(store);
  // The file has the volume extension but holds no volume, so choosing it must be refused.
  QFile junk(store + "/notes.ego");
  QVERIFY(junk.open(QIODevice::WriteOnly));
  junk.write("not a volume");
  junk.close();
  struct Try {
    QString text;
    bool next;
    QString tip_start;
  };
  // Each try gives a typed path, whether Next is enabled, and how the tip begins. The cases are: a
  // '?' in the name, a folder with no name, a folder still to be made (accepted), the junk file,
  // and a new name.
  const Try tries[] = {
      {store + "/sys?tem", false, "A file name cannot hold these characters:"},
      {store + "/", false, "Type a new file name"},
      {disks_.path() + "/later/store/system", true, "The folder " + disks_.path() + "/later/store/ does not exist yet"},
      {store + "/notes.ego", false, "The chosen file is not a disk backup."},
      {store + "/system", true, "Click Next to continue."},
  };
  for (const Try& t : tries) {
    edit->setText(t.text);
    wizard->update_buttons();
    QVERIFY2(wizard->next_button()->isEnabled() == t.next, qPrintable(t.text));
    QVERIFY2(archive->info_view()->tip().startsWith(t.tip_start), qPrintable(archive->info_view()->tip()));
    if (t.text.contains("later")) problems << save_screens(wizard.get(), "backup-file-new-folder", QSize(760, 560));
  }
  // The same set's files already there: the overwrite question; Overwrite deletes them.
  QFile old_volume(store + "/system0.ego");
  QVERIFY(old_volume.open(QIODevice::WriteOnly));
  old_volume.write("old");
  old_volume.close();
  edit->setText(store + "/system.ego");
  problems << save_screens(wizard.get(), "backup-file", QSize(760, 560));
  // The overwrite question is answered before press_next, because Next opens it modally.
  answer_modal("overwrite", "overwrite-question", &problems);
  wizard->press_next();
  QCOMPARE(wizard->active_index(), int(kPageOptions));
  QVERIFY(!QFile::exists(store + "/system0.ego"));
  QCOMPARE(data.imageDir, (store + "/").toStdString());
  // The typed ".ego" extension is stripped from the stored set name.
  QCOMPARE(data.imageName, std::string("system"));
  QCOMPARE(data.appendToImage, 0);

  // Options: a fixed size below the smallest volume is refused, on the pane and by Next.
  auto* options = static_cast<CBakOptPage*>(wizard->page(kPageOptions));
  const char* panes[] = {"backup-options-compression", "backup-options-volume", "backup-options-comment"};
  for (int pane = 0; pane < 3; ++pane) {
    options->show_pane(pane);
    problems << save_screens(wizard.get(), panes[pane], QSize(760, 560));
  }
  options->show_pane(1);
  options->fixed_split_button()->setChecked(true);
  // 9.99MB is below the smallest volume the page accepts.
  options->split_size_box()->setEditText("9.99MB");
  // Switching panes brings up the refusal, and the page stays on pane 1.
  answer_modal("ok", "volume-too-small", &problems);
  options->show_pane(2);
  QCOMPARE(options->pane(), 1);
  // A second answer is queued for the same refusal, raised this time by Next, which then stays on
  // the options page.
  answer_modal("ok");
  wizard->press_next();
  QCOMPARE(wizard->active_index(), int(kPageOptions));
  // The preset's size is 700 × 1048576 = 734003200 bytes, as checked below.
  options->split_size_box()->setEditText("700MB CD");
  options->compression_button(2)->setChecked(true);
  options->comment_edit()->setPlainText(QString(600, 'c'));
  // The 600 characters are cut down to kMaxCommentChars.
  QCOMPARE(options->comment_edit()->toPlainText().size(), CBakOptPage::kMaxCommentChars);
  options->comment_edit()->setPlainText("Before the upgrade");
  wizard->press_next();
  QCOMPARE(data.splitSize, uint64_t(734003200));
  QCOMPARE(data.autoSplit, 0);
  QCOMPARE(data.compressLevel, 2);
  QCOMPARE(data.comment, std::string("Before the upgrade"));

  // Summary.
  auto* summary = static_cast<CSummaryPage*>(wizard->page(kPageSummary));
  const QString text = summary->summary_text();
  QVERIFY(text.contains(store + "/"));
  QVERIFY(text.contains("system"));
  // Only partitions 1 and 3 were checked.
  QVERIFY(text.contains("Partition 1") && text.contains("Partition 3") && !text.contains("Partition 2"));
  QVERIFY(text.contains("700 MB"));
  QVERIFY(text.contains("Before the upgrade"));
  QCOMPARE(wizard->next_button()->text(), QString("Run"));
  problems << save_screens(wizard.get(), "backup-summary", QSize(760, 560));
  // Going back from the summary turns Run into Next again; the press_next that follows returns to
  // the summary.
  wizard->press_back();
  QCOMPARE(wizard->next_button()->text(), QString("Next >"));
  wizard->press_next();

  // Run with no service to be reached: the page says why, and Finish reads Exit.
  wizard->press_next();
  auto* progress = static_cast<tav::ui::CProgressPage*>(wizard->page(kPageProgress));
  // The failure can take time to show, so the wait allows up to 60000 ms.
  QVERIFY(wait_until([&] { return progress->ended(); }, 60000));
  QVERIFY(!progress->succeeded());
  QVERIFY2(progress->report_text().startsWith("The backup failed: "), qPrintable(progress->report_text()));
  QCOMPARE(wizard->finish_button()->text(), QString("Exit"));
  // Once the run has ended, Cancel is disabled and Finish, which reads Exit, closes the wizard.
  QVERIFY(!wizard->cancel_button()->isEnabled());
  problems << save_screens(wizard.get(), "backup-no-service", QSize(760, 560));
  wizard->press_finish();
  QVERIFY(!wizard->isVisible());
  check(problems);
}

// In the rescue system only Home and Tools exist (a first page beyond them falls back to Home),
// there is no Help menu and no mounting, and no service is asked for.
void MainWindowTest::rescueSystemShowsHomeAndTools() {
  CTavWinApp::Options options;
  options.rescue = 1;
  // This app and frame live on the stack, apart from the shared fixture, and go away at the end of
  // the slot.
  CTavWinApp rescue(options);
  rescue.connect_service();
  // Media is asked for as the first page; it does not exist here, so Home is shown.
  CMainFrame frame(&rescue, CMainFrame::kTopicMedia);
  frame.show();
  QCOMPARE(frame.page_count(), 2);
  QCOMPARE(frame.panel()->item_count(), 2);
  QCOMPARE(frame.current_page(), int(CMainFrame::kTopicHome));
  QVERIFY(frame.log_page() == nullptr && frame.task_page() == nullptr);
  QVERIFY(frame.action(kCmdHelp) == nullptr);
  // The mount action exists but is hidden, and no mount button is built.
  QVERIFY(!frame.action(kCmdMount)->isVisible());
  QVERIFY(frame.findChild<tav::ui::CCmdBtn*>(QStringLiteral("command%1").arg(kCmdMount)) == nullptr);
  // Index 3 is beyond the two pages and also falls back to Home.
  frame.show_page(3);
  QCOMPARE(frame.current_page(), int(CMainFrame::kTopicHome));
  check(save_screens(&frame, "main-rescue", QSize(1000, 700)));
}

QTEST_MAIN(MainWindowTest)
#include "main_window_test.moc"
