// The one-key backup directory and snapshots: SnapCfg.ini locks and expiry, the kind of the next
// one-key backup, the drive scans over the VolumeTable, creating, renaming and moving the backup
// directory (a move cut short leaves the old one whole), and the partitions a one-key backup
// reads and a one-key restore overwrites.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/file_utils.h"
#include "disk/disk.h"
#include "disk/disk_list.h"
#include "disk/mount_table.h"
#include "disk/part_record.h"
#include "format/ego_format.h"
#include "image/image_catalogue.h"
#include "services/notify_copy.h"
#include "services/onekey_location.h"
#include "services/onekey_snapshots.h"
#include "services/tav_notify.h"
#include "tests/fixtures/snapshot_builder.h"
#include "tests/services/services_home.h"

namespace tav::services {
namespace {

namespace fs = std::filesystem;
using sysutil_test::make_file;
using services_test::read_text;
using sysutil_test::TempDir;

// A notify that records what it was shown and cancels after `cancel_after` progress calls.
class RecordingNotify : public ITavNotify {
 public:
  // Returns 1 once the number of SetProgress calls has reached cancel_after_, so 0 cancels at the
  // first check, before any progress, and 2 cancels after the second progress report; the default
  // of -1 never cancels.
  int IsCanceled() override { return cancel_after_ >= 0 && progress_calls_ >= cancel_after_ ? 1 : 0; }
  int OnCode(int) override { return 0; }
  // Each call is counted, so where a cancelled run stops depends on how many progress reports the
  // code under test has made.
  int SetProgress(int percent) override {
    ++progress_calls_;
    last_percent_ = percent;
    return 0;
  }
  // Every message is kept in arrival order with its type; the tests count the item messages and
  // read the last one's text.
  int ShowMessage(unsigned type, const char* text) override {
    messages_.emplace_back(type, text);
    return 0;
  }
  // A negative value turns cancelling off.
  int cancel_after_ = -1;
  int progress_calls_ = 0;
  // Stays -1 until the first progress report.
  int last_percent_ = -1;
  std::vector<std::pair<unsigned, std::string>> messages_;
};

// Gives each test three empty drive directories (d, e and f under one temporary directory) and
// maps them to the letters D, E and F, so every lookup by letter lands inside the test's own tree.
class OneKeyTest : public services_test::ServicesHome {
 protected:
  void SetUp() override {
    ServicesHome::SetUp();
    ASSERT_TRUE(drives_.ok());
    for (const char* d : {"d", "e", "f"}) fs::create_directory(drives_.path() + "/" + d);
    // The volume table is replaced before any call resolves a letter; no letter maps "/" here, so
    // none of D, E or F is the system drive.
    disk::set_volume_table(disk::VolumeTable({{'D', drive('D')}, {'E', drive('E')}, {'F', drive('F')}}));
    TavGetSysDrive();  // no letter maps "/": no cached system drive
  }
  void TearDown() override {
    // Restores the table loaded from the machine, so a later test does not inherit the temporary
    // mapping.
    disk::set_volume_table(disk::VolumeTable::load());
    ServicesHome::TearDown();
  }
  // Upper-case letter to lower-case subdirectory: 'E' is 'A' + 4, so it becomes 'a' + 4, which is
  // "e".
  std::string drive(char letter) const { return drives_.path() + "/" + char(letter - 'A' + 'a'); }
  std::string backup_dir(char letter) const { return drive(letter) + "/" + kOneKeyDirName; }

