// The main program's rules without its windows: the command-line switches, the volume size the
// options page reads, the archive page's path checks, the disk picture's layout and the job a
// wizard's choices become.
#include <QDir>
#include <QFile>
#include <QTest>

#include <sys/stat.h>

#include <memory>

#include "app/archive_path.h"
#include "app/backup_wizard_data.h"
#include "app/command_line.h"
#include "app/commands.h"
#include "app/disk_catalog.h"
#include "app/partition_picture.h"
#include "app/split_size.h"
#include "disk/part_record.h"
#include "format/ego_format.h"
#include "tests/ui/gui_test_support.h"

using namespace tav::app;

namespace {

namespace pl = tav::img::part_layout;

// A disk of `sectors` with partitions (first, count, flags) numbered 1, 2, ...
std::unique_ptr<_DISK_INFOMATION> synthetic_disk(uint64_t sectors,
                                                 const std::vector<std::tuple<uint64_t, uint64_t, uint32_t>>& parts) {
  // The disk is marked as a file, and its path names a file that does not exist. Only the records
  // built below describe it.
  auto disk = std::make_unique<_DISK_INFOMATION>();
  disk->total_sectors = sectors;
  disk->name = "synthetic";
  disk->path = "/nonexistent/synthetic.img";
  disk->is_file = 1;
  int number = 0;
  for (const auto& [first, count, flags] : parts) {
    auto p = std::make_unique<BACKUP_PARTITION_INFO>();
    tav::disk::init_part_record(*p);
    tav::disk::set_part_extent(*p, first, count);
    // The type byte follows the flags: 0x05, the MBR type of an extended partition, for a record
    // flagged extended, and 0x83 for every other record.
    tav::disk::set_rec_u8(*p, pl::kPartType, (flags & tav::disk::kPartFlagExtended) ? 0x05 : 0x83);
    tav::disk::set_rec_u32(*p, pl::kPartFlags, flags);
    // Numbers follow the input order and count extended and logical records alike. In
    // pictureLayout, the extended partition is number 3 and its logicals are 4 and 5.
    tav::disk::set_rec_u32(*p, pl::kPartNumber, uint32_t(++number));
    // Each record points back to its disk, and its index is its position in `parts` before it is
    // appended.
    p->disk = disk.get();
    p->index = uint32_t(disk->parts.size());
    disk->parts.push_back(std::move(p));
  }
  return disk;
}

// Every box of a level lies inside [2, width - 2) and boxes do not overlap.
void check_level(const std::vector<PicEntry>& level, int left, int right, const char* what) {
  // `x` is the first column the next box may start at. Each box must begin at or after the
  // previous box's right edge plus one. The nested boxes are checked against their extended box's
  // body, with the right bound exclusive (hence the +1).
  int x = left;
  for (const PicEntry& e : level) {
    QVERIFY2(e.body.left() >= x, what);
    QVERIFY2(e.body.right() < right, what);
    QVERIFY2(e.width >= 1, what);
    x = e.body.right() + 1;
    if (e.extended) check_level(e.nested, e.body.left(), e.body.right() + 1, what);
  }
}

}  // namespace

class AppLogicTest : public QObject {
  Q_OBJECT
 private slots:
  void switches();
  void splitSizes();
  void archivePaths();
  void pictureLayout();
  void pictureShowsAtMost64PerLevel();
  void jobFromTheWizardsChoices();
  void systemPartitionsOfAnUnreadableDisk();
};

