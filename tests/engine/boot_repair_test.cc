// Boot configuration repair against a scripted stand-in for bcdedit in a temporary program
// directory: stores are recorded listings (the stand-in prints them) and every set command the
// engine gives is logged, so each case checks the parsed listing or the exact commands.
#include "engine/boot_repair.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "disk/mount_table.h"
#include "disk/part_record.h"
#include "engine/bcd_store.h"
#include "tests/core/file_utils_test_support.h"
#include "tests/core/scoped_env.h"

namespace tav::engine {
namespace {

namespace fs = std::filesystem;
namespace pl = img::part_layout;
using sysutil_test::TempDir;

// ---- Recorded listings ----

// One entry of a listing: its title and its key lines, as bcdedit prints them.
std::string entry_text(const std::string& title, const std::vector<std::pair<std::string, std::string>>& keys) {
  std::string text = title + "\r\n" + std::string(title.size(), '-') + "\r\n";
  // Each key is padded with blanks to column 24, so "identifier" (10 characters) gets 14 blanks;
  // keys of 24 or more characters cannot be used with this helper.
  for (const auto& [key, value] : keys) text += key + std::string(24 - key.size(), ' ') + value + "\r\n";
  // The closing blank line separates this entry from the next one when entries are concatenated
  // into a listing.
  return text + "\r\n";
}

// The boot manager entry comes first in every listing. Its fixed identifier is the one the repair
// cases expect in their first set command. Passing false for with_timeout drops the timeout line,
// which the parser cases treat as making the store unusable.
std::string manager(const std::string& device, bool with_timeout = true) {
  std::vector<std::pair<std::string, std::string>> keys{{"identifier", "{9dea862c-5cdd-4e70-acc1-f32b344d4795}"},
                                                        {"device", device},
                                                        {"description", "Windows Boot Manager"},
                                                        {"locale", "en-US"},
                                                        {"default", "{b1c2d3e4-0000-0000-0000-000000000002}"}};
  if (with_timeout) keys.emplace_back("timeout", "30");
  return entry_text("Windows Boot Manager", keys);
}

// A loader whose path ends in winload.exe, so the engine's path checks treat it as a winload entry
// and both its device and osdevice can be rewritten.
std::string winload(const std::string& id, const std::string& device, const std::string& osdevice) {
  return entry_text("Windows Boot Loader", {{"identifier", id},
                                            {"device", device},
                                            {"path", "\\Windows\\system32\\winload.exe"},
                                            {"description", "Windows 7"},
                                            {"osdevice", osdevice},
                                            {"systemroot", "\\Windows"}});
}

// A loader with path \ntldr and no osdevice line; the repairs only move its device, and only to a
// partition that holds an ntldr file.
std::string legacy(const std::string& id, const std::string& device) {
  return entry_text("Windows Legacy OS Loader",
                    {{"identifier", id}, {"device", device}, {"path", "\\ntldr"}, {"description", "Earlier Windows"}});
}

// ---- The program directory with the stand-in, and partitions reached through drive letters ----

class BootRepairTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(home_.ok());
    // The global volume table is saved here and restored in TearDown, so letters mapped by
    // volume() do not reach other tests.
    saved_table_ = disk::volume_table();
    const std::string tool = home_.file("bcdedit");
    fs::copy_file(std::string(TAV_SOURCE_DIR) + "/tests/fixtures/bcdedit_standin.sh", tool);
    ::chmod(tool.c_str(), 0755);
  }
  void TearDown() override { disk::set_volume_table(saved_table_); }

  // The mount point of `letter` (made on first use); the volume table maps every letter made.
  std::string volume(char letter) {
    // Each letter gets its own directory, vol_C, vol_D and so on, inside the temporary program
    // directory.
    const std::string dir = home_.file(std::string("vol_") + letter);
    fs::create_directories(dir);
    letters_[letter] = dir;
    // The whole map is installed on every call, so all letters made so far stay resolvable, not
    // just the latest one.
    disk::set_volume_table(disk::VolumeTable(letters_));
    return dir;
  }
  // Writes `text` at the '/'-path `rel` on the volume of `letter`; returns its path.
  std::string put(char letter, const std::string& rel, const std::string& text = "x") {
    const std::string path = volume(letter) + "/" + rel;
    fs::create_directories(fs::path(path).parent_path());
    // Binary mode keeps the CRLF and bare CR endings of the listings byte for byte.
    std::ofstream(path, std::ios::binary) << text;
    return path;
  }
  std::string put_store(char letter, const std::string& listing) { return put(letter, "Boot/BCD", listing); }