  TempDir drives_;
};

// ---- SnapCfg.ini ----

TEST_F(OneKeyTest, ExpiryReadsWithinItsLimits) {
  // One SnapCfg.ini content and the expiry and auto-delete flag it should yield.
  struct Case {
    const char* file;  // nullptr: no SnapCfg.ini
    uint32_t days;
    int auto_delete;
  };
  // Reading the cases: with no file the expiry is 7 days and auto-delete is off; 31, 0 and -3 fall
  // back to 7; 14, 30 and 1 are kept; any non-zero AuotDel counts as on, so 5 reads as 1; section
  // and key names match in any case.
  const Case cases[] = {
      {nullptr, 7, 0},
      {"[Settings]\nExpire=14\nAuotDel=1\n", 14, 1},
      {"[Settings]\nExpire=30\n", 30, 0},
      {"[Settings]\nExpire=31\n", 7, 0},
      {"[Settings]\nExpire=0\nAuotDel=0\n", 7, 0},
      {"[Settings]\nExpire=-3\n", 7, 0},
      {"[Settings]\nExpire=1\nAuotDel=5\n", 1, 1},
      {"[settings]\nexpire=3\n", 3, 0},
  };
  // SnapCfg.ini lives inside the backup directory, so the directory must exist before a case can
  // write it.
  ASSERT_EQ(TavCreateBakDir('D'), 1);
  const std::string cfg = backup_dir('D') + "/SnapCfg.ini";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file == nullptr ? "no file" : c.file);
    ::unlink(cfg.c_str());
    if (c.file != nullptr) {
      ASSERT_TRUE(make_file(cfg, c.file));
    }
    uint32_t days = 0;
    // The auto-delete flag is the return value, and the days come back through the reference.
    EXPECT_EQ(TavGetSnapExpire('D', days), c.auto_delete);
    EXPECT_EQ(days, c.days);
  }
  // Writes 21 days with auto-delete on, then reads them back through the lower-case 'd', so
  // letters are taken in either case.
  ASSERT_EQ(TavSetSnapExpire('D', 21, 1), 1);
  uint32_t days = 0;
  EXPECT_EQ(TavGetSnapExpire('d', days), 1);
  EXPECT_EQ(days, 21u);
  // Not a letter, or a letter that names no drive.
  EXPECT_EQ(TavSetSnapExpire('1', 3, 0), 0);
  // Q maps to no drive: the call answers 0 and still overwrites days, from 21 to the default of 7.
  EXPECT_EQ(TavGetSnapExpire('Q', days), 0);
  EXPECT_EQ(days, 7u);
}

// Locks are stored one key per snapshot number in a [LockedSnap] section of SnapCfg.ini.
TEST_F(OneKeyTest, LocksAreKeysOfTheirSection) {
  ASSERT_EQ(TavCreateBakDir('D'), 1);
  const std::string cfg = backup_dir('D') + "/SnapCfg.ini";
  // A comment line and an existing section, which locking and unlocking must leave as they are.
  ASSERT_TRUE(make_file(cfg, "; kept\n[Settings]\nExpire=9\n"));
  EXPECT_EQ(TavIsLockedSnap('D', 3), 0);
  // The third argument 1 locks and 0 unlocks; both return 1 on success.
  EXPECT_EQ(TavLockSnap('D', 3, 1), 1);
  EXPECT_EQ(TavLockSnap('D', 12, 1), 1);
  EXPECT_EQ(TavIsLockedSnap('D', 3), 1);
  EXPECT_EQ(TavIsLockedSnap('D', 12), 1);
  // Snapshot 1 was never locked.
  EXPECT_EQ(TavIsLockedSnap('D', 1), 0);
  EXPECT_EQ(TavLockSnap('D', 3, 0), 1);
  EXPECT_EQ(TavIsLockedSnap('D', 3), 0);
  // Unlocking removes the key; other lines stay as they were.
  EXPECT_EQ(read_text(cfg), "; kept\n[Settings]\nExpire=9\n\n[LockedSnap]\n12=1\n");
  // A value of 0 written by hand is no lock.
  ASSERT_TRUE(make_file(cfg, "[LockedSnap]\n4=0\n5=2\n"));
  // 4=0 is not a lock, while 5=2 is one: any non-zero value locks.
  EXPECT_EQ(TavIsLockedSnap('D', 4), 0);
  EXPECT_EQ(TavIsLockedSnap('D', 5), 1);
}

// ---- The next kind ----

test::SyntheticDisk one_partition_disk(uint32_t seed) {
  // A 4096-sector disk with one partition at sector 2048; all 256 of its sectors are stored, which
  // makes a full snapshot, and the seed varies the content.
  test::SyntheticDisk disk;
  disk.total_sectors = 4096;
  test::SyntheticPartition p;
  p.start_sector = 2048;
  p.signature = 77;
  p.content = test::pattern_bytes(256 * 512, seed);
  p.stored = {FLAT_RUN{0, 256}};
  disk.parts.push_back(p);
  return disk;
}

