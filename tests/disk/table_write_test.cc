// Table writes of restore: whole MBR and GPT layouts written to a blank image and read back by
// sfdisk (and sgdisk) and by us, new GUIDs for a clone, refused layouts that leave the disk untouched, a stale GPT cleared, and the single-entry
// operations (clear and write back, boot code, active flag, shrink) on sfdisk-made images.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <functional>

#include "disk/disk_channel.h"
#include "disk/gpt_table.h"
#include "disk/mbr_table.h"
#include "disk/part_table.h"
#include "tests/disk/part_table_test_support.h"

namespace tav::disk {
namespace {

using test::SfdiskTable;
using test::TempDir;

// Size of every blank image: 131072 sectors of 512 bytes. The GPT cases follow from it: the backup
// header at 131071, its entry array at 131072 - 33 = 131039, and the last usable sector at 131038.
constexpr uint32_t kLayoutSectors = 131072;  // 64 MiB

// Returns the raw status from std::system. Callers only compare it with 0, which is what the shell
// gives when the command or pipeline exits successfully.
int shell(const std::string& command) { return std::system(command.c_str()); }

class TableWriteTest : public ::testing::Test {
 protected:
  // Each test needs the fixture images built by the fixture script and a writable temporary
  // directory. When the fixture directory comes back empty, the test is skipped rather than
  // failed.
  void SetUp() override {
    fixtures_ = test::partitioned_fixture_dir();
    if (fixtures_.empty()) GTEST_SKIP() << "sfdisk or mkfs.fat is missing, or the fixture script failed";
    ASSERT_TRUE(work_.ok());
    // Starts the buffer as an empty string, so message() shows only text reported after this
    // point.
    message_[0] = 0;
    error_flag_ = 1;  // keep reports out of message boxes; the text still lands in message_
    libtavdisk_set_thread_gui(nullptr, message_, &error_flag_);
    // Assigned again after the call, so the tests run with the flag at 1 whatever the registration
    // stored through the pointer.
    error_flag_ = 1;
  }
  // Unregisters the buffer and flag, so the thread keeps no pointers into a fixture that is about
  // to be destroyed.
  void TearDown() override { libtavdisk_set_thread_gui(nullptr, nullptr, nullptr); }

  // Tests work on a copy in the temporary directory and the fixture file stays unchanged. The
  // byte-for-byte test depends on this when it reads the original sector from the fixture.
  std::string copy_of(const std::string& name) {
    const std::string to = work_.file(name);
    EXPECT_TRUE(test::copy_sparse(fixtures_ + "/" + name, to));
    return to;
  }

  // A blank image whose sector 0 holds boot code and disk signature 0xAABBCCDD but no table.
  std::string blank_image() {
    const std::string path = work_.file("blank.img");
    EXPECT_TRUE(tav::sysutil_test::make_file(path, ""));
    // Extends the empty file to 64 MiB without writing data. Every sector outside the patched boot
    // code reads as zero, and so holds no table.
    EXPECT_EQ(::truncate(path.c_str(), off_t(kLayoutSectors) * kSectorSize), 0);
    std::vector<uint8_t> code(mbr::kBootCodeBytes);
    // The pattern depends on the byte's position. A shifted or overwritten byte therefore fails
    // the 440-byte boot-code checks later on.
    for (size_t i = 0; i < code.size(); ++i) code[i] = uint8_t(i * 7 + 1);
    put_le32(&code[mbr::kDiskSignatureOffset], 0xAABBCCDD);
    EXPECT_TRUE(test::patch_file(path, 0, code));
    return path;
  }

  // Reads the image with the project's own reader. A false status adds a non-fatal failure with
  // the reader's message, and the disk object is returned either way.
  std::unique_ptr<_DISK_INFOMATION> read_ok(const std::string& path) {
    Status st;
    auto disk = test::read_disk(path, &st);
    EXPECT_TRUE(st) << st.message();
    return disk;
  }

  // Copies the library's NUL-terminated report text, so callers can search it with
  // std::string::find.
  std::string message() const { return message_; }