void AppLogicTest::switches() {
  struct Row {
    std::vector<std::string> args;
    int command;
    bool scheduler;
    bool error;
  };
  // Switches are accepted with "/" or "-" and in any letter case. An unknown switch or a bare "/"
  // gives no command and no error. A second switch keeps the first command but sets an error. A
  // lone "--disk" with no value is an error.
  const Row rows[] = {
      {{"/backup"}, kCmdBackupDisk, false, false},
      {{"-BACKUP"}, kCmdBackupDisk, false, false},
      {{"/SCHEDULER"}, kCmdTaskWizard, true, false},
      {{"-scheduler"}, kCmdTaskWizard, true, false},
      {{"/cd_backup"}, kCmdCdBackup, false, false},
      {{"-file_restore"}, kCmdRestoreFile, false, false},
      {{"/Unmount"}, kCmdUnmount, false, false},
      {{"backup"}, kCmdNone, false, false},  // without "/" or "-": the normal window
      {{"/nothing"}, kCmdNone, false, false},
      {{"/"}, kCmdNone, false, false},
      {{"/backup", "--disk", "a.img", "--disk=b.img"}, kCmdBackupDisk, false, false},
      {{"--disk"}, kCmdNone, false, true},
      {{"/backup", "/restore"}, kCmdBackupDisk, false, true},  // only the first argument is a switch
  };
  for (const Row& row : rows) {
    const CommandLine line = parse_command_line(row.args);
    QCOMPARE(line.command, row.command);
    QCOMPARE(line.scheduler, row.scheduler);
    QCOMPARE(!line.error.empty(), row.error);
  }
  // The two forms "--disk X" and "--disk=X" both add to `disks`, in the order given.
  QCOMPARE(parse_command_line({"/backup", "--disk", "a.img", "--disk=b.img"}).disks,
           (std::vector<std::string>{"a.img", "b.img"}));
  // Of the commands checked here, only the disk backup is available.
  QVERIFY(command_available(kCmdBackupDisk));
  for (int c : {kCmdBackupFile, kCmdRestoreDisk, kCmdRestoreFile, kCmdMount, kCmdUnmount, kCmdValidate, kCmdClone,
                kCmdTaskWizard, kCmdMediaCd}) {
    QVERIFY(!command_available(c));
  }
}

void AppLogicTest::splitSizes() {
  struct Row {
    const char* text;
    std::optional<uint64_t> bytes;
  };
  // Units are powers of 1024, e.g. 9.99 MB = 9.99 × 1048576 = 10475274.24, cut to 10475274, and
  // 32000KB = 32768000. Text after the unit is ignored. Leading blanks and a sign are skipped, so
  // "-1.5 kb" gives 1536. An unknown unit leaves plain bytes ("12XB" = 12). Text with no number
  // gives nullopt.
  const Row rows[] = {
      {"10MB", 10485760},
      {"9.99 MB", 10475274},
      {"32000KB", 32768000},
      {"10000000B", 10000000},
      {"100MB Zip disk", 104857600},
      {"4.0GB DVD", 4294967296},
      {"700MB CD", 734003200},
      {" \t+2gb", 2147483648},
      {"-1.5 kb", 1536},
      {"123", 123},
      {"12XB", 12},
      {"MB", std::nullopt},
      {"", std::nullopt},
  };
  for (const Row& row : rows) {
    QVERIFY2(parse_split_size(row.text) == row.bytes, row.text);
  }
  // Together, these two lines bound kMinDiskVolumeBytes: it is above 10475274 and at most
  // 10485760.
  QVERIFY(*parse_split_size("10MB") >= kMinDiskVolumeBytes);
  QVERIFY(*parse_split_size("9.99MB") < kMinDiskVolumeBytes);
}