TEST_F(OneKeyTest, NextKindIsDifferentialOnceAFullSnapshotExists) {
  const std::string dir = backup_dir('D');
  ASSERT_EQ(TavCreateBakDir('D'), 1);
  uint32_t type = 99;
  // Nothing to load: a new full set.
  EXPECT_EQ(TavGetNextBakType(dir.c_str(), kOneKeyBaseName, type), 0);
  EXPECT_EQ(type, uint32_t(img::kBackupFull));

  // The snapshot is written into the one-key directory, whose volumes are named imbackup<N>.ego,
  // as the deletion below relies on.
  test::SnapshotPlan plan;
  plan.directory = dir;
  test::WrittenSnapshot full{};
  ASSERT_TRUE(test::write_snapshot(plan, {one_partition_disk(1)}, &full).is_ok());
  // Once a full snapshot loads, the call returns 1 and the next kind is differential.
  EXPECT_EQ(TavGetNextBakType(dir.c_str(), kOneKeyBaseName, type), 1);
  EXPECT_EQ(type, uint32_t(img::kBackupDifferential));

  // A dependent snapshot beside it changes nothing; with the full one's volume gone, only the
  // dependent one is left, and the next one must be full again.
  test::SnapshotPlan inc = plan;
  inc.backup_type = img::kBackupIncremental;
  inc.first_vol = full.last_vol + 1;
  // Uses the storage data left loaded by the previous TavGetNextBakType call.
  inc.storage = libtavimg_get_storage_data();
  test::SyntheticDisk changed = one_partition_disk(2);
  // Only 8 of the 256 sectors are stored, as for a changed run.
  changed.parts[0].stored = {FLAT_RUN{0, 8}};
  changed.parts[0].parent_seq = full.snap_seq;
  changed.parts[0].parent_time = full.create_time;
  changed.parts[0].parent_vol = full.first_vol;
  test::WrittenSnapshot dependent{};
  ASSERT_TRUE(test::write_snapshot(inc, {changed}, &dependent).is_ok());
  EXPECT_EQ(TavGetNextBakType(dir.c_str(), kOneKeyBaseName, type), 1);
  EXPECT_EQ(type, uint32_t(img::kBackupDifferential));
  // Deletes every volume of the full snapshot, leaving only the dependent one on disk.
  for (uint32_t v = full.first_vol; v <= full.last_vol; ++v) {
    ASSERT_EQ(::unlink((dir + "/imbackup" + std::to_string(v) + ".ego").c_str()), 0);
  }
  EXPECT_EQ(TavGetNextBakType(dir.c_str(), kOneKeyBaseName, type), 1);
  EXPECT_EQ(type, uint32_t(img::kBackupFull));
  // The last call left an image loaded; unloading it keeps it out of the next test.
  libtavimg_unload_image(libtavimg_get_storage_data());
}

// ---- Drives ----

TEST_F(OneKeyTest, BackupDriveWithImagesComesBeforeAnEmptyBackupDirectory) {
  // No drive has a backup directory yet.
  EXPECT_EQ(TavFindBackupDrive(), 0);
  fs::create_directories(backup_dir('D'));
  // With no images anywhere, an empty backup directory is enough.
  EXPECT_EQ(TavFindBackupDrive(), 'D');
  fs::create_directories(backup_dir('F'));
  ASSERT_TRUE(make_file(backup_dir('F') + "/imbackup0.ego", "volume"));
  // F holds an image, so it wins over D's empty directory.
  EXPECT_EQ(TavFindBackupDrive(), 'F');
  // The size sums the files in the directory: "volume" is 6 bytes.
  EXPECT_EQ(TavGetBakFilesSize('F'), 6u);
  // The system drive is never a backup drive.
  disk::set_volume_table(disk::VolumeTable({{'C', "/"}, {'D', drive('D')}, {'F', drive('F')}}));
  ASSERT_EQ(TavGetSysDrive(), 'C');
  EXPECT_EQ(TavFindBackupDrive(), 'F');
  // G points at a path that does not exist; it is passed over without error and F is still found.
  disk::set_volume_table(disk::VolumeTable({{'C', "/"}, {'F', drive('F')}, {'G', drive('F') + "/missing"}}));
  EXPECT_EQ(TavFindBackupDrive(), 'F');
}