  std::string fixtures_;
  TempDir work_;
  char message_[kMessageBufferBytes];
  int32_t error_flag_ = 1;
};

// A planned layout over `dest`, as the restore wizard builds one.
struct Layout {
  // Builds a restore-type disk that mirrors the destination's geometry, path and operations.
  // made_from links back to the destination, which is how write_layout finds the device to open.
  explicit Layout(_DISK_INFOMATION* dest) {
    disk.disk_type = DEVICE_RESTORE;
    disk.made_from = dest;
    disk.path = dest->path;
    disk.heads = dest->heads;
    disk.sectors_per_track = dest->sectors_per_track;
    disk.sectors_per_cylinder = dest->sectors_per_cylinder;
    disk.total_sectors = dest->total_sectors;
    disk.ops = dest->ops;
  }
  // Adds a file partition, then stamps its number, flags and boot byte into the record. Passing
  // 0x80 as boot marks the entry active, which sfdisk then reports as bootable.
  BACKUP_PARTITION_INFO* add(uint64_t start, uint64_t count, uint8_t type, int32_t number, uint32_t flags = 0,
                             uint8_t boot = 0) {
    BACKUP_PARTITION_INFO* p = test::add_file_partition(&disk, start, count, type);
    set_rec_u32(*p, pl::kPartNumber, uint32_t(number));
    set_rec_u32(*p, pl::kPartFlags, flags);
    set_rec_u8(*p, pl::kBootFlag, boot);
    return p;
  }
  _DISK_INFOMATION disk;
};

// Marks a layout partition as one of a GPT disk: entry `index`, a type GUID, a GUID of its own,
// attributes and a name derived from the index.
void gpt_part(BACKUP_PARTITION_INFO* p, uint32_t index) {
  // Records that the partition lives in entry `index` of a GPT, counted from 0.
  set_rec_u32(*p, pp::kTableKind, uint32_t(TableKind::kGpt));
  set_rec_u32(*p, pp::kTableIndex, index);
  // The type GUID alternates with the parity of the index: odd indexes get the first GUID and even
  // ones the second.
  const auto type = gpt::guid_from_text(index % 2 ? "0FC63DAF-8483-4772-8E79-3D69D8477DE4"
                                                  : "EBD0A0A2-B9E5-4433-87C0-68B6B72699C7");
  std::copy(type.begin(), type.end(), &p->record[pp::kGptTypeGuid]);
  // Each index gets distinct unique-GUID bytes. For example, index 1 gives 0x50..0x5F and index 5
  // gives 0x90..0x9F, which stays within a byte up to index 11.
  for (size_t i = 0; i < 16; ++i) p->record[pp::kGptUniqueGuid + i] = uint8_t(0x40 + index * 16 + i);
  // Bit 60 plus the index, so each entry's attributes differ. Index 5 gives 0x1000000000000005.
  set_rec_u64(*p, pp::kGptAttributes, (uint64_t{1} << 60) | index);
  // A 72-byte name containing accented characters, so the read-back compares a name that is more
  // than plain ASCII.
  set_rec_text(*p, pp::kGptName, 72, "Daten \u00e9t\u00e9 " + std::to_string(index));
}

// Writes `layout` to its destination, opened for writing as the restore worker does.
int write_layout(Layout& layout) {
  _DISK_INFOMATION* dest = layout.disk.made_from;
  // Returns -2 when the destination cannot be opened. This keeps it apart from the -1 that the
  // refused-layout cases expect from tav_table_write itself.
  if (dest->ops->open(dest, kOpenWrite) < 0) return -2;
  const int rc = tav_table_write(&layout.disk);
  // Closes the destination whatever the write returned.
  dest->ops->close(dest);
  return rc;
}

TEST_F(TableWriteTest, LayoutReadsBackThroughSfdiskAndOurReader) {
  const std::string image = blank_image();
  auto dest = test::file_disk(image);
  Layout layout(dest.get());
  // Every partition one track (63 sectors) after the previous one, as the match layout places them.
  layout.add(63, 16002, 0x83, 1, 0, 0x80);
  layout.add(16065, 16065, 0x07, 2);
  // The extended partition spans 32130..96389. The logicals 5, 6 and 7 sit inside it at 32193,
  // 48258 and 64323, and partition 7 ends exactly at 96390.
  layout.add(32130, 64260, 0x0F, 3, kPartFlagExtended);
  layout.add(32193, 16002, 0x83, 5, kPartFlagLogical);
  layout.add(48258, 16002, 0x82, 6, kPartFlagLogical);
  layout.add(64323, 32067, 0x0C, 7, kPartFlagLogical);
  layout.add(96390, 20000, 0x83, 4);
  ASSERT_GE(write_layout(layout), 0) << message();

  SfdiskTable sf;
  ASSERT_TRUE(test::sfdisk_dump(image, &sf));
  EXPECT_EQ(sf.label, "dos");
  EXPECT_EQ(sf.label_id, "0xaabbccdd");  // the disk signature of sector 0 is kept
  ASSERT_EQ(sf.parts.size(), 7u);
  for (const auto& want : layout.disk.parts) {
    const int32_t number = part_number(*want);
    SCOPED_TRACE(number);
    // Entries are matched by number because the layout was built with partition 4 last, after the
    // logicals.
    auto got = std::find_if(sf.parts.begin(), sf.parts.end(), [&](const test::SfdiskPart& p) { return p.number == number; });
    ASSERT_NE(got, sf.parts.end());
    EXPECT_EQ(got->start, want->first_sector);
    EXPECT_EQ(got->size, want->sector_count);
    // sfdisk prints the type as hex text, so it is parsed with base 16 before the comparison.
    EXPECT_EQ(std::stoul(got->type, nullptr, 16), part_type(*want));
    EXPECT_EQ(got->bootable, part_is_bootable(*want));
  }

  auto disk = read_ok(image);
  ASSERT_EQ(disk->parts.size(), 7u);
  // The start of partition 3, the extended one.
  EXPECT_EQ(disk->ext_start, 32130u);
  EXPECT_EQ(disk->disk_signature, 0xAABBCCDDu);
  // Table order: 1, 2, 3 with its logicals 5, 6, 7, then 4. Each EBR one track before its
  // logical partition; the first one at the start of the extended partition.
  const int32_t order[] = {1, 2, 3, 5, 6, 7, 4};
  for (size_t i = 0; i < 7; ++i) EXPECT_EQ(part_number(*disk->parts[i]), order[i]);
  for (const auto& p : disk->parts) {
    if (part_is_logical(*p)) {
      // For partition 5 this is 32130, the extended partition's own start. For 7 it is 64260, the
      // EBR whose link entry is then checked to be all zero.
      EXPECT_EQ(rec_u64(*p, pp::kTableSector), p->first_sector - 63);
    }
  }
  // The last EBR ends the chain; the boot code before the table is untouched.
  EXPECT_EQ(test::read_at(image, 64260 * 512 + 462, 16), std::vector<uint8_t>(16, 0));
  const std::vector<uint8_t> sector0 = test::read_at(image, 0, 512);
  for (size_t i = 0; i < 440; ++i) ASSERT_EQ(sector0[i], uint8_t(i * 7 + 1)) << i;
}

TEST(MbrChsTest, ChsFieldsFollowTheGeometry) {
  // chs holds the three MBR bytes: head, then sector with cylinder bits 8-9 in its top two bits,
  // then the cylinder's low byte.
  struct Case {
    uint64_t sector;
    uint32_t heads, sectors_per_track;
    std::array<uint8_t, 3> chs;
  };
  const Case cases[] = {
      {0, 255, 63, {0, 1, 0}},
      {63, 255, 63, {1, 1, 0}},
      {16065, 255, 63, {0, 1, 1}},                      // cylinder 1
      {300 * 16065 + 2 * 63 + 5, 255, 63, {2, 0x46, 0x2C}},  // cylinder 300: bits 8-9 in the sector byte
      {1023 * 16065 + 16064, 255, 63, {254, 0xFF, 0xFF}},    // last CHS-addressable sector
      {1024 * 16065, 255, 63, {0xFE, 0xFF, 0xFF}},           // beyond cylinder 1023
      {2 * 32 + 3, 16, 32, {2, 4, 0}},
      {63, 0, 0, {1, 1, 0}},  // no geometry: 255 heads, 63 sectors
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sector);
    // Worked case: 300*16065 + 2*63 + 5 gives cylinder 300 (0x12C), head 2 and sector 5 + 1 = 6.
    // The bytes are 2, 0x40|6 = 0x46 and 0x2C. Any sector past cylinder 1023 gets the fixed 0xFE,
    // 0xFF, 0xFF.
    EXPECT_EQ(mbr::chs_for_sector(c.sector, {c.heads, c.sectors_per_track}), c.chs);
  }
}

// Each case writes to a fresh blank image. It must return -1, report text containing the given
// fragment, and leave the file's digest unchanged.
TEST_F(TableWriteTest, RefusedLayoutsLeaveTheDiskUntouched) {
  struct Case {
    const char* name;
    std::function<void(Layout&)> build;
    const char* message;
  };
  const Case cases[] = {
      {"five primary entries",
       [](Layout& l) {
         for (int i = 0; i < 5; ++i) l.add(2048 + uint64_t(i) * 4096, 4096, 0x83, i + 1);
       },
       "primary entries"},
      {"overlapping partitions",
       [](Layout& l) {
         l.add(2048, 8192, 0x83, 1);
         // Partition 1 covers 2048..10239, so a start of 8192 falls inside it.
         l.add(8192, 8192, 0x83, 2);
       },
       "overlaps"},
      {"partition beyond the disk", [](Layout& l) { l.add(2048, kLayoutSectors, 0x83, 1); }, "does not fit the disk"},
      {"partition at sector 0", [](Layout& l) { l.add(0, 2048, 0x83, 1); }, "sector 0"},
      {"logical partition outside the extended one",
       [](Layout& l) {
         l.add(2048, 8192, 0x0F, 1, kPartFlagExtended);
         // The extended partition ends at 10239, while logical 5 runs to 16383.
         l.add(8192, 8192, 0x83, 5, kPartFlagLogical);
       },
       "inside the extended partition"},
      {"logical partitions without an extended one", [](Layout& l) { l.add(2048, 8192, 0x83, 5, kPartFlagLogical); },
       "no extended partition"},
      {"logical partitions with no room for a boot record",
       [](Layout& l) {
         l.add(2048, 20480, 0x0F, 1, kPartFlagExtended);
         // Logical 5 starts one track into the extended partition, leaving 2048 for its EBR.
         // Logical 6 starts at 2111 + 4096 = 6207, with no free sector before it.
         l.add(2111, 4096, 0x83, 5, kPartFlagLogical);
         l.add(6207, 4096, 0x83, 6, kPartFlagLogical);  // right after partition 5
       },
       "no room"},
      {"GPT partition over the backup table",
       [](Layout& l) { gpt_part(l.add(2048, kLayoutSectors - 2048 - 20, 0x07, 1), 0); }, "usable area"},
      {"GPT partition over the primary entry array",
       [](Layout& l) { gpt_part(l.add(20, 8192, 0x07, 1), 0); }, "usable area"},
      {"GPT partitions in one entry",
       [](Layout& l) {
         gpt_part(l.add(2048, 4096, 0x07, 1), 3);
         gpt_part(l.add(8192, 4096, 0x07, 2), 3);
       },
       "two partitions in entry 4"},
      {"GPT partition without a type GUID",
       [](Layout& l) {
         BACKUP_PARTITION_INFO* p = l.add(2048, 4096, 0x07, 1);
         // Only the table kind is set, so the record keeps whatever type GUID bytes
         // add_file_partition left.
         set_rec_u32(*p, pp::kTableKind, uint32_t(TableKind::kGpt));
       },
       "no GPT partition type"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string image = blank_image();
    const uint64_t before = test::file_digest(image);
    auto dest = test::file_disk(image);
    Layout layout(dest.get());
    c.build(layout);
    // Cleared for each case, so the search only sees this case's report.
    message_[0] = 0;
    EXPECT_EQ(write_layout(layout), -1);
    EXPECT_NE(message().find(c.message), std::string::npos) << message();
    EXPECT_EQ(test::file_digest(image), before);
  }
}

// A GPT layout reads back through sfdisk and our reader with every entry's slot, type, GUID,
// attributes and name; the backup lies at the disk's end; an old MBR's boot code stays.
TEST_F(TableWriteTest, GptLayoutKeepsEntriesAndReadsBack) {
  const std::string image = blank_image();
  auto dest = test::file_disk(image);
  Layout layout(dest.get());
  gpt_part(layout.add(2048, 20480, 0x07, 1), 0);
  gpt_part(layout.add(22528, 40960, 0x83, 2), 1);
  // Index 5 makes entry 6, leaving indexes 2..4 empty. 63488 + 67551 = 131039, so the last sector
  // is 131038, the last usable one.
  gpt_part(layout.add(63488, 67551, 0x07, 6), 5);  // entry 6 after an empty slot; ends at the last usable sector
  ASSERT_GE(write_layout(layout), 0) << message();

  EXPECT_EQ(shell("sfdisk --verify '" + image + "' >/dev/null 2>&1"), 0);
  // sgdisk is optional: its check runs only when the command is installed.
  if (shell("command -v sgdisk >/dev/null") == 0) {
    EXPECT_EQ(shell("sgdisk -v '" + image + "' 2>&1 | grep -q 'No problems found'"), 0);
  }
  // The backup header sits in the last sector and names the primary.
  const std::vector<uint8_t> backup = test::read_at(image, (kLayoutSectors - 1) * 512, 512);
  EXPECT_EQ(std::memcmp(backup.data(), "EFI PART", 8), 0);
  // In the backup header, offset 32 holds the other header's location, which is sector 1. Offset
  // 72 holds the start of the backup entry array, 32 sectors before the last sector.
  EXPECT_EQ(get_le64(&backup[32]), 1u);
  EXPECT_EQ(get_le64(&backup[72]), kLayoutSectors - 33);
  const std::vector<uint8_t> sector0 = test::read_at(image, 0, 512);
  for (size_t i = 0; i < 440; ++i) ASSERT_EQ(sector0[i], uint8_t(i * 7 + 1)) << i;
  // The type byte of the first MBR entry is the protective 0xEE that goes in front of a GPT.
  EXPECT_EQ(sector0[446 + 4], 0xEE);

  auto disk = read_ok(image);
  ASSERT_EQ(disk->table_kind, TableKind::kGpt);
  ASSERT_EQ(disk->parts.size(), 3u);
  // Compared in slot order: the reader's third part is the layout's index-5 entry.
  for (size_t i = 0; i < 3; ++i) {
    const BACKUP_PARTITION_INFO& want = *layout.disk.parts[i];
    const BACKUP_PARTITION_INFO& got = *disk->parts[i];
    SCOPED_TRACE(i);
    EXPECT_EQ(got.first_sector, want.first_sector);
    EXPECT_EQ(got.sector_count, want.sector_count);
    EXPECT_EQ(part_number(got), part_number(want));
    for (size_t off : {pp::kGptTypeGuid, pp::kGptUniqueGuid}) {
      EXPECT_TRUE(std::equal(&got.record[off], &got.record[off] + 16, &want.record[off])) << off;
    }
    EXPECT_EQ(rec_u64(got, pp::kGptAttributes), rec_u64(want, pp::kGptAttributes));
    EXPECT_EQ(rec_text(got, pp::kGptName, 72), rec_text(want, pp::kGptName, 72));
  }
}

// Partitions whose sources are live (a clone) get new unique GUIDs, different from each other,
// written back into the layout's records; so does the disk.
TEST_F(TableWriteTest, GptCloneLayoutGetsNewGuids) {
  const std::string image = blank_image();
  auto dest = test::file_disk(image);
  Layout layout(dest.get());
  BACKUP_PARTITION_INFO live;  // a partition of a disk of this machine
  std::vector<std::array<uint8_t, 16>> old_guids;
  for (uint32_t i = 0; i < 2; ++i) {
    BACKUP_PARTITION_INFO* p = layout.add(2048 + i * 8192, 8192, 0x07, int32_t(i + 1));
    gpt_part(p, i);
    // Pointing the source at a partition object marks this layout entry as coming from a live
    // partition.
    p->source = &live;
    old_guids.emplace_back();
    std::copy(&p->record[pp::kGptUniqueGuid], &p->record[pp::kGptUniqueGuid] + 16, old_guids.back().begin());
  }
  ASSERT_GE(write_layout(layout), 0) << message();
  auto disk = read_ok(image);
  ASSERT_EQ(disk->parts.size(), 2u);
  std::array<uint8_t, 16> got[2];
  for (size_t i = 0; i < 2; ++i) {
    std::copy(&disk->parts[i]->record[pp::kGptUniqueGuid], &disk->parts[i]->record[pp::kGptUniqueGuid] + 16,
              got[i].begin());
    EXPECT_NE(got[i], old_guids[i]);
    // The new GUID must also be copied back into the layout's own record, not only written to the
    // disk.
    EXPECT_TRUE(std::equal(got[i].begin(), got[i].end(), &layout.disk.parts[i]->record[pp::kGptUniqueGuid]));
    // The version nibble is the top of the third GUID field, stored little-endian, so it is found
    // in byte 7.
    EXPECT_EQ(got[i][7] >> 4, 4) << "not a version 4 GUID";
  }
  EXPECT_NE(got[0], got[1]);
}

TEST_F(TableWriteTest, MbrLayoutOverAGptClearsBothGptHeaders) {
  const std::string image = copy_of("gpt.img");
  auto dest = test::file_disk(image);
  const uint64_t last = dest->total_sectors - 1;
  Layout layout(dest.get());
  layout.add(2048, 8192, 0xEF, 1);
  layout.add(10240, 69632, 0x0C, 2);
  ASSERT_GE(write_layout(layout), 0) << message();

  // Sector 1 holds the primary GPT header and the last sector holds the backup. Neither may still
  // start with the signature.
  for (uint64_t sector : {uint64_t(1), last}) {
    EXPECT_NE(std::memcmp(test::read_at(image, sector * 512, 8).data(), "EFI PART", 8), 0) << sector;
  }
  SfdiskTable sf;
  ASSERT_TRUE(test::sfdisk_dump(image, &sf));
  EXPECT_EQ(sf.label, "dos");
  auto disk = read_ok(image);
  EXPECT_EQ(disk->table_kind, TableKind::kMbr);
  EXPECT_EQ(disk->parts.size(), 2u);
}

// Returns nullptr when no partition has that number.
BACKUP_PARTITION_INFO* by_number(_DISK_INFOMATION& disk, int32_t number) {
  for (const auto& p : disk.parts) {
    if (part_number(*p) == number) return p.get();
  }
  return nullptr;
}

TEST_F(TableWriteTest, ClearedEntryWrittenBackRestoresTheDiskByteForByte) {
  struct Case {
    const char* image;
    int32_t number;
    bool table_changes;
  };
  const Case cases[] = {
      {"mbr.img", 2, true},   // primary
      {"mbr.img", 6, true},   // logical: entry 1 of its EBR, the chain stays
      {"mbr.img", 3, true},   // the extended partition itself
      {"gpt.img", 2, false},  // GPT: nothing is cleared, sector 0 is handed back
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.image) + " partition " + std::to_string(c.number));
    const std::string image = copy_of(c.image);
    const uint64_t before = test::file_digest(image);
    auto disk = read_ok(image);
    BACKUP_PARTITION_INFO* part = by_number(*disk, c.number);
    ASSERT_NE(part, nullptr);
    const uint64_t start = part->first_sector;
    const size_t count_before = disk->parts.size();

    uint8_t saved[512];
    // Starts at a value no case expects, so the GPT case proves that the call stored 0.
    uint64_t sector = 99;
    ASSERT_EQ(disk->ops->open(disk.get(), kOpenWrite), 0);
    ASSERT_GE(tav_clear_part_entry(part, saved, &sector), 0) << message();
    disk->ops->close(disk.get());
    // The returned sector must equal the untouched fixture's copy of the sector that was changed.
    EXPECT_EQ(std::vector<uint8_t>(saved, saved + 512), test::read_at(fixtures_ + "/" + c.image, sector * 512, 512));

    auto after = read_ok(image);
    if (c.table_changes) {
      EXPECT_LT(after->parts.size(), count_before);
      for (const auto& p : after->parts) EXPECT_NE(p->first_sector, start);
      // Writing the saved sector back must restore the file exactly. The digest check below then
      // proves that no other sector was touched.
      ASSERT_TRUE(test::patch_file(image, sector * 512, std::vector<uint8_t>(saved, saved + 512)));
    } else {
      EXPECT_EQ(sector, 0u);
    }
    EXPECT_EQ(test::file_digest(image), before);
  }
}

