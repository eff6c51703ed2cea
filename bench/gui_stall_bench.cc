// The GUI thread's responsiveness while a backup runs: the backup wizard, driven to its progress
// page, backs up a whole disk through the scheduling and job service (tavserv on a private bus,
// started here), while a 5 ms timer on the GUI thread records how late each of its ticks comes.
// Prints the backup's time, the progress signals the page drew, and the longest stall of the
// event loop (with the 99th percentile of the tick gaps).
//
// usage: gui_stall_bench DISK WORKDIR      (run by bench/gui_stall.sh; needs root and dbus-daemon)
#include <QAbstractButton>
#include <QApplication>
#include <QElapsedTimer>
#include <QLineEdit>
#include <QTimer>
#include <QTreeWidget>

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <vector>

#include "app/backup_wizard.h"
#include "app/disk_catalog.h"
#include "app/sel_archive_page.h"
#include "app/sel_bak_part_page.h"
#include "tests/daemons/tavserv/private_bus.h"
#include "ui/progress_page.h"
#include "ui/skin.h"
#include "ui/wizard_operation.h"

namespace {

constexpr int kTickMs = 5;
constexpr char kAuthority[] = "org.tav.BenchAuthority";

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: gui_stall_bench DISK WORKDIR\n");
    return 2;
  }
  const std::string disk = argv[1];
  const std::string work = argv[2];
  QApplication qt(argc, argv);
  tav::ui::skin::apply(&qt);

  tav::serv_test::PrivateBus bus;
  if (!bus.start(work)) {
    std::fprintf(stderr, "gui_stall_bench: dbus-daemon did not start\n");
    return 1;
  }
  tav::serv_test::PolkitStandIn polkit;
  if (!polkit.start(bus.address(), kAuthority)) return 1;
  tav::serv_test::Child service;
  const std::string service_bin = std::string(TAV_BINARY_DIR) + "/bin/tavserv";
  if (!service.start({service_bin, "--foreground", "--bus", bus.address(), "--polkit-name", kAuthority},
                     {"TAV_HOME=" + work + "/home"}, work + "/tavserv.err") ||
      service.line(20000).value_or("") != "tavserv: ready") {
    std::fprintf(stderr, "gui_stall_bench: tavserv did not start (see %s/tavserv.err)\n", work.c_str());
    return 1;
  }

  std::unique_ptr<tav::app::DiskCatalog> catalog = tav::app::DiskCatalog::build({disk}, nullptr);
  if (catalog->disks().empty()) {
    std::fprintf(stderr, "gui_stall_bench: cannot read %s\n", disk.c_str());
    return 1;
  }
  tav::app::BackupWizardData data;
  data.catalog = catalog.get();
  auto wizard = tav::app::make_backup_wizard(nullptr, &data, "bench", bus.address());
  wizard->start();
  wizard->show();
  wizard->press_next();
  static_cast<tav::app::CSelBakPartPage*>(wizard->page(tav::app::kPagePartitions))
      ->tree()
      ->topLevelItem(0)
      ->setCheckState(0, Qt::Checked);
  wizard->press_next();
  wizard->press_next();
  static_cast<tav::app::CSelArchivePage*>(wizard->page(tav::app::kPageArchive))
      ->file_name_edit()
      ->setText(QString::fromStdString(work + "/store/ref"));
  wizard->press_next();
  wizard->press_next();
  auto* page = static_cast<tav::ui::CProgressPage*>(wizard->page(tav::app::kPageProgress));
  int progress_signals = 0;
  QObject::connect(page->operation(), &tav::ui::WizardOperation::progress, [&] { ++progress_signals; });

  std::vector<qint64> gaps;
  QElapsedTimer clock, since_tick;
  QTimer ticker;
  ticker.setTimerType(Qt::PreciseTimer);
  ticker.setInterval(kTickMs);
  QObject::connect(&ticker, &QTimer::timeout, [&] {
    gaps.push_back(since_tick.nsecsElapsed() / 1000);  // microseconds
    since_tick.restart();
  });
  // The same timer with nothing running first: what the machine's own scheduling costs.
  since_tick.start();
  ticker.start();
  QElapsedTimer idle;
  idle.start();
  while (idle.elapsed() < 3000) qt.processEvents(QEventLoop::WaitForMoreEvents, 100);
  ticker.stop();
  std::vector<qint64> idle_gaps;
  idle_gaps.swap(gaps);
  std::sort(idle_gaps.begin(), idle_gaps.end());

  // The folder does not exist: the job asks; answer Yes as soon as the box is up.
  QTimer answer;
  answer.setInterval(20);
  QObject::connect(&answer, &QTimer::timeout, [&] {
    if (QWidget* box = QApplication::activeModalWidget(); box != nullptr && box->objectName() == "messageBox") {
      if (auto* yes = box->findChild<QAbstractButton*>("yes")) yes->click();
    }
  });
  answer.start();
  clock.start();
  since_tick.start();
  ticker.start();
  wizard->press_next();  // Run
  while (!page->ended()) qt.processEvents(QEventLoop::WaitForMoreEvents, 100);
  const double seconds = clock.elapsed() / 1000.0;
  ticker.stop();
  if (!page->succeeded()) {
    std::fprintf(stderr, "gui_stall_bench: the backup failed:\n%s\n", page->report_text().toUtf8().constData());
    return 1;
  }
  std::sort(gaps.begin(), gaps.end());
  const double longest_ms = gaps.empty() ? 0 : gaps.back() / 1000.0;
  const double p99_ms = gaps.empty() ? 0 : gaps[gaps.size() * 99 / 100] / 1000.0;
  const auto over = [&](qint64 us) { return std::count_if(gaps.begin(), gaps.end(), [us](qint64 g) { return g > us; }); };
  std::printf("backup of %s through the service: %.1f s, %d progress signals drawn\n", disk.c_str(), seconds,
              progress_signals);
  std::printf("GUI event loop (%d ms timer, %zu ticks): longest stall %.1f ms, 99th percentile gap %.1f ms, "
              "gaps over 50 ms: %ld, over 100 ms: %ld\n",
              kTickMs, gaps.size(), longest_ms, p99_ms, long(over(50000)), long(over(100000)));
  std::printf("the same timer idle for 3 s before (%zu ticks): longest gap %.1f ms, 99th percentile %.1f ms\n",
              idle_gaps.size(), idle_gaps.empty() ? 0 : idle_gaps.back() / 1000.0,
              idle_gaps.empty() ? 0 : idle_gaps[idle_gaps.size() * 99 / 100] / 1000.0);
  service.stop(SIGTERM);
  return 0;
}