// E already holds a backup directory with a volume in it before D's is created.
TEST_F(OneKeyTest, CreatingOneBackupDirectoryRenamesTheOthers) {
  fs::create_directories(backup_dir('E'));
  ASSERT_TRUE(make_file(backup_dir('E') + "/imbackup0.ego"));
  ASSERT_EQ(TavCreateBakDir('D'), 1);
  struct stat st {};
  ASSERT_EQ(::stat(backup_dir('D').c_str(), &st), 0);
  // The new directory gets mode 0700.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_FALSE(fs::exists(backup_dir('E')));
  // E:'s directory is kept under its name, a space and the time: "... YYYYMMDD-HHMMSSmmm".
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(drive('E'))) names.push_back(e.path().filename().string());
  ASSERT_EQ(names.size(), 1u);
  const std::string prefix = std::string(kOneKeyDirName) + " ";
  ASSERT_EQ(names[0].substr(0, prefix.size()), prefix);
  // 18 characters: 8 for the date, one '-', and 9 for HHMMSSmmm.
  EXPECT_EQ(names[0].size(), prefix.size() + 18);
  // The dash follows the 8 date digits.
  EXPECT_EQ(names[0][prefix.size() + 8], '-');
  EXPECT_TRUE(fs::exists(drive('E') + "/" + names[0] + "/imbackup0.ego"));
  // Again: it exists, which is success.
  EXPECT_EQ(TavCreateBakDir('D'), 1);
  // With no backup directory on F, the rename has nothing to do and still succeeds.
  EXPECT_EQ(TavRenameBakDir('F'), 1);  // nothing to rename
  // Q names no drive, so nothing is created.
  EXPECT_EQ(TavCreateBakDir('Q'), 0);
}

TEST(OneKeyNames, RenamedDirectoryCarriesTheLocalTime) {
  // The suffix uses local time, so the zone is pinned to UTC to make the expected name fixed; the
  // trailing slash of the input is dropped before the space and the time.
  services_test::ScopedTimeZone tz("UTC");
  // 2026-12-11 20:15:03.042 UTC
  EXPECT_EQ(renamed_backup_dir("/m/Ostvale一键恢复备份目录/", 1797020103042), "/m/Ostvale一键恢复备份目录 20261211-201503042");
}

TEST_F(OneKeyTest, SystemDriveIsFoundByItsMarkerFirst) {
  // No drive holds either a marker or an os-release file yet.
  EXPECT_EQ(TavFindSysDrive(), 0);
  fs::create_directories(drive('D') + "/etc");
  ASSERT_TRUE(make_file(drive('D') + "/etc/os-release", "ID=debian\n"));
  // A drive holding etc/os-release counts as a system drive.
  EXPECT_EQ(TavFindSysDrive(), 'D');
  fs::create_directories(drive('F') + "/etc/tav");
  ASSERT_TRUE(make_file(drive('F') + "/" + kSystemMarkerPath, ""));
  // F's marker file beats D's os-release, although D comes first in the table.
  EXPECT_EQ(TavFindSysDrive(), 'F');
  // D holds an etc directory and answers 1; E is empty and answers 0.
  EXPECT_EQ(TavHasWinSysDir('D'), 1);
  EXPECT_EQ(TavHasWinSysDir('E'), 0);
}

// ---- Moving the backup directory ----