TEST_F(TableWriteTest, EntryOperationsRefuseAStaleObject) {
  const std::string image = copy_of("mbr.img");
  const uint64_t before = test::file_digest(image);
  auto disk = read_ok(image);
  BACKUP_PARTITION_INFO* part = by_number(*disk, 2);
  // Shifts the in-memory start by one sector. The record no longer agrees with the table on disk,
  // and every entry operation below must notice this.
  set_part_extent(*part, part->first_sector + 1, part->sector_count);  // the table no longer says so
  BACKUP_PARTITION_INFO smaller = *part;
  set_part_extent(smaller, part->first_sector, 100);
  uint8_t saved[512];
  uint64_t sector = 0;
  EXPECT_EQ(tav_clear_part_entry(part, saved, &sector), -1);
  EXPECT_NE(message().find("no longer matches"), std::string::npos) << message();
  EXPECT_EQ(tav_restore_set_partition_bootable(part), -1);
  EXPECT_EQ(tav_shrink_unknow_partition_for_restore(part, &smaller), -1);
  EXPECT_EQ(test::file_digest(image), before);
}

// Saved boot sectors of an image disk: a recognisable pattern, with a table of its own that must
// not reach the destination.
std::vector<uint8_t> saved_boot_sectors(uint32_t sectors, bool from_gpt) {
  std::vector<uint8_t> saved(size_t(sectors) * kSectorSize);
  // This pattern differs from the blank image's i*7+1, so bytes from `saved` can be told apart
  // from the destination's own.
  for (size_t i = 0; i < saved.size(); ++i) saved[i] = uint8_t(i * 13 + 5);
  // Type byte of entry 0 in the saved sector 0. It is protective 0xEE when the source was a GPT
  // disk.
  saved[446 + 4] = from_gpt ? mbr::kTypeGptProtective : 0x83;
  saved[510] = 0x55;
  saved[511] = 0xAA;
  return saved;
}