  // The set commands the stand-in was given, one per line.
  std::vector<std::string> set_commands() const {
    std::vector<std::string> lines;
    std::ifstream in(home_.file("bcdedit.log"));
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

  // A partition of `disk`: `letter` 0 for none; logical ones carry the logical flag.
  static BACKUP_PARTITION_INFO* add_part(_DISK_INFOMATION* disk, uint64_t start, char letter, bool active = false,
                                         bool logical = false) {
    // The disk owns its partitions through unique_ptr, so the returned pointer stays valid only as
    // long as the disk does. Every partition spans 100000 sectors with type 0x07.
    auto part = std::make_unique<BACKUP_PARTITION_INFO>();
    disk::init_part_record(*part);
    part->disk = disk;
    disk::set_part_extent(*part, start, 100000);
    disk::set_rec_u8(*part, pl::kPartType, 0x07);
    // A letter of 0 means the partition has no drive letter. The letter is stored as given, so a
    // lowercase 'd' is kept lowercase.
    disk::set_rec_u8(*part, pl::kDriveLetter, uint8_t(letter));
    // 0x80 marks the active partition, which is the one recording and repair look on for the
    // store.
    disk::set_rec_u8(*part, pl::kBootFlag, active ? 0x80 : 0);
    disk::set_rec_u32(*part, pl::kPartFlags, logical ? uint32_t(disk::kPartFlagLogical) : 0u);
    disk->parts.push_back(std::move(part));
    return disk->parts.back().get();
  }

  // home_ is declared before env_ so it exists when env_ reads its path during member
  // initialisation.
  TempDir home_;
  test::ScopedEnv env_{"TAV_HOME", home_.path().c_str()};
  disk::VolumeTable saved_table_;
  std::map<char, std::string> letters_;
};

// The boot_entries field of a record as (entry, system start) per slot, after the flag.
struct Recorded {
  // The boot_entries flag: 1 after a recording, kBootEntriesTaken after a scan repair, 0 when
  // nothing was recorded.
  uint32_t flag;
  // Always three slots per partition. An entry number of 0 marks an empty slot, and a system start
  // of 0 means the system is on this partition or the entry has none.
  std::vector<std::pair<uint32_t, uint64_t>> slots;
  bool operator==(const Recorded&) const = default;
};
Recorded recorded(const BACKUP_PARTITION_INFO& p) {
  Recorded r{disk::rec_u32(p, pl::kBootEntries), {}};
  for (size_t i = 0; i < 3; ++i) {
    // Entry numbers are 4-byte fields and system starts 8-byte fields, laid out consecutively from
    // their base offsets.
    r.slots.emplace_back(disk::rec_u32(p, pl::kBootEntryNumbers + 4 * i), disk::rec_u64(p, pl::kBootSystemStarts + 8 * i));
  }
  return r;
}
// Used by gtest to print a Recorded value when an EXPECT_EQ comparison fails.
std::ostream& operator<<(std::ostream& os, const Recorded& r) {
  os << "flag " << r.flag;
  for (const auto& [entry, start] : r.slots) os << " (" << entry << ", " << start << ")";
  return os;
}

// ---- The listing parser ----

struct FieldCheck {
  int entry;
  // A pointer to one optional string member of BCD_ENTRY, so a single table can check any field of
  // any entry.
  std::optional<std::string> BCD_ENTRY::*field;
  std::optional<std::string> value;  // nullopt: the entry has no such line
};

struct ListingCase {
  const char* name;
  std::string listing;  // null store path when empty: the file is not there
  // 1 when a store object is produced (even an empty one), 0 when parsing is rejected and no store
  // is returned.
  int result;           // of parse_bcd_store
  int count;
  bool usable;
  std::vector<FieldCheck> fields;
};

// Produces loaders + 1 entries: the manager plus the loaders {w0}, {w1} and so on. For example, 29
// gives the 30 entries that are accepted and 30 gives the 31 that are rejected.
std::string many_entries(int loaders) {
  std::string text = manager("partition=C:");
  for (int i = 0; i < loaders; ++i) text += winload("{w" + std::to_string(i) + "}", "partition=C:", "partition=C:");
  return text;
}

// This listing exercises the parser's tolerance. Text precedes the first title, line endings mix
// LF, CRLF and bare CR, and the second underline is shorter than its title. Key case and tabs
// vary, and trailing blanks must be trimmed. The later "timeout 5" is the one taken. A key with no
// value ("description") yields an empty string rather than nullopt.
const std::string kOddSpacing =
    "Listing of the store\n"
    "Windows Boot Manager\r\n"
    "--------------------\r\n"
    "IDENTIFIER \t {mgr}   \r\n"
    "Device\tpartition=C:\t\r\n"
    "  timeout  99\r\n"  // indented: not a key line
    "timeout 5\n"
    "\r\n"
    "Windows Boot Loader\r"
    "-------\r"
    "identifier{ignored}\n"  // no blank after the key
    "identifier              {w7}\n"
    "osdevice\t\t\tpartition=D:   \r\n"
    "PATH     \\Windows\\system32\\winload.exe\r\n"
    "description\r\n";

TEST_F(BootRepairTest, ListingParserTable) {
  using E = BCD_ENTRY;
  const std::vector<ListingCase> cases = {
      {"valid store",
       manager("partition=C:") + winload("{w7}", "partition=C:", "partition=C:") + legacy("{ntldr}", "partition=C:"),
       1,
       3,
       true,
       {{0, &E::title, "Windows Boot Manager"},
        {0, &E::identifier, "{9dea862c-5cdd-4e70-acc1-f32b344d4795}"},
        {0, &E::device, "partition=C:"},
        {0, &E::timeout, "30"},
        {0, &E::description, "Windows Boot Manager"},
        {0, &E::path, std::nullopt},
        {1, &E::path, "\\Windows\\system32\\winload.exe"},
        {1, &E::osdevice, "partition=C:"},
        {1, &E::timeout, std::nullopt},
        {2, &E::title, "Windows Legacy OS Loader"},
        {2, &E::path, "\\ntldr"},
        {2, &E::osdevice, std::nullopt}}},
      {"fewer than 2 entries", manager("partition=C:"), 1, 1, false, {}},
      {"no timeout in entry 0", manager("partition=C:", false) + winload("{w7}", "boot", "boot"), 1, 2, false,
       {{0, &E::timeout, std::nullopt}, {1, &E::device, "boot"}}},
      {"30 entries", many_entries(29), 1, 30, true, {{29, &E::identifier, "{w28}"}}},
      {"31 entries are rejected", many_entries(30), 0, 0, false, {}},
      {"odd spacing", kOddSpacing, 1, 2, true,
       {{0, &E::identifier, "{mgr}"},
        {0, &E::device, "partition=C:"},
        {0, &E::timeout, "5"},
        {1, &E::title, "Windows Boot Loader"},
        {1, &E::identifier, "{w7}"},
        {1, &E::osdevice, "partition=D:"},
        {1, &E::path, "\\Windows\\system32\\winload.exe"},
        {1, &E::description, ""}}},
      {"no listing (the tool fails)", "", 1, 0, false, {}},
  };
  for (const ListingCase& c : cases) {
    SCOPED_TRACE(c.name);
    // An empty listing stands for a store path inside a directory that does not exist.
    const std::string path = c.listing.empty() ? home_.file("missing/BCD") : put_store('C', c.listing);
    CParseBcdFile runner;
    std::unique_ptr<BCD_STORE> store;
    ASSERT_EQ(parse_bcd_store(&runner, &store, path.c_str()), c.result);
    if (c.result == 0) {
      EXPECT_EQ(store, nullptr);
      continue;
    }
    ASSERT_NE(store, nullptr);
    EXPECT_EQ(store->count, c.count);
    EXPECT_EQ(store->store_path, path);
    // From these cases, a store is usable only with at least two entries and a timeout line in
    // entry 0. The 30-entry and odd-spacing stores pass; one entry, or a missing timeout, fails.
    EXPECT_EQ(bcd_store_usable(*store), c.usable);
    for (const FieldCheck& f : c.fields) {
      ASSERT_LT(f.entry, store->count);
      // Dereferences the store's entry, then applies the member pointer to read the checked field.
      EXPECT_EQ((*store->entries[size_t(f.entry)]).*f.field, f.value) << "entry " << f.entry;
    }
  }
}

TEST_F(BootRepairTest, DeviceValues) {
  struct Case {
    const char* value;
    bool boot;
    char letter;
  };
  // "boot" matches in any case but only exactly, so a trailing blank fails. A letter is read only
  // from the exact form partition=X: and comes back uppercased ('d' gives 'D'). Any longer or
  // non-drive device gives 0.
  const Case cases[] = {{"boot", true, 0},           {"BOOT", true, 0},          {"boot ", false, 0},
                        {"partition=C:", false, 'C'}, {"Partition=d:", false, 'D'}, {"partition=C:\\", false, 0},
                        {"partition=\\Device\\HarddiskVolume1", false, 0}, {"ramdisk=[boot]\\x.wim", false, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(bcd_is_boot_device(std::string(c.value)), c.boot);
    EXPECT_EQ(bcd_partition_letter(std::string(c.value)), c.letter);
  }
  EXPECT_FALSE(bcd_is_boot_device(std::nullopt));
  // The suffix comparison ignores case, and "ntldr.bak" does not count as ending in "ntldr".
  EXPECT_TRUE(bcd_path_ends_with(std::string("\\WINDOWS\\System32\\WinLoad.EXE"), "winload.exe"));
  EXPECT_FALSE(bcd_path_ends_with(std::string("ntldr.bak"), "ntldr"));
}

// Without a bcdedit in the program directory or on PATH nothing is listed or set.
TEST_F(BootRepairTest, NoToolSkipsEveryStep) {
  fs::remove(home_.file("bcdedit"));
  // With the copied tool removed and PATH limited to the empty program directory, no bcdedit can
  // be found anywhere.
  test::ScopedEnv path("PATH", home_.path().c_str());
  put_store('C', manager("partition=C:") + winload("{w7}", "partition=C:", "partition=C:"));
  put('C', "Windows/system32/winload.exe");
  _DISK_INFOMATION disk;
  BACKUP_PARTITION_INFO* c = add_part(&disk, 2048, 'C', true);
  uint64_t start = 0;
  // Recording reports 0 and leaves start untouched. The two repairs that follow run without the
  // tool, and the empty log shows neither issued a command.
  EXPECT_EQ(record_boot_entries(&disk, &start), 0);
  repair_partition_bcd(c);
  repair_disk_bcd_scan(&disk);
  EXPECT_TRUE(set_commands().empty());
}

// ---- Recording at backup time ----

TEST_F(BootRepairTest, RecordsWhichPartitionHoldsEachEntry) {
  _DISK_INFOMATION disk;
  // Entries are numbered by their position in the listing, with 0 being the manager. Each
  // partition keeps at most three (entry, system start) slots, in listing order.
  disk.path = "/dev/test0";
  BACKUP_PARTITION_INFO* c = add_part(&disk, 2048, 'C', true);
  // The lowercase letter still resolves to volume D, as the expectations for d show.
  BACKUP_PARTITION_INFO* d = add_part(&disk, 200000, 'd');
  BACKUP_PARTITION_INFO* e = add_part(&disk, 400000, 'E', false, true);
  // Stale entries of an earlier recording go.
  disk::set_rec_u32(*e, pl::kBootEntries, 1);
  disk::set_rec_u32(*e, pl::kBootEntryNumbers, 7);
  put_store('C', manager("partition=C:") +
                     legacy("{xp}", "partition=C:") +                        // 1: C, system on C
                     winload("{w7}", "partition=D:", "partition=D:") +       // 2: D, system on D
                     winload("{w7c}", "partition=D:", "partition=C:") +      // 3: D, system on C
                     winload("{cur}", "boot", "boot") +                      // 4: C (the boot partition)
                     winload("{gone}", "partition=Q:", "partition=C:") +     // 5: no such letter: skipped
                     winload("{odd}", "partition=C:", "ramdisk=[C:]\\x") +   // 6: unknown system: skipped
                     winload("{w7e}", "partition=E:", "partition=E:") +      // 7: logical E
                     winload("{d3}", "partition=D:", "partition=D:") +       // 8: D's third slot
                     winload("{d4}", "partition=D:", "partition=D:"));       // 9: a fourth one: dropped
  // D and E are mapped, but Q never is, so entry 5 finds no partition and is skipped.
  volume('D');
  volume('E');
  uint64_t start = 0;
  // Returns 1 and sets start to 2048, the start of the active partition that holds the store.
  ASSERT_EQ(record_boot_entries(&disk, &start), 1);
  EXPECT_EQ(start, 2048u);
  // Entry 4's device "boot" is credited to C, the store's partition. The legacy entry 1 has no
  // osdevice, so its system start is 0.
  EXPECT_EQ(recorded(*c), (Recorded{1, {{1, 0}, {4, 0}, {0, 0}}}));
  // Entry 3 lives on D with its system on C, so its slot stores C's start of 2048. Entry 9 would
  // be D's fourth slot and is dropped.
  EXPECT_EQ(recorded(*d), (Recorded{1, {{2, 0}, {3, 2048}, {8, 0}}}));
  EXPECT_EQ(recorded(*e), (Recorded{1, {{7, 0}, {0, 0}, {0, 0}}}));
  // Recording only reads the store; it sends no set command.
  EXPECT_TRUE(set_commands().empty());

  // With a usable store on the active partition, the disk is marked boot_kind 2 with that
  // partition's start.
  record_disk_boot_fields(&disk);
  EXPECT_EQ(disk.boot_kind, 2u);
  EXPECT_EQ(disk.boot_part_start, 2048u);
}

TEST_F(BootRepairTest, RecordingNeedsAUsableStoreOnTheActivePartition) {
  struct Case {
    const char* name;
    std::string listing;  // on C:, the active partition; empty: no store
    bool c_active;
  };
  const Case cases[] = {
      {"no store", "", true},
      {"no timeout in entry 0", manager("partition=C:", false) + winload("{w7}", "partition=C:", "partition=C:"), true},
      {"boot manager on another disk", manager("partition=Z:") + winload("{w7}", "partition=C:", "partition=C:"), true},
      {"no active partition", manager("partition=C:") + winload("{w7}", "partition=C:", "partition=C:"), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // volume() maps C, then remove_all deletes its directory, so the store from the previous case
    // is gone before this case writes its own.
    fs::remove_all(volume('C'));
    if (!c.listing.empty()) put_store('C', c.listing);
    _DISK_INFOMATION disk;
    BACKUP_PARTITION_INFO* part = add_part(&disk, 2048, 'C', c.c_active);
    // The preset values show that every failing case overwrites them: boot_kind falls back to 1,
    // the start to 0, and the partition's flag to 0.
    disk.boot_kind = 2;
    disk.boot_part_start = 99;
    record_disk_boot_fields(&disk);
    EXPECT_EQ(disk.boot_kind, 1u);
    EXPECT_EQ(disk.boot_part_start, 0u);
    EXPECT_EQ(recorded(*part).flag, 0u);
  }
}

// ---- Repairs after a restore ----

TEST_F(BootRepairTest, PartitionRepairSetsManagerAndLoadersOfTheDestination) {
  // The store was copied onto D but still names C. The active destination partition D is the one
  // the repair points things at.
  const std::string store = put_store('D', manager("partition=C:") +
                                               winload("{w7}", "partition=C:", "partition=C:") +
                                               legacy("{xp}", "partition=C:") +
                                               winload("{cur}", "boot", "partition=C:"));
  put('D', "WINDOWS/System32/winload.exe");  // names differ in case only
  _DISK_INFOMATION disk;
  BACKUP_PARTITION_INFO* d = add_part(&disk, 2048, 'd', true);
  repair_partition_bcd(d);
  // No "\ntldr" on D: the legacy entry stays; "boot" is never replaced.
  const std::string set = "/store " + store + " /set ";
  // Commands follow entry order, with device before osdevice. Every partition=C: value becomes
  // partition=D:, while {cur}'s device "boot" is kept.
  EXPECT_EQ(set_commands(), (std::vector<std::string>{
                                set + "{9dea862c-5cdd-4e70-acc1-f32b344d4795} device partition=D:",
                                set + "{w7} device partition=D:",
                                set + "{w7} osdevice partition=D:",
                                set + "{cur} osdevice partition=D:",
                            }));
}

TEST_F(BootRepairTest, PartitionRepairNeedsLetterStoreAndLoader) {
  const std::string listing = manager("partition=C:") + winload("{w7}", "partition=C:", "partition=C:");
  _DISK_INFOMATION disk;
  BACKUP_PARTITION_INFO* none = add_part(&disk, 2048, 0, true);
  // A partition with no letter is skipped before any store is read.
  repair_partition_bcd(none);  // no letter
  put_store('F', listing);
  BACKUP_PARTITION_INFO* f = add_part(&disk, 300000, 'F');
  // F has a store but no winload.exe or ntldr file, so nothing is changed.
  repair_partition_bcd(f);  // a store but no loader
  EXPECT_TRUE(set_commands().empty());
}

TEST_F(BootRepairTest, NeedsRepairTable) {
  const std::string listing = manager("partition=C:") + winload("{w7}", "partition=C:", "partition=C:");
  put_store('S', listing);  // store and winload
  put('S', "Windows/system32/winload.exe");
  put('N', "ntldr");  // a loader without a store
  put_store('B', listing);  // a store without a loader
  put('L', "ntldr");
  put_store('L', listing);

  _DISK_INFOMATION image;  // the backed-up disk, its store recorded on the partition at 2048
  image.boot_kind = 2;
  image.boot_part_start = 2048;
  // Only the start of an image partition matters here: 2048 equals image.boot_part_start, while
  // 300000 does not.
  BACKUP_PARTITION_INFO* recorded_here = add_part(&image, 2048, 0);
  BACKUP_PARTITION_INFO* elsewhere = add_part(&image, 300000, 0);
  BACKUP_PARTITION_INFO* logical_src = add_part(&image, 500000, 0, false, true);

  _DISK_INFOMATION dest;
  struct Case {
    const char* name;
    BACKUP_PARTITION_INFO* image_part;
    BACKUP_PARTITION_INFO* dest_part;
    int expected;
  };
  // Each add_part call in this table adds a fresh partition to dest, so cases do not share a
  // destination partition.
  const Case cases[] = {
      {"store and winload", elsewhere, add_part(&dest, 2048, 'S'), 1},
      {"loader without store, not recorded here", elsewhere, add_part(&dest, 2048, 'N'), 0},
      {"loader without store, recorded here", recorded_here, add_part(&dest, 2048, 'N'), 1},
      {"store without loader", recorded_here, add_part(&dest, 2048, 'B'), 0},
      {"logical destination", elsewhere, add_part(&dest, 2048, 'L', false, true), 0},
      {"logical source", logical_src, add_part(&dest, 2048, 'L'), 0},
      {"no letter", recorded_here, add_part(&dest, 2048, 0), 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // From this table, a store plus winload always needs repair. An ntldr without a store needs it
    // only when the source was the recorded boot partition. A store without a loader, a logical
    // source or destination, or a missing letter never does.
    EXPECT_EQ(bcd_needs_repair(c.image_part, c.dest_part), c.expected);
  }
}

// A whole-disk restore onto a new layout: every partition moved, the letters planned anew.
TEST_F(BootRepairTest, RecordedRepairFollowsTheRecordedPartitions) {
  _DISK_INFOMATION image;
  BACKUP_PARTITION_INFO* src_boot = add_part(&image, 63, 0, true);
  BACKUP_PARTITION_INFO* src_sys = add_part(&image, 200000, 0);
  BACKUP_PARTITION_INFO* src_data = add_part(&image, 400000, 0);

  _DISK_INFOMATION restore;
  // 63 is the start in the image of src_boot. The repair finds the restored partition whose source
  // starts there, which is boot (now C), and uses its store.
  restore.boot_kind = 2;
  restore.boot_part_start = 63;
  BACKUP_PARTITION_INFO* boot = add_part(&restore, 2048, 'C', true);
  BACKUP_PARTITION_INFO* sys = add_part(&restore, 300000, 'D');
  BACKUP_PARTITION_INFO* data = add_part(&restore, 600000, 'E');
  boot->source = src_boot;
  sys->source = src_sys;
  data->source = src_data;
  // As recorded at backup: entry 1 on the boot partition with its system at 200000, entry 2 on
  // the system partition itself, entry 3 on the data partition with a system nobody restored,
  // entry 9 beyond the store.
  auto slot = [](BACKUP_PARTITION_INFO* p, int i, uint32_t entry, uint64_t start) {
    disk::set_rec_u32(*p, pl::kBootEntries, 1);
    disk::set_rec_u32(*p, pl::kBootEntryNumbers + 4 * size_t(i), entry);
    disk::set_rec_u64(*p, pl::kBootSystemStarts + 8 * size_t(i), start);
  };
  // 200000 is the image start of src_sys, whose restored copy is D, so entry 1's osdevice becomes
  // partition=D:.
  slot(boot, 0, 1, 200000);
  slot(sys, 0, 2, 0);
  // No restored partition came from 123456, so entry 3 is skipped entirely, its device included.
  // Entry 9 exceeds the three loaders in the store and is also ignored.
  slot(data, 0, 3, 123456);
  slot(data, 1, 9, 0);
  const std::string store = put_store('C', manager("partition=C:") +
                                               winload("{one}", "partition=C:", "partition=D:") +
                                               winload("{two}", "partition=D:", "partition=D:") +
                                               winload("{three}", "partition=E:", "partition=E:"));
  repair_disk_bcd_recorded(&restore);
  const std::string set = "/store " + store + " /set ";
  // The manager points to the boot partition, and each kept entry's device points to the partition
  // whose slot names it. Entry 2 has a system start of 0, so its osdevice is its own partition, D.
  EXPECT_EQ(set_commands(), (std::vector<std::string>{
                                set + "{9dea862c-5cdd-4e70-acc1-f32b344d4795} device partition=C:",
                                set + "{one} device partition=C:",
                                set + "{one} osdevice partition=D:",
                                set + "{two} device partition=D:",
                                set + "{two} osdevice partition=D:",
                            }));
}

TEST_F(BootRepairTest, RecordedRepairWithoutTheBootPartitionDoesNothing) {
  _DISK_INFOMATION image;
  BACKUP_PARTITION_INFO* src = add_part(&image, 63, 0, true);
  _DISK_INFOMATION restore;
  restore.boot_kind = 2;
  restore.boot_part_start = 2048;  // no restored partition came from there
  // The only restored partition came from image start 63, not 2048, so no boot partition is found
  // and no store is opened.
  add_part(&restore, 2048, 'C', true)->source = src;
  put_store('C', manager("partition=C:") + winload("{w7}", "partition=C:", "partition=C:"));
  repair_disk_bcd_recorded(&restore);
  EXPECT_TRUE(set_commands().empty());
}

// Two "ntldr" entries and two partitions holding "\ntldr": the first entry gets the first
// partition, the second the second; a third, whose device is "boot", is left as it is.
TEST_F(BootRepairTest, ScanRepairGivesLoadersToPartitionsInOrder) {
  _DISK_INFOMATION restore;
  BACKUP_PARTITION_INFO* c = add_part(&restore, 2048, 'C', true);
  add_part(&restore, 200000, 'D');
  add_part(&restore, 300000, 'E');
  add_part(&restore, 400000, 'F', false, true);  // logical: never chosen
  add_part(&restore, 500000, 'G');
  // The manager and every loader name a letter that does not exist, so the scan has to place them
  // by searching the partitions for loader files.
  const std::string store = put_store('C', manager("partition=Z:") +
                                               legacy("{xp1}", "partition=Z:") +
                                               legacy("{xp2}", "partition=Z:") +
                                               winload("{w7}", "partition=Z:", "partition=Z:") +
                                               legacy("{xp3}", "boot") +
                                               entry_text("Windows Memory Tester", {{"identifier", "{mem}"},
                                                                                    {"device", "partition=Z:"},
                                                                                    {"path", "\\boot\\memtest.exe"}}));
  put('D', "ntldr");
  // The file-name match ignores case, so NTLDR on E counts.
  put('E', "NTLDR");
  put('F', "ntldr");
  // F holds both loaders but is logical, so the scan never picks it.
  put('F', "Windows/system32/winload.exe");
  put('G', "Windows/system32/winload.exe");
  repair_disk_bcd_scan(&restore);
  const std::string set = "/store " + store + " /set ";
  // Legacy entries take the ntldr partitions in disk order, D then E. {xp3} keeps "boot", and the
  // memory tester is left alone. The winload entry takes G for both device and osdevice, and the
  // manager is pointed at C, where the store is.
  EXPECT_EQ(set_commands(), (std::vector<std::string>{
                                set + "{9dea862c-5cdd-4e70-acc1-f32b344d4795} device partition=C:",
                                set + "{xp1} device partition=D:",
                                set + "{xp2} device partition=E:",
                                set + "{w7} device partition=G:",
                                set + "{w7} osdevice partition=G:",
                            }));
  // Only partitions given an entry are flagged kBootEntriesTaken, here D (parts[1]) and G
  // (parts[4]). C, which only holds the store, stays 0.
  EXPECT_EQ(recorded(*c).flag, 0u);
  EXPECT_EQ(recorded(*restore.parts[1]).flag, kBootEntriesTaken);
  EXPECT_EQ(recorded(*restore.parts[4]).flag, kBootEntriesTaken);
}

}  // namespace
}  // namespace tav::engine