class OneKeyMoveTest : public OneKeyTest {
 protected:
  // Every move test starts from the same D directory: three volumes of 200 KiB plus 0, 1 and 2
  // bytes with different patterns so that their CRCs differ, a lock on snapshot 1 in SnapCfg.ini,
  // and a file that is not an image.
  void SetUp() override {
    OneKeyTest::SetUp();
    ASSERT_EQ(TavCreateBakDir('D'), 1);
    for (int v = 0; v < 3; ++v) {
      const std::vector<uint8_t> bytes = test::pattern_bytes(200 * 1024 + size_t(v), uint32_t(v));
      ASSERT_TRUE(make_file(backup_dir('D') + "/imbackup" + std::to_string(v) + ".ego",
                            std::string(bytes.begin(), bytes.end())));
    }
    // Locking also writes SnapCfg.ini, so the settings are among the files to move.
    ASSERT_EQ(TavLockSnap('D', 1, 1), 1);
    ASSERT_TRUE(make_file(backup_dir('D') + "/notes.txt", "not an image"));
    // Every later check compares against these CRCs.
    before_ = snapshot_of(backup_dir('D'));
  }
  // Maps each file name directly in dir to its CRC; subdirectories are not entered, and a file
  // whose CRC cannot be read fails the test and is recorded as 0.
  static std::map<std::string, uint32_t> snapshot_of(const std::string& dir) {
    std::map<std::string, uint32_t> files;
    for (const auto& e : fs::directory_iterator(dir)) {
      uint32_t crc = 0;
      EXPECT_TRUE(file_crc(e.path().string(), &crc));
      files[e.path().filename().string()] = crc;
    }
    return files;
  }
  std::map<std::string, uint32_t> before_;
};

TEST_F(OneKeyMoveTest, MoveCopiesImagesAndSettingsThenRetiresTheOldDirectory) {
  RecordingNotify notify;
  ASSERT_EQ(TavChangeBakLocation(&notify, 'D', 'E'), 1);
  std::map<std::string, uint32_t> moved = snapshot_of(backup_dir('E'));
  std::map<std::string, uint32_t> expected = before_;
  expected.erase("notes.txt");  // only images and the settings move (not the settings' lock file)
  expected.erase(".SnapCfg.ini.lock");
  EXPECT_EQ(moved, expected);
  // The lock moved with SnapCfg.ini.
  EXPECT_EQ(TavIsLockedSnap('E', 1), 1);
  EXPECT_EQ(notify.last_percent_, 100);
  // The old directory held another file: it stays, renamed, without the images.
  EXPECT_FALSE(fs::exists(backup_dir('D')));
  // The backup drive scan now finds E.
  EXPECT_EQ(TavFindBackupDrive(), 'E');
  // Items shown: each destination file.
  int items = 0;
  for (const auto& m : notify.messages_) items += m.first == kNotifyItem ? 1 : 0;
  // Three volumes plus SnapCfg.ini make four items.
  EXPECT_EQ(items, 4);
}

TEST_F(OneKeyMoveTest, MoveCutShortLeavesTheOldDirectoryWhole) {
  // Cancelling at three different points: before the first progress report, after one, and after
  // four.
  for (const int cancel_after : {0, 1, 4}) {
    SCOPED_TRACE(cancel_after);
    RecordingNotify notify;
    notify.cancel_after_ = cancel_after;
    // Each run fails, leaves D's files byte for byte as they were and leaves no directory on E.
    EXPECT_EQ(TavChangeBakLocation(&notify, 'D', 'E'), 0);
    EXPECT_EQ(snapshot_of(backup_dir('D')), before_);
    EXPECT_FALSE(fs::exists(backup_dir('E')));
    EXPECT_EQ(TavFindBackupDrive(), 'D');
  }
  // A destination that cannot be written: the copy fails with a message, and the same holds.
  if (::geteuid() != 0) {
    // Mode 0500 takes write permission away, so no directory can be made under F.
    ASSERT_EQ(::chmod(drive('F').c_str(), 0500), 0);
    RecordingNotify notify;
    EXPECT_EQ(TavChangeBakLocation(&notify, 'D', 'F'), 0);
    ::chmod(drive('F').c_str(), 0700);
    EXPECT_EQ(snapshot_of(backup_dir('D')), before_);
    ASSERT_FALSE(notify.messages_.empty());
    // rfind at position 0 is a prefix test.
    EXPECT_EQ(notify.messages_.back().second.rfind("Failed to create directory ", 0), 0u);
  }
}