TEST_F(TableWriteTest, RestoredBootCodeKeepsTheDestinationTable) {
  struct Case {
    const char* name;
    const char* image;
    uint32_t sectors;
    bool from_gpt;
    uint32_t expect_written;  // sectors of `saved` that must land; 0: refused
  };
  const Case cases[] = {
      {"MBR source, sectors fit before the first partition", "mbr.img", 16, false, 16},
      {"MBR source, sectors reach into the first partition", "mbr63.img", 100, false, 1},
      {"GPT source: only the boot code", "mbr.img", 16, true, 1},
      {"GPT destination", "gpt.img", 16, false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string image = copy_of(c.image);
    const std::vector<uint8_t> original = test::read_at(image, 0, 128 * 512);
    auto disk = read_ok(image);
    const std::vector<uint8_t> saved = saved_boot_sectors(c.sectors, c.from_gpt);
    // Given the destination's first partition along with the saved sectors and their count.
    const int rc = tav_restore_mbr(disk->parts[0].get(), saved.data(), c.sectors);
    const std::vector<uint8_t> now = test::read_at(image, 0, 128 * 512);
    if (c.expect_written == 0) {
      EXPECT_EQ(rc, -1);
      EXPECT_EQ(now, original);
      continue;
    }
    ASSERT_GE(rc, 0) << message();
    // Bytes 0..445 come from saved. Bytes 446..511, the destination's table and signature, stay as
    // they were.
    EXPECT_TRUE(std::equal(now.begin(), now.begin() + 446, saved.begin()));
    EXPECT_TRUE(std::equal(now.begin() + 446, now.begin() + 512, original.begin() + 446));  // table kept
    const size_t written_end = size_t(c.expect_written) * 512;
    // Sectors 1 up to expect_written come from saved, and everything after them within the first
    // 128 sectors is unchanged. When expect_written is 1, the first range is empty.
    EXPECT_TRUE(std::equal(now.begin() + 512, now.begin() + written_end, saved.begin() + 512));
    EXPECT_TRUE(std::equal(now.begin() + written_end, now.end(), original.begin() + written_end));
  }
}

TEST_F(TableWriteTest, ActiveFlagMovesToTheChosenPrimary) {
  const std::string image = copy_of("mbr.img");
  auto disk = read_ok(image);
  ASSERT_GE(tav_restore_set_partition_bootable(by_number(*disk, 4)), 0) << message();
  SfdiskTable sf;
  ASSERT_TRUE(test::sfdisk_dump(image, &sf));
  // After the call, sfdisk reports only partition 4 as bootable.
  for (const auto& p : sf.parts) EXPECT_EQ(p.bootable, p.number == 4) << p.number;
  // The in-memory records change along with the disk: 1 loses the flag and 4 gains it.
  EXPECT_FALSE(part_is_bootable(*by_number(*disk, 1)));
  EXPECT_TRUE(part_is_bootable(*by_number(*disk, 4)));

  const uint64_t before = test::file_digest(image);
  EXPECT_EQ(tav_restore_set_partition_bootable(by_number(*disk, 5)), -1);  // logical
  EXPECT_EQ(tav_restore_set_partition_bootable(by_number(*disk, 3)), -1);  // extended
  // The GPT refusal uses its own copy. The digest check afterwards covers only mbr.img.
  auto gpt = read_ok(copy_of("gpt.img"));
  EXPECT_EQ(tav_restore_set_partition_bootable(gpt->parts[0].get()), -1);
  EXPECT_NE(message().find("GPT"), std::string::npos) << message();
  EXPECT_EQ(test::file_digest(image), before);
}

TEST_F(TableWriteTest, UnknownPartitionEntryShrinksToTheImageSize) {
  const std::string image = copy_of("mbr.img");
  auto disk = read_ok(image);
  struct Case {
    int32_t number;
    uint64_t image_sectors;
  };
  // Primary 2 shrinks to 4096 sectors and logical 6 to 2048. Only the source's sector count
  // matters, and the destination keeps its start.
  for (const Case& c : {Case{2, 4096}, Case{6, 2048}}) {
    SCOPED_TRACE(c.number);
    BACKUP_PARTITION_INFO* dest = by_number(*disk, c.number);
    BACKUP_PARTITION_INFO source;
    set_part_extent(source, 0, c.image_sectors);
    ASSERT_GE(tav_shrink_unknow_partition_for_restore(dest, &source), 0) << message();
    EXPECT_EQ(dest->sector_count, c.image_sectors);
    EXPECT_EQ(dest->last_sector, dest->first_sector + c.image_sectors - 1);
    // The table-record copy of the count must match the new extent as well.
    EXPECT_EQ(rec_u64(*dest, pl::kSectorCount), c.image_sectors);
  }
  SfdiskTable sf;
  ASSERT_TRUE(test::sfdisk_dump(image, &sf));
  for (const auto& p : sf.parts) {
    if (p.number == 2 || p.number == 6) {
      EXPECT_EQ(p.size, p.number == 2 ? 4096u : 2048u);
    }
  }

  const uint64_t before = test::file_digest(image);
  BACKUP_PARTITION_INFO larger;
  // A source of 1048576 sectors, larger than partition 1, is refused.
  set_part_extent(larger, 0, 1u << 20);
  EXPECT_EQ(tav_shrink_unknow_partition_for_restore(by_number(*disk, 1), &larger), -1);
  auto gpt = read_ok(copy_of("gpt.img"));
  BACKUP_PARTITION_INFO small;
  set_part_extent(small, 0, 16);
  // A GPT entry is refused even though the source is smaller.
  EXPECT_EQ(tav_shrink_unknow_partition_for_restore(gpt->parts[0].get(), &small), -1);
  EXPECT_EQ(test::file_digest(image), before);
}

}  // namespace
}  // namespace tav::disk