void AppLogicTest::archivePaths() {
  QTemporaryDir tmp;
  const std::string root = tmp.path().toStdString();
  QDir(tmp.path()).mkpath("store");
  QDir(tmp.path()).mkpath("locked");
  ::chmod((root + "/locked").c_str(), 0555);
  // A ".ego" file that is not a volume must be refused as kNotDiskImage.
  QFile other(tmp.path() + "/store/notes.ego");
  QVERIFY(other.open(QIODevice::WriteOnly));
  other.write("not a volume");
  other.close();
  QFile plain(tmp.path() + "/store/plain.txt");
  QVERIFY(plain.open(QIODevice::WriteOnly));
  plain.close();
  const bool root_user = ::geteuid() == 0;

  struct Row {
    std::string text;
    int mode;
    ArchiveProblem problem;
    bool new_folder;
  };
  // In mode 1, a missing folder, however deep, is accepted with new_folder set. In modes 2 and 3
  // the archive must already exist, so "backup" fails in store as well as in a missing folder. A
  // name without a folder gives kNoFolder.
  const Row rows[] = {
      {root + "/store/backup", 1, ArchiveProblem::kNone, false},
      {root + "/store/backup.ego", 1, ArchiveProblem::kNone, false},
      {root + "/store/", 1, ArchiveProblem::kNoName, false},
      {root + "/store/ba?ck", 1, ArchiveProblem::kInvalidChar, false},
      {root + "/store/a:b", 1, ArchiveProblem::kInvalidChar, false},
      {root + "/nothere/backup", 1, ArchiveProblem::kNone, true},
      {root + "/nothere/deeper/backup", 1, ArchiveProblem::kNone, true},
      {root + "/nothere/backup", 2, ArchiveProblem::kNeedExisting, false},
      {root + "/store/backup", 2, ArchiveProblem::kNeedExisting, false},
      {root + "/store/backup", 3, ArchiveProblem::kNeedExisting, false},
      {root + "/store/notes.ego", 1, ArchiveProblem::kNotDiskImage, false},
      {root + "/store/plain.txt", 1, ArchiveProblem::kNone, false},  // "plain.txt.ego" is meant
      {"backup", 1, ArchiveProblem::kNoFolder, false},
  };
  for (const Row& row : rows) {
    const ArchivePath path = analyse_archive_path(row.text);
    const ArchiveVerdict v = check_archive_path(path, row.mode, {});
    QVERIFY2(v.problem == row.problem, row.text.c_str());
    QVERIFY2(v.valid == (row.problem == ArchiveProblem::kNone), row.text.c_str());
    QVERIFY2(v.new_folder == row.new_folder, row.text.c_str());
  }
  if (!root_user) {
    QVERIFY(check_archive_path(analyse_archive_path(root + "/locked/backup"), 1, {}).problem ==
            ArchiveProblem::kReadOnly);
  }
  // The base name: without ".ego", as typed.
  QCOMPARE(analyse_archive_path(root + "/store/backup.ego").base, std::string("backup"));
  // Surrounding blanks are trimmed and ".ego" is appended to form the file name.
  QCOMPARE(analyse_archive_path(" " + root + "/store/backup ").file, root + "/store/backup.ego");
  // A folder on a partition this backup reads is refused (the same file system as the folder).
  QVERIFY(check_archive_path(analyse_archive_path(root + "/store/backup"), 1, {root}).problem ==
          ArchiveProblem::kOnBackupPartition);
}

void AppLogicTest::pictureLayout() {
  using tav::disk::kPartFlagExtended;
  using tav::disk::kPartFlagLogical;
  // Two primaries, an extended one holding two logical partitions, and free space at the end.
  auto disk = synthetic_disk(1000000, {{2048, 200000, 0},
                                       {202048, 100000, 0},
                                       {302048, 400000, kPartFlagExtended},
                                       {304096, 100000, kPartFlagLogical},
                                       {406144, 200000, kPartFlagLogical}});
  // The picture is 500 wide, so check_level's bounds are 2 and 498.
  const std::vector<PicEntry> level = layout_partition_picture(*disk, 500, 92);
  // The extended partition ends at 302048 + 400000 = 702048, which leaves 297952 free sectors
  // before 1000000. These become a fourth entry with no partition.
  QCOMPARE(level.size(), size_t(4));  // 2 primaries, the extended one, the free space
  QVERIFY(level[2].extended);
  QVERIFY(level[3].part == nullptr);
  // The second logical ends at 406144 + 200000 = 606144, inside an extended partition that ends at
  // 702048. The 95904 sectors in between become the third nested entry.
  QCOMPARE(level[2].nested.size(), size_t(3));  // two logicals and the free space after them
  check_level(level, 2, 498, "layout at 500");
  // The rows use the whole width.
  QCOMPARE(level.back().body.right(), 497);
  // Shares order the widths.
  QVERIFY(level[0].width > level[1].width);
  // Nested boxes sit lower and inside their extended box.
  QVERIFY(level[2].nested[0].title.top() > level[2].title.top());
  // A nested box starts at least 5 columns inside the body of its extended box.
  QVERIFY(level[2].nested[0].body.left() >= level[2].body.left() + 5);
  // A narrow picture still fits, the boxes shrinking to their minimum.
  const std::vector<PicEntry> narrow = layout_partition_picture(*disk, 60, 92);
  // At a width of 60, the bounds are 2 and 58.
  check_level(narrow, 2, 58, "layout at 60");
}