TEST_F(OneKeyMoveTest, ImagesAlreadyAtTheDestinationAreKeptAside) {
  fs::create_directories(backup_dir('E'));
  // An image that was never part of D's set.
  ASSERT_TRUE(make_file(backup_dir('E') + "/imbackup7.ego", "someone else's"));
  RecordingNotify notify;
  notify.cancel_after_ = 2;  // and the move fails
  EXPECT_EQ(TavChangeBakLocation(&notify, 'D', 'E'), 0);
  EXPECT_EQ(snapshot_of(backup_dir('D')), before_);
  bool kept = false;
  // The image is looked for in every directory on E, because it is kept under a name the test does
  // not know.
  for (const auto& e : fs::directory_iterator(drive('E'))) {
    kept = kept || read_text(e.path().string() + "/imbackup7.ego") == "someone else's";
  }
  EXPECT_TRUE(kept);
}

TEST_F(OneKeyTest, MovingAnEmptyDirectoryRemovesIt) {
  ASSERT_EQ(TavCreateBakDir('D'), 1);
  RecordingNotify notify;
  // An empty directory moves successfully: D's directory is removed and none is made on E.
  EXPECT_EQ(TavChangeBakLocation(&notify, 'D', 'E'), 1);
  EXPECT_FALSE(fs::exists(backup_dir('D')));
  EXPECT_FALSE(fs::exists(backup_dir('E')));
}

TEST_F(OneKeyTest, MovingToTheSystemDriveIsRefused) {
  disk::set_volume_table(disk::VolumeTable({{'C', "/"}, {'D', drive('D')}}));
  ASSERT_EQ(TavGetSysDrive(), 'C');
  ASSERT_EQ(TavCreateBakDir('D'), 1);
  ASSERT_TRUE(make_file(backup_dir('D') + "/imbackup0.ego"));
  RecordingNotify notify;
  // The move is refused with exactly one message of type 0 that names "C:", and D's volume stays
  // where it was.
  EXPECT_EQ(TavChangeBakLocation(&notify, 'D', 'C'), 0);
  ASSERT_EQ(notify.messages_.size(), 1u);
  EXPECT_EQ(notify.messages_[0].first, 0u);
  EXPECT_NE(notify.messages_[0].second.find("C:"), std::string::npos);
  EXPECT_TRUE(fs::exists(backup_dir('D') + "/imbackup0.ego"));
  // Without a notify the move is refused as well.
  EXPECT_EQ(TavChangeBakLocation(nullptr, 'D', 'E'), 0);
}

// ---- Partitions of one-key backup and restore ----

struct TestPart {
  // A partition as the tests describe it; type, flags and letter go into the partition record, and
  // the letter defaults to none.
  uint64_t start;
  uint64_t count;
  uint8_t type = 0x83;
  uint32_t flags = 0;
  char letter = 0;
};

// Builds a disk that owns its partitions; each partition points back at the disk, and type, flags
// and drive letter are written into the record fields.
std::unique_ptr<_DISK_INFOMATION> make_disk(uint64_t sectors, const std::vector<TestPart>& parts) {
  auto d = std::make_unique<_DISK_INFOMATION>();
  d->total_sectors = sectors;
  for (const TestPart& t : parts) {
    auto p = std::make_unique<BACKUP_PARTITION_INFO>();
    p->disk = d.get();
    p->first_sector = t.start;
    p->sector_count = t.count;
    disk::set_rec_u8(*p, img::part_layout::kPartType, t.type);
    disk::set_rec_u32(*p, img::part_layout::kPartFlags, t.flags);
    disk::set_rec_u8(*p, img::part_layout::kDriveLetter, uint8_t(t.letter));
    d->parts.push_back(std::move(p));
  }
  return d;
}

