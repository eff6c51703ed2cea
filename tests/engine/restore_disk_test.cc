// Restore layouts: which layout tav_construct_restore_disk chooses, where the keep, match and
// proportional layouts put each partition (the extended one spanning its logical partitions, the
// geometry fallback, the GPT's backup table left free), and the refusals that name both sizes.
// The source disks are plain objects whose file systems report a fixed minimum size.
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "disk/disk_list.h"
#include "disk/fs_registry.h"
#include "disk/part_record.h"
#include "disk/part_table.h"
#include "engine/restore_disk.h"

namespace tav::engine {
namespace {

namespace pl = img::part_layout;

constexpr uint64_t kCyl = 16065;

// A file system whose minimum is kept in the partition's private data (sectors).
int64_t fixed_min_bytes(BACKUP_PARTITION_INFO* part) {
  return int64_t(reinterpret_cast<uintptr_t>(part->part_data)) * int64_t(kSectorSize);
}
FILE_SYSTEM_TYPE fixed_min_fs() {
  FILE_SYSTEM_TYPE fs = *disk::unknown_file_system();
  fs.type_code = disk::FS_EXT;
  fs.min_size_bytes = fixed_min_bytes;
  return fs;
}
const FILE_SYSTEM_TYPE kFixedMin = fixed_min_fs();

struct SourcePart {
  int32_t number;
  uint64_t start, count;
  uint32_t flags;     // kPartFlagLogical / kPartFlagExtended
  uint64_t min;       // minimum sectors of its file system; 0: unknown file system
};

std::unique_ptr<_DISK_INFOMATION> source_disk(const std::vector<SourcePart>& parts, uint64_t total,
                                              disk::TableKind kind = disk::TableKind::kMbr) {
  auto d = std::make_unique<_DISK_INFOMATION>();
  d->heads = 255;
  d->sectors_per_track = 63;
  d->sectors_per_cylinder = kCyl;
  d->total_sectors = total;
  d->disk_type = disk::DEVICE_IMAGE;
  d->whole_disk = 1;
  d->table_kind = kind;
  for (const SourcePart& s : parts) {
    auto p = std::make_unique<BACKUP_PARTITION_INFO>();
    disk::init_part_record(*p);
    p->disk = d.get();
    disk::set_part_extent(*p, s.start, s.count);
    disk::set_rec_u8(*p, pl::kPartType, (s.flags & disk::kPartFlagExtended) ? 0x0F : 0x83);
    disk::set_rec_u32(*p, pl::kPartNumber, uint32_t(s.number));
    disk::set_rec_u32(*p, pl::kPartFlags, s.flags);
    disk::set_rec_u32(*p, disk::part_private::kTableKind, uint32_t(kind));
    p->ops_fs = s.min != 0 ? &kFixedMin : disk::unknown_file_system();
    p->part_data = reinterpret_cast<void*>(uintptr_t(s.min));
    p->is_image = 1;
    d->parts.push_back(std::move(p));
  }
  return d;
}

std::unique_ptr<_DISK_INFOMATION> dest_disk(uint64_t total, uint32_t heads = 255, uint32_t spt = 63) {
  auto d = std::make_unique<_DISK_INFOMATION>();
  d->heads = heads;
  d->sectors_per_track = spt;
  d->sectors_per_cylinder = heads * spt;
  d->total_sectors = total;
  d->path = "/dev/null-test-disk";
  return d;
}

struct Placed {
  int32_t number;
  uint64_t start, count;
};

std::vector<Placed> placed(const _DISK_INFOMATION& layout) {
  std::vector<Placed> out;
  for (const auto& p : layout.parts) out.push_back({disk::part_number(*p), p->first_sector, p->sector_count});
  return out;
}

void expect_places(const _DISK_INFOMATION& layout, const std::vector<Placed>& want) {
  const std::vector<Placed> got = placed(layout);
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE(want[i].number);
    EXPECT_EQ(got[i].number, want[i].number);
    EXPECT_EQ(got[i].start, want[i].start);
    EXPECT_EQ(got[i].count, want[i].count);
  }
}

// Primary 1 (unknown file system), extended 2 with logical 5 and 6, primary 3 after free space.
const std::vector<SourcePart> kMbrParts = {
    {1, 2048, 20000, 0, 0},
    {2, 22048, 60000, disk::kPartFlagExtended, 0},
    {5, 24096, 20000, disk::kPartFlagLogical, 4000},
    {6, 46144, 30000, disk::kPartFlagLogical, 10000},
    {3, 182048, 18000, 0, 2000},
};
constexpr uint64_t kSourceEnd = 200048;

TEST(RestoreLayout, ChosenLayoutPlacesEveryPartition) {
  struct Case {
    const char* name;
    uint64_t dest_sectors;
    uint32_t heads;
    engine::RestoreLayout wanted;
    engine::RestoreLayout chosen;
    std::vector<Placed> want;
  };
  const std::vector<Placed> keep = {{1, 2048, 20000}, {2, 22048, 60000}, {5, 24096, 20000}, {6, 46144, 30000},
                                    {3, 182048, 18000}};
  // Match: 1 -> 2 cylinders after a track; 5 and 6 a track into theirs; 3 on a cylinder.
  const std::vector<Placed> match = {{1, 63, 2 * kCyl - 63},
                                     {2, 2 * kCyl, 4 * kCyl},
                                     {5, 2 * kCyl + 63, 2 * kCyl - 63},
                                     {6, 4 * kCyl + 63, 2 * kCyl - 63},
                                     {3, 6 * kCyl, 2 * kCyl}};
  const Case cases[] = {
      {"keep fits", kSourceEnd, 255, RestoreLayout::kAuto, RestoreLayout::kKeep, keep},
      {"keep on a larger disk", 400000, 255, RestoreLayout::kAuto, RestoreLayout::kKeep, keep},
      {"other geometry: match", 400000, 16, RestoreLayout::kAuto, RestoreLayout::kMatch, {}},
      {"smaller: match fits", 8 * kCyl, 255, RestoreLayout::kAuto, RestoreLayout::kMatch, match},
      {"match asked for", 400000, 255, RestoreLayout::kMatch, RestoreLayout::kMatch, match},
      // Proportional on 7 cylinders: minimums 2 (unknown: its size), 1, 1, 1 cylinders; slack
      // only for 5 (20000 - 16065), 6 (30000 - 16065) and 3 (18000 - 16065), 2 cylinders to share.
      {"smaller: proportional", 7 * kCyl, 255, RestoreLayout::kAuto, RestoreLayout::kProportional,
       {{1, 63, 2 * kCyl - 63},
        {2, 2 * kCyl, 3 * kCyl},
        {5, 2 * kCyl + 63, kCyl - 63},
        {6, 3 * kCyl + 63, 2 * kCyl - 63},
        {3, 5 * kCyl, kCyl}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto src = source_disk(kMbrParts, kSourceEnd);
    auto dest = dest_disk(c.dest_sectors, c.heads);
    std::unique_ptr<_DISK_INFOMATION> layout;
    RestoreLayout chosen = RestoreLayout::kAuto;
    const Status st = construct_restore_disk(dest.get(), src.get(), c.wanted, &layout, &chosen);
    ASSERT_TRUE(st) << st.message();
    EXPECT_EQ(chosen, c.chosen);
    EXPECT_EQ(layout->disk_type, disk::DEVICE_RESTORE);
    EXPECT_EQ(layout->made_from, dest.get());
    EXPECT_EQ(layout->ext_start, layout->parts[1]->first_sector);
    if (!c.want.empty()) expect_places(*layout, c.want);
    // Every copy links its source; the extended partition has none.
    for (const auto& p : layout->parts) {
      EXPECT_EQ(p->source == nullptr, disk::part_is_extended(*p));
      EXPECT_EQ(p->disk, layout.get());
    }
  }
}

TEST(RestoreLayout, DestinationWithoutGeometryIsLaidOutWith255HeadsOf63Sectors) {
  auto src = source_disk(kMbrParts, kSourceEnd);
  src->heads = 16;  // keep needs the same geometry: this one is laid out anew
  auto dest = dest_disk(400000, 0, 0);
  std::unique_ptr<_DISK_INFOMATION> layout;
  RestoreLayout chosen = RestoreLayout::kAuto;
  ASSERT_TRUE(construct_restore_disk(dest.get(), src.get(), RestoreLayout::kAuto, &layout, &chosen));
  EXPECT_EQ(chosen, RestoreLayout::kMatch);
  EXPECT_EQ(layout->heads, 255u);
  EXPECT_EQ(layout->sectors_per_track, 63u);
  EXPECT_EQ(layout->parts[0]->first_sector, 63u);
  EXPECT_EQ(layout->parts.back()->first_sector, 6 * kCyl);
}

// On a GPT the backup table takes the disk's last 33 sectors: a match layout that would reach
// into them gives way to the proportional one, which leaves them free.
TEST(RestoreLayout, GptBackupTableIsNotGivenToPartitions) {
  auto src = source_disk(kMbrParts, kSourceEnd, disk::TableKind::kGpt);
  auto dest = dest_disk(8 * kCyl + 10);
  std::unique_ptr<_DISK_INFOMATION> layout;
  RestoreLayout chosen = RestoreLayout::kAuto;
  ASSERT_TRUE(construct_restore_disk(dest.get(), src.get(), RestoreLayout::kAuto, &layout, &chosen));
  EXPECT_EQ(chosen, RestoreLayout::kProportional);
  const BACKUP_PARTITION_INFO& last = *layout->parts.back();
  EXPECT_LE(last.first_sector + last.sector_count, dest->total_sectors - 33);
  EXPECT_FALSE(construct_restore_disk(dest.get(), src.get(), RestoreLayout::kMatch, &layout, nullptr));
}

TEST(RestoreLayout, PlansThatCannotWorkNameBothSizes) {
  struct Case {
    const char* name;
    RestoreLayout wanted;
    uint64_t dest_sectors;
    disk::TableKind kind;
    const char* needed;
  };
  const Case cases[] = {
      {"keep past the end", RestoreLayout::kKeep, kSourceEnd - 1, disk::TableKind::kMbr, "200048 sectors"},
      {"keep over the GPT backup", RestoreLayout::kKeep, kSourceEnd + 20, disk::TableKind::kGpt, "200081 sectors"},
      {"match", RestoreLayout::kMatch, 8 * kCyl - 1, disk::TableKind::kMbr, "128520 sectors"},
      {"proportional below the minimums", RestoreLayout::kProportional, 5 * kCyl - 1, disk::TableKind::kMbr,
       "80325 sectors"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto src = source_disk(kMbrParts, kSourceEnd, c.kind);
    auto dest = dest_disk(c.dest_sectors);
    std::unique_ptr<_DISK_INFOMATION> layout;
    const Status st = construct_restore_disk(dest.get(), src.get(), c.wanted, &layout, nullptr);
    ASSERT_FALSE(st);
    EXPECT_NE(st.message().find(c.needed), std::string::npos) << st.message();
    EXPECT_NE(st.message().find(std::to_string(c.dest_sectors) + " sectors"), std::string::npos) << st.message();
    EXPECT_EQ(layout, nullptr);
  }
  // The exported form gives null, and an image disk never gets a layout.
  auto src = source_disk(kMbrParts, kSourceEnd);
  auto small = dest_disk(1000);
  EXPECT_EQ(tav_construct_restore_disk(small.get(), src.get()), nullptr);
  auto image = dest_disk(400000);
  image->disk_type = disk::DEVICE_IMAGE;
  EXPECT_EQ(tav_construct_restore_disk(image.get(), src.get()), nullptr);
}

// A partition without a known file system is copied sector by sector: its grown place in a
// match layout is brought back to the source's size.
TEST(RestoreLayout, UnknownPartitionShrinksToItsSourceSize) {
  auto src = source_disk(kMbrParts, kSourceEnd);
  auto dest = dest_disk(400000);
  std::unique_ptr<_DISK_INFOMATION> layout;
  ASSERT_TRUE(construct_restore_disk(dest.get(), src.get(), RestoreLayout::kMatch, &layout, nullptr));
  BACKUP_PARTITION_INFO* first = layout->parts[0].get();
  ASSERT_EQ(first->sector_count, 2 * kCyl - 63);
  ASSERT_GE(tav_shrink_whole_disk_unknow_partition_for_restore(first), 0);
  EXPECT_EQ(first->sector_count, 20000u);
  EXPECT_EQ(first->last_sector, 63u + 20000 - 1);
  EXPECT_EQ(disk::rec_u64(*first, pl::kSectorCount), 20000u);
  EXPECT_EQ(first->first_sector, 63u);
  EXPECT_LT(tav_shrink_whole_disk_unknow_partition_for_restore(layout->parts[1].get()), 0)
      << "the extended partition has no source";
}

}  // namespace
}  // namespace tav::engine