void AppLogicTest::pictureShowsAtMost64PerLevel() {
  std::vector<std::tuple<uint64_t, uint64_t, uint32_t>> parts;
  // Seventy 10000-sector partitions fill the disk exactly, so there is no free-space entry. Only
  // the first kMaxPicEntries are laid out, and the last one shown is number 64.
  for (int i = 0; i < 70; ++i) parts.emplace_back(2048 + uint64_t(i) * 10000, 10000, 0);
  auto disk = synthetic_disk(2048 + 70 * 10000, parts);
  const std::vector<PicEntry> level = layout_partition_picture(*disk, 800, 92);
  QCOMPARE(int(level.size()), kMaxPicEntries);
  QCOMPARE(tav::disk::part_number(*level.back().part), 64);
  check_level(level, 2, 798, "64 boxes");
}

void AppLogicTest::jobFromTheWizardsChoices() {
  DiskCatalog catalog;
  // Three primaries numbered 1 to 3. Selecting indexes 0 and 2 must give partition numbers 1 and
  // 3.
  catalog.add(synthetic_disk(1000000, {{2048, 200000, 0}, {202048, 100000, 0}, {302048, 100000, 0}}));
  _DISK_INFOMATION* d = catalog.disks()[0];
  BackupWizardData data;
  data.catalog = &catalog;
  data.imageDir = "/srv/backups/";
  data.imageName = "system";
  data.backupMode = 2;
  data.compressLevel = 2;
  data.autoSplit = 0;
  data.splitSize = 734003200;
  data.comment = "before the upgrade";
  d->parts[0]->selected = 1;
  d->parts[2]->selected = 1;
  tav::services::BackupJobArgs args = backup_job_args(data);
  QCOMPARE(args.source, d->path);
  QCOMPARE(args.partitions, (std::vector<uint32_t>{1, 3}));
  // The trailing "/" of imageDir is dropped from the job's folder.
  QCOMPARE(args.dir, std::string("/srv/backups"));
  QCOMPARE(args.base, std::string("system"));
  QCOMPARE(args.type, 2u);
  QCOMPARE(args.compress, 2u);
  // With autoSplit 0, splitSize (the 700MB of splitSizes) becomes the volume limit.
  QCOMPARE(args.volume_limit_bytes, uint64_t(734003200));
  QCOMPARE(args.comment, data.comment);
  // A whole disk: no partition numbers; automatic splitting: no limit.
  catalog.clear_selection();
  d->whole_disk = 1;
  data.autoSplit = 1;
  args = backup_job_args(data);
  QVERIFY(args.partitions.empty());
  QCOMPARE(args.volume_limit_bytes, uint64_t(0));
  QCOMPARE(selected_partitions(data).size(), size_t(3));
}