TEST(OneKeyParts, RestoreTargetMatchesStartAndSizeOnTheLikeliestDisk) {
  // The image disk: 100000 sectors with partitions at 2048 (4096 sectors) and 6144 (8192 sectors).
  auto image = make_disk(100000, {{2048, 4096}, {6144, 8192}});
  // The wanted partition starts at 6144 and spans 8192 sectors.
  BACKUP_PARTITION_INFO* wanted = image->parts[1].get();
  struct Case {
    const char* name;
    std::vector<std::pair<uint64_t, std::vector<TestPart>>> disks;
    int disk;  // index of the disk whose partition is found, -1 none
    int part;
  };
  // A match needs the same start and count: disks of the image's size are searched first, and a
  // disk of another size is used only when none of that size has the partition; extended
  // partitions and empty slots never match.
  const Case cases[] = {
      {"same start and size on a disk of the same size", {{100000, {{2048, 4096}, {6144, 8192}}}}, 0, 1},
      {"a disk of another size, when no disk of the same size has it",
       {{90000, {{6144, 8192}}}, {100000, {{6144, 8191}}}}, -1, 0},
      {"same size disk first", {{200000, {{6144, 8192}}}, {100000, {{2048, 4096}, {6144, 8192}}}}, 1, 1},
      {"another start", {{100000, {{6145, 8192}}}}, -1, 0},
      {"an extended partition never", {{100000, {{6144, 8192, 0x05, disk::kPartFlagExtended}}}}, -1, 0},
      {"an empty slot never", {{100000, {{6144, 8192, 0x00}}}}, -1, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Builds a linked list in order: link always holds the address of the last next pointer, so
    // each new disk is appended to the tail.
    std::vector<std::unique_ptr<_DISK_INFOMATION>> owned;
    _DISK_INFOMATION* head = nullptr;
    _DISK_INFOMATION** link = &head;
    for (const auto& [sectors, parts] : c.disks) {
      owned.push_back(make_disk(sectors, parts));
      *link = owned.back().get();
      link = &owned.back()->next;
    }
    BACKUP_PARTITION_INFO* found = TavGetSysPartForRestore(head, wanted);
    if (c.disk < 0) {
      EXPECT_EQ(found, nullptr);
    } else {
      EXPECT_EQ(found, owned[size_t(c.disk)]->parts[size_t(c.part)].get());
    }
    // Clears the links before owned releases the disks, so no disk is left pointing at another.
    for (auto& d : owned) d->next = nullptr;
  }
  // A null list with a null wanted partition gives null.
  EXPECT_EQ(TavGetSysPartForRestore(nullptr, nullptr), nullptr);
}

TEST(OneKeyParts, SelectingByLetterClearsEverythingBeforeTheMatch) {
  auto first = make_disk(100000, {{2048, 4096, 0x83, 0, 'C'}, {8192, 4096, 0x83, 0, 'D'}});
  auto second = make_disk(100000, {{2048, 4096, 0x83, 0, 'E'}});
  first->next = second.get();
  // Every flag is set first, so the test can see which ones the selection clears.
  first->whole_disk = 1;
  second->whole_disk = 1;
  first->parts[0]->selected = 1;
  second->parts[0]->selected = 1;
  // The lower-case 'd' matches D on the first disk; the call returns 1, clears that disk's
  // whole-disk flag and its C partition, and selects D.
  EXPECT_EQ(TavSelectPartByLetter(first.get(), 'd'), 1);
  EXPECT_EQ(first->whole_disk, 0u);
  EXPECT_EQ(first->parts[0]->selected, 0u);
  EXPECT_EQ(first->parts[1]->selected, 1u);
  // Disks after the match keep their flags.
  EXPECT_EQ(second->whole_disk, 1u);
  EXPECT_EQ(second->parts[0]->selected, 1u);
  // With no match, every disk lies before the match, so even the second disk's selection is
  // cleared.
  EXPECT_EQ(TavSelectPartByLetter(first.get(), 'Z'), 0);
  EXPECT_EQ(second->parts[0]->selected, 0u);
  // Two disks along the next links, and two partitions on the first disk.
  EXPECT_EQ(TavGetDiskCountInImage(first.get()), 2);
  EXPECT_EQ(TavGetPartCountInDisk(first.get()), 2);
  // Unlinks the disks before the unique_ptrs release them.
  first->next = nullptr;
}

}  // namespace
}  // namespace tav::services