// A disk the user may not read gets its partitions from sysfs (here a tree of the test's) and the
// file system names from the device database: the extended stub is not offered, the logical
// partition keeps its number.
void AppLogicTest::systemPartitionsOfAnUnreadableDisk() {
  QTemporaryDir tmp;
  const QString block = tmp.path() + "/block/sdz";
  // Writes each "key=value" as a file named key, holding the value followed by a newline, in a
  // folder under block/sdz.
  auto node = [&](const QString& name, const QStringList& files) {
    QDir().mkpath(block + "/" + name);
    for (const QString& kv : files) {
      const QStringList pair = kv.split('=');
      QFile f(block + "/" + name + "/" + pair[0]);
      QVERIFY(f.open(QIODevice::WriteOnly));
      f.write((pair[1] + "\n").toUtf8());
    }
  };
  node("sdz1", {"partition=1", "start=2048", "size=204800", "dev=8:241"});
  // A 2-sector partition 2 is the extended stub. It is recorded as extended but left out of the
  // backup candidates.
  node("sdz2", {"partition=2", "start=206848", "size=2", "dev=8:242"});
  node("sdz5", {"partition=5", "start=208896", "size=409600", "dev=8:245"});
  node("queue", {"rotational=1"});
  QDir().mkpath(tmp.path() + "/udev");
  // The database entry's name matches sdz1's dev "8:241", so sdz1 gets ext4 and the label
  // "system". sdz5 has no entry, so its file-system name stays empty.
  QFile db(tmp.path() + "/udev/b8:241");
  QVERIFY(db.open(QIODevice::WriteOnly));
  db.write("S:disk/by-uuid/1234\nE:ID_FS_TYPE=ext4\nE:ID_FS_LABEL=system\n");
  db.close();
  _DISK_INFOMATION disk;
  disk.path = "/dev/sdz";
  disk.name = "sdz";
  disk.total_sectors = 1000000;
  // The first call adds three records. A second call over the same tree adds none, so records are
  // not duplicated.
  QCOMPARE(add_system_partitions(&disk, (tmp.path() + "/block").toStdString(), (tmp.path() + "/udev").toStdString()), 3);
  QCOMPARE(add_system_partitions(&disk, (tmp.path() + "/block").toStdString(), (tmp.path() + "/udev").toStdString()), 0);
  const std::vector<BACKUP_PARTITION_INFO*> offered = backup_candidates(disk);
  QCOMPARE(offered.size(), size_t(2));
  QCOMPARE(tav::disk::part_number(*offered[0]), 1);
  QCOMPARE(offered[0]->dev_name, std::string("/dev/sdz1"));
  QCOMPARE(offered[0]->first_sector, uint64_t(2048));
  QCOMPARE(offered[0]->sector_count, uint64_t(204800));
  QCOMPARE(tav::disk::part_fs_name(*offered[0]), std::string("ext4"));
  QCOMPARE(tav::disk::part_fs_label(*offered[0]), std::string("system"));
  QCOMPARE(tav::disk::part_number(*offered[1]), 5);
  QVERIFY(tav::disk::part_is_logical(*offered[1]));
  QVERIFY(tav::disk::part_fs_name(*offered[1]).empty());
  QVERIFY(tav::disk::part_is_extended(*disk.parts[1]));
  // Chosen in the wizard, they become partition numbers of the service's job.
  disk.parts[0]->selected = 1;
  disk.parts[2]->selected = 1;
  // DiskCatalog::add takes a unique_ptr, so the records move to a heap disk. Each record's `disk`
  // pointer is then redirected to that disk instead of the stack one.
  auto owned = std::make_unique<_DISK_INFOMATION>();
  owned->path = disk.path;
  owned->parts = std::move(disk.parts);
  for (auto& p : owned->parts) p->disk = owned.get();
  DiskCatalog catalog;
  catalog.add(std::move(owned));
  BackupWizardData data;
  data.catalog = &catalog;
  // The job carries partition numbers, not indexes: the records at indexes 0 and 2 are partitions
  // 1 and 5.
  QCOMPARE(backup_job_args(data).partitions, (std::vector<uint32_t>{1, 5}));
}

QTEST_MAIN(AppLogicTest)
#include "app_logic_test.moc"
