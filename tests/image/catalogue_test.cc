// Catalogue loading: which volume files of a directory become snapshots, in which order, which
// are refused, and the image disks and partitions built from their descriptor areas.
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <functional>

#include "core/byte_order.h"
#include "core/memory.h"
#include "disk/fs_registry.h"
#include "disk/part_record.h"
#include "format/ego_records.h"
#include "format/struct_sum.h"
#include "image/image_catalogue.h"
#include "image/image_reader.h"
#include "tests/fixtures/snapshot_builder.h"
#include "tests/image/catalogue_test_support.h"

namespace tav::test {
namespace {

using img::EGO_PART_RECORD;

class CatalogueTest : public ::testing::Test {
 protected:
  // Unloading here releases whatever the test's loads built, also when an ASSERT ends the test
  // body early, so the next test starts from a fresh STORAGE_DATA.
  void TearDown() override { libtavimg_unload_image(&storage_); }

  // Volume `v` of base name `base` in the test directory.
  std::string volume_path(uint32_t vol, const std::string& base = "imbackup") const {
    // For example, volume 14 of "imbackup" is "imbackup14.ego", and volume 4 of base "imbackup1"
    // gives the very same name; the unfinished-runs test relies on that collision.
    return dir_.file(base + std::to_string(vol) + ".ego");
  }
  // The base name only changes the file name the bytes go to; the contents come from the
  // CraftVolume alone.
  void put(const CraftVolume& v, const std::string& base = "imbackup") { write_file(volume_path(v.vol, base), build_volume(v)); }

  // A snapshot of volumes first..first+count-1 with one disk of two partitions.
  void put_snapshot(uint32_t first, uint32_t count, uint32_t create_time, uint32_t snap_seq = 0,
                    uint32_t signature = 1000) {
    // Every volume of the run repeats the same first_vol, total_vol, create time, sequence and
    // signature; only vol differs from file to file.
    for (uint32_t vol = first; vol < first + count; ++vol) {
      CraftVolume v;
      v.vol = vol;
      v.first_vol = first;
      v.total_vol = count;
      v.create_time = create_time;
      v.snap_seq = snap_seq;
      v.signature = signature;
      // Sequence 0 is written as a full backup and any other sequence as incremental, so
      // put_snapshot(1, 1, 2000, 1) yields an incremental snapshot.
      v.backup_type = snap_seq == 0 ? img::kBackupFull : img::kBackupIncremental;
      // Partitions lie at sector 2048 (4096 sectors) and sector 8192 (1024 sectors). Their
      // signatures are derived from the create time: 5000 gives 5001 and 5002, so each snapshot's
      // partitions can be told apart by signature.
      v.disks = {craft_disk({craft_part(2048, 4096, create_time + 1), craft_part(8192, 1024, create_time + 2)})};
      put(v);
    }
  }

  int load(bool first_only = false) {
    // dir_.file("") names the test directory itself. With first_only set, only volumes that are
    // first volumes of their run start a snapshot, as the later-volume test shows.
    return libtavimg_load_image2(&storage_, dir_.file("").c_str(), "imbackup", first_only ? 1 : 0);
  }

  TempDir dir_;
  // A default-constructed storage per test; load and open fill it, and TearDown empties it.
  STORAGE_DATA storage_;
};

TEST_F(CatalogueTest, LoadsSnapshotsOrderedByCreationTimeAndIgnoresOtherNames) {
  // The snapshot of volumes 0-1 is newer (9000) than that of volumes 2-3 (7000), so creation order
  // is the reverse of volume order.
  put_snapshot(0, 2, /*create_time=*/9000, /*snap_seq=*/1);
  put_snapshot(2, 2, /*create_time=*/7000, /*snap_seq=*/0);
  // Names that are not the base name, digits and ".ego" are passed over, however valid the
  // file; so is a directory with a volume's name.
  const std::vector<uint8_t> valid = read_file(volume_path(2));
  for (const char* other : {"imbackupX.ego", "imbackup2a.ego", "imbackup2.ego.bak", "xmbackup4.ego"}) {
    write_file(dir_.file(other), valid);
  }
  // A directory carrying a volume file's name must neither load nor make the load fail.
  ASSERT_EQ(0, ::mkdir(dir_.file("imbackup9.ego").c_str(), 0700));

  ASSERT_EQ(0, load());
  ASSERT_EQ(2u, storage_.snaps.size());
  EXPECT_EQ(7000, storage_.snaps[0]->create_time);
  EXPECT_EQ(2u, storage_.snaps[0]->first_vol);
  EXPECT_EQ(9000, storage_.snaps[1]->create_time);
  EXPECT_EQ(0u, storage_.snaps[1]->first_vol);
  for (const auto& s : storage_.snaps) {
    EXPECT_EQ(1u, s->from_first_vol);
    EXPECT_EQ(s->first_vol, s->meta_vol);
    EXPECT_EQ(&storage_, s->pstorage);
  }
  // Volumes are taken in number order, so the snapshot of volume 0 was loaded first.
  EXPECT_LT(storage_.snaps[1]->load_order, storage_.snaps[0]->load_order);
  // 1000 is put_snapshot's default signature. 4 = the two volumes of each of the two snapshots.
  EXPECT_EQ(1000u, storage_.signature);
  EXPECT_EQ(4u, storage_.total_vol);
  // 1 is the sequence of the 9000 snapshot, the highest one loaded.
  EXPECT_EQ(1, libtavimg_get_max_inner_snap_seq(&storage_));
  int max = -1, min = -1;
  // The range covers volumes 0 to 3 only; the decoy files and the directory named as volume 9 do
  // not widen it.
  ASSERT_EQ(0, libtavimg_get_imagefile_range(&storage_, &max, &min));
  EXPECT_EQ(0, min);
  EXPECT_EQ(3, max);
  EXPECT_NE(storage_.codec, nullptr);  // the reader's buffers come with a load

  // Loading again replaces the catalogue instead of adding to it.
  ASSERT_EQ(0, load());
  // Two, not four, so a second load does not append to the first one's snapshots.
  EXPECT_EQ(2u, storage_.snaps.size());
}

// What a killed backup leaves is no damage: its first volume without a volume count, the later
// volumes of that run, and a file cut off before its header are passed over without a report
// and named in `unfinished`; a like volume of another base name whose file name reads as ours is
// not.
TEST_F(CatalogueTest, UnfinishedRunsArePassedOverAndNamed) {
  // A complete one-volume full snapshot at volume 0, the only one expected to load.
  put_snapshot(0, 1, 5000);
  for (uint32_t vol : {1u, 2u}) {
    CraftVolume v;
    v.vol = vol;
    v.first_vol = 1;
    // total_vol 0 marks the first volume of a run that never got its count; volume 2 repeats
    // first_vol 1 as a later volume of that run.
    v.total_vol = 0;
    v.create_time = 6000;
    v.disks = {craft_disk({craft_part(2048, 4096, 7)})};
    put(v);
  }
  // 100 zero bytes: a file cut off before its header could be read.
  write_file(volume_path(3), std::vector<uint8_t>(100, 0));
  CraftVolume foreign;  // "imbackup14.ego": volume 4 of base name "imbackup1", unfinished too
  foreign.vol = 4;
  foreign.first_vol = 4;
  foreign.total_vol = 0;
  foreign.disks = {craft_disk({craft_part(2048, 4096, 8)})};
  // Written as "imbackup14.ego", which the "imbackup" loader also sees as volume 14. It is
  // expected to stay out of `unfinished`, since it belongs to another base name.
  put(foreign, "imbackup1");

  ASSERT_EQ(load(), 0);
  ASSERT_EQ(storage_.snaps.size(), 1u);
  EXPECT_EQ(storage_.snaps[0]->first_vol, 0u);
  // Listed in volume order 1, 2, 3. The foreign file is missing from the list, and so is volume 0,
  // which loaded.
  EXPECT_EQ(storage_.unfinished, (std::vector<std::string>{volume_path(1), volume_path(2), volume_path(3)}));
  EXPECT_FALSE(img::volume_unfinished(volume_path(0), "imbackup"));
  // The same file is judged unfinished only under the base name it was written for.
  EXPECT_FALSE(img::volume_unfinished(volume_path(4, "imbackup1"), "imbackup"));
  EXPECT_TRUE(img::volume_unfinished(volume_path(4, "imbackup1"), "imbackup1"));
}

TEST_F(CatalogueTest, EqualCreationTimesKeepVolumeOrder) {
  put_snapshot(0, 1, 5000, 0, 1000);
  put_snapshot(1, 1, 5000, 1, 1000);
  put_snapshot(2, 1, 5000, 2, 1000);
  ASSERT_EQ(0, load());
  ASSERT_EQ(3u, storage_.snaps.size());
  // All three share create time 5000, so ties come out in first-volume order 0, 1, 2.
  for (uint32_t i = 0; i < 3; ++i) EXPECT_EQ(i, storage_.snaps[i]->first_vol);
}

TEST_F(CatalogueTest, EmptyOrMissingStorageFails) {
  // The fresh directory holds no volume files. The load returns -1, the queries on the empty
  // storage return -1 as well, and so does a directory that does not exist.
  EXPECT_EQ(-1, load());
  EXPECT_TRUE(storage_.snaps.empty());
  EXPECT_EQ(-1, libtavimg_get_max_inner_snap_seq(&storage_));
  int max = 0, min = 0;
  EXPECT_EQ(-1, libtavimg_get_imagefile_range(&storage_, &max, &min));
  EXPECT_EQ(-1, libtavimg_load_image2(&storage_, dir_.file("missing/").c_str(), "imbackup", 0));
}

// Each case spoils volume 2 (a one-volume snapshot of its own) beside a good volume 0; only the
// good snapshot may load, and nothing may crash or allocate what the file cannot hold.
TEST_F(CatalogueTest, RefusesDamagedAndForeignVolumes) {
  struct Case {
    const char* name;
    // `change` edits the description before the bytes are built, and `spoil` edits the built
    // bytes. Either may be null.
    std::function<void(CraftVolume*)> change;                              // before building
    std::function<void(std::vector<uint8_t>*, const CraftLayout&)> spoil;  // after building
  };
  // Writes a 4- or 8-byte little-endian value into the first disk record and recomputes that
  // record's sum. Without the reseal the volume would be refused for its sum, not for the value
  // under test.
  const auto reseal_disk = [](std::vector<uint8_t>* b, const CraftLayout& l, size_t field, uint64_t value, int bytes) {
    uint8_t* rec = b->data() + l.disk_table_offset;
    if (bytes == 4) put_le32(rec + field, uint32_t(value)); else put_le64(rec + field, value);
    img::seal_struct_sum(std::span<uint8_t>(rec, img::kDiskRecordSize), img::disk_layout::kSum);
  };
  // The same for a header field, resealing the header sum over kHeaderSize bytes.
  const auto reseal_header = [](std::vector<uint8_t>* b, size_t field, uint64_t value, int bytes) {
    if (bytes == 4) put_le32(b->data() + field, uint32_t(value)); else put_le64(b->data() + field, value);
    img::seal_struct_sum(std::span<uint8_t>(b->data(), img::kHeaderSize), img::header_layout::kSum);
  };
  // The same for an 8-byte tailer field, resealing the tailer sum.
  const auto reseal_tailer = [](std::vector<uint8_t>* b, const CraftLayout& l, size_t field, uint64_t value) {
    put_le64(b->data() + l.tailer_offset + field, value);
    img::seal_struct_sum(std::span<uint8_t>(b->data() + l.tailer_offset, img::kTailerSize), img::tailer_layout::kSum);
  };
  namespace D = img::disk_layout;
  // Each entry makes the spoilt volume wrong in exactly one way. The sum cases flip one bit
  // without resealing; the others keep every sum valid.
  const std::vector<Case> cases = {
      {"interrupted first volume (total_vol 0)", [](CraftVolume* v) { v->total_vol = 0; }, nullptr},
      {"foreign storage signature", [](CraftVolume* v) { v->signature = 2000; }, nullptr},
      {"marked unloadable (reserved1)", [](CraftVolume* v) { v->reserved1 = 1; }, nullptr},
      {"header sum", nullptr, [](std::vector<uint8_t>* b, const CraftLayout&) { (*b)[40] ^= 1; }},
      {"tailer sum", nullptr, [](std::vector<uint8_t>* b, const CraftLayout& l) { (*b)[l.tailer_offset + 520] ^= 1; }},
      {"truncated volume", nullptr, [](std::vector<uint8_t>* b, const CraftLayout&) { b->resize(700); }},
      {"disk record sum", nullptr,
       [](std::vector<uint8_t>* b, const CraftLayout& l) { (*b)[l.disk_table_offset + 20] ^= 1; }},
      {"partition record sum", nullptr,
       [](std::vector<uint8_t>* b, const CraftLayout& l) { (*b)[l.part_offsets[1] + 30] ^= 1; }},
      {"4 Gi partition records", nullptr,
       [&](std::vector<uint8_t>* b, const CraftLayout& l) { reseal_disk(b, l, D::kNumParts, 0xFFFFFFFFu, 4); }},
      {"4 Gi boot sectors", nullptr,
       [&](std::vector<uint8_t>* b, const CraftLayout& l) { reseal_disk(b, l, D::kMbrSectors, 0xFFFFFFFFu, 4); }},
      {"partition records past the end", nullptr,
       [&](std::vector<uint8_t>* b, const CraftLayout& l) { reseal_disk(b, l, D::kPartsOffset, ~uint64_t{0} - 100, 8); }},
      {"disk table past the end", nullptr,
       [&](std::vector<uint8_t>* b, const CraftLayout&) {
         // Points the disk table 100 bytes before the end of the file.
         reseal_header(b, img::header_layout::kDiskTableOffset, b->size() - 100, 8);
       }},
      {"comment past the end", nullptr,
       [&](std::vector<uint8_t>* b, const CraftLayout&) {
         // An offset of 2^64-5 plus a length of 64 wraps to 59 in 64-bit arithmetic. So a check
         // that only adds offset and length sees a small end that lies inside the file.
         reseal_header(b, img::header_layout::kCommentOffset, ~uint64_t{0} - 4, 8);
         reseal_header(b, img::header_layout::kCommentLength, 64, 4);
       }},
      {"data area outside the file", nullptr,
       [&](std::vector<uint8_t>* b, const CraftLayout& l) {
         // Moves the data location 4096 bytes past the end of the file.
         reseal_tailer(b, l, img::tailer_layout::kLocationOffset, b->size() + 4096);
       }},
      // A partition lies inside its disk (64512 sectors here) and holds at least one sector.
      {"partition of 2^60 sectors", [](CraftVolume* v) { v->disks[0].parts[0].sector_count = uint64_t(1) << 60; },
       nullptr},
      {"partition ending one sector past the disk",
       [](CraftVolume* v) { v->disks[0].parts[1].sector_count = 64512 - 8192 + 1; }, nullptr},
      {"partition starting past the disk", [](CraftVolume* v) { v->disks[0].parts[1].start_sector = 70000; }, nullptr},
      {"partition whose end overflows",
       [](CraftVolume* v) {
         v->disks[0].parts[1].start_sector = uint64_t(1) << 63;
         // Start 2^63 plus count 2^63+10 is 2^64+10, which wraps to 10. So the partition's end
         // seems to lie before its start and well inside the disk.
         v->disks[0].parts[1].sector_count = (uint64_t(1) << 63) + 10;
       },
       nullptr},
      {"partition of 0 sectors", [](CraftVolume* v) { v->disks[0].parts[0].sector_count = 0; }, nullptr},
      {"extended partition past the disk",
       [](CraftVolume* v) {
         v->disks[0].record.ext_start = 8000;
         // The extended area starts at 8000 and spans 1048576 sectors, far past the disk's 64512.
         // Marking partition 1 logical places it inside that area.
         v->disks[0].record.ext_length = 1 << 20;
         v->disks[0].parts[1].part_flags = img::kPartFlagLogical;
       },
       nullptr},
      // Versions the reader does not know.
      {"major version 4", [](CraftVolume* v) { v->major = 4; v->minor = 0; }, nullptr},
      {"version 3.5", [](CraftVolume* v) { v->minor = 5; }, nullptr},
      {"major version 0", [](CraftVolume* v) { v->major = 0; v->minor = 9; }, nullptr},
  };
  // Each case rebuilds volume 0 and a fresh volume 2, removing the previous case's volume 2 first.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(volume_path(2));
    put_snapshot(0, 1, 5000);
    CraftVolume bad;
    bad.vol = 2;
    bad.first_vol = 2;
    bad.create_time = 6000;
    bad.snap_seq = 1;
    bad.comment = utf16_comment("spoilt");
    // Left unspoilt, this would be a one-volume incremental snapshot created at 6000 with a UTF-16
    // comment.
    bad.disks = {craft_disk({craft_part(2048, 4096, 6001), craft_part(8192, 1024, 6002)})};
    if (c.change) c.change(&bad);
    CraftLayout layout;
    std::vector<uint8_t> bytes = build_volume(bad, &layout);
    if (c.spoil) c.spoil(&bytes, layout);
    write_file(volume_path(2), bytes);

    // The load as a whole still succeeds; only the spoilt snapshot is dropped, leaving the one
    // created at 5000.
    ASSERT_EQ(0, load());
    ASSERT_EQ(1u, storage_.snaps.size());
    EXPECT_EQ(5000, storage_.snaps[0]->create_time);
  }
}

TEST_F(CatalogueTest, PartitionEndingAtTheDisksLastSectorLoads) {
  CraftVolume v;
  // 8192 + (64512 - 8192) = 64512 sectors, so the partition ends exactly at sector 64511, the
  // disk's last one. The refused case above adds one sector more.
  v.disks = {craft_disk({craft_part(2048, 4096, 5001), craft_part(8192, 64512 - 8192, 5002)})};
  put(v);
  ASSERT_EQ(0, load());
  ASSERT_EQ(1u, storage_.snaps.size());
  // `disks` is the head of the snapshot's linked list of disks.
  const _DISK_INFOMATION* disk = storage_.snaps[0]->disks;
  ASSERT_NE(disk, nullptr);
  ASSERT_EQ(2u, disk->parts.size());
  EXPECT_EQ(64511u, disk->parts[1]->last_sector);
}

TEST_F(CatalogueTest, RenamedVolumeCopyIsRefusedUnderItsNewName) {
  put_snapshot(0, 3, 5000);
  // The copy's header still says volume 2 while its name says volume 5.
  std::filesystem::copy_file(volume_path(2), volume_path(5));
  IMAGEFILE_INFO info;
  EXPECT_EQ(1, libtavimg_get_imagefile_info(volume_path(2).c_str(), &info, false));
  // The original reads as valid (1), while the copy under name 5 is refused (0) because its
  // header's volume number does not match its name.
  EXPECT_EQ(0, libtavimg_get_imagefile_info(volume_path(5).c_str(), &info, false));
  // The loader skips it; the copy under the new name is never opened as volume 5 either.
  ASSERT_EQ(0, load());
  ASSERT_EQ(1u, storage_.snaps.size());
  // Opening volume 5 on demand fails as well, since the only file with that name holds volume 2.
  EXPECT_EQ(-1, image_open_image_file(&storage_, 5));
}

TEST_F(CatalogueTest, SecondStorageWithTheSameBaseNameIsRefused) {
  put_snapshot(0, 1, 5000, 0, /*signature=*/1000);
  // Volume 0 loads first and fixes the storage signature at 1000. Volume 1's snapshot has
  // signature 2000, so it is refused even though it is older.
  put_snapshot(1, 1, 4000, 0, /*signature=*/2000);  // older, but loaded second
  ASSERT_EQ(0, load());
  ASSERT_EQ(1u, storage_.snaps.size());
  EXPECT_EQ(1000u, storage_.snaps[0]->signature);
  // The range loader refuses it as well.
  EXPECT_EQ(0, libtavimg_load_specified_range_snaps(&storage_, dir_.file("").c_str(), "imbackup", 1, 1));
  EXPECT_EQ(1u, storage_.snaps.size());
}

TEST_F(CatalogueTest, SnapshotFromLaterVolumeIsReplacedWhenItsFirstVolumeLoads) {
  put_snapshot(0, 1, 3000);
  put_snapshot(1, 3, 5000, 1);  // volumes 1-3
  // Volume 1's bytes are kept aside and the file removed, so only the later volumes 2 and 3 of
  // that run remain on disk.
  const std::vector<uint8_t> first = read_file(volume_path(1));
  std::filesystem::remove(volume_path(1));

  // Volumes 2 and 3 are not first volumes, so with first_only only volume 0's snapshot is built.
  ASSERT_EQ(0, load(/*first_only=*/true));
  ASSERT_EQ(1u, storage_.snaps.size());  // volumes 2 and 3 are not first volumes

  ASSERT_EQ(0, load());
  ASSERT_EQ(2u, storage_.snaps.size());
  const SNAP_DATA* partial = storage_.snaps[1].get();
  // A record built from later volumes only: from_first_vol 0, an unknown count (total_vol 0), and
  // first_vol taken from the headers.
  EXPECT_EQ(0u, partial->from_first_vol);
  EXPECT_EQ(2u, partial->meta_vol);  // the lowest volume present; volume 3 adds nothing
  EXPECT_EQ(0u, partial->total_vol);
  EXPECT_EQ(1u, partial->first_vol);
  // Kept to check that the replacing record keeps the position of the partial one.
  const uint32_t order = partial->load_order;
  // Only volume 0's snapshot counts towards the total; the partial record adds nothing.
  EXPECT_EQ(1u, storage_.total_vol);

  write_file(volume_path(1), first);
  // With volume 1 back, the range loader replaces the partial record instead of adding a third
  // snapshot.
  ASSERT_EQ(0, libtavimg_load_specified_range_snaps(&storage_, dir_.file("").c_str(), "imbackup", 0, 3));
  ASSERT_EQ(2u, storage_.snaps.size());
  const SNAP_DATA* whole = storage_.snaps[1].get();
  EXPECT_EQ(1u, whole->from_first_vol);
  EXPECT_EQ(1u, whole->meta_vol);
  EXPECT_EQ(3u, whole->total_vol);
  EXPECT_EQ(order, whole->load_order);
  // 1 volume of the first snapshot plus 3 of the second.
  EXPECT_EQ(4u, storage_.total_vol);
  // Its partitions point at the new record.
  EXPECT_EQ(whole, libtavimg_get_part_snap(whole->disks->parts[0].get()));
}

// The range loader takes the volume files that are there, not every number of the range: a range
// read from a forged or damaged record spanning two billion numbers loads at once, and a name that
// spells a number another way ("imbackup007.ego") is no volume file.
TEST_F(CatalogueTest, RangeLoaderTakesTheVolumesThereHoweverWideTheRange) {
  // 2,000,000,000 is below INT_MAX (2,147,483,647), so the int casts below keep its value.
  constexpr uint32_t kFar = 2000000000;
  put_snapshot(0, 1, 5000, 0);
  put_snapshot(3, 1, 6000, 1);
  put_snapshot(kFar, 1, 7000, 2);
  put_snapshot(7, 1, 8000, 3);
  // The file's contents are untouched; only the zero-padded name changes.
  std::filesystem::rename(volume_path(7), dir_.file("imbackup007.ego"));

  struct Case {
    int from, to;
    std::vector<uint32_t> volumes;  // meta_vol of the loaded snapshots, in creation order
  };
  // 0..kFar takes all three present volumes; 1..kFar-1 leaves only 3; 4..INT_MAX leaves only kFar;
  // 7..7 finds nothing, since volume 7 now exists only under the padded name.
  const Case cases[] = {
      {0, int(kFar), {0, 3, kFar}},
      {1, int(kFar) - 1, {3}},
      {4, INT_MAX, {kFar}},
      {7, 7, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.from) + ".." + std::to_string(c.to));
    // Unloaded before each case so that results do not accumulate across cases.
    libtavimg_unload_image(&storage_);
    const auto started = std::chrono::steady_clock::now();
    ASSERT_EQ(0, libtavimg_load_specified_range_snaps(&storage_, dir_.file("").c_str(), "imbackup", c.from, c.to));
    // The five-second bound is what shows that the loader did not step through every number of a
    // two-billion-wide range.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
    std::vector<uint32_t> loaded;
    for (const auto& s : storage_.snaps) loaded.push_back(s->meta_vol);
    EXPECT_EQ(c.volumes, loaded);
  }
  // What a mount of this storage asks the daemon for spans every number up to the far volume.
  ASSERT_EQ(0, load());
  int max = 0, min = -1;
  ASSERT_EQ(0, libtavimg_get_imagefile_range(&storage_, &max, &min));
  EXPECT_EQ(0, min);
  // A full load reaches the far volume, so the range runs from 0 to kFar.
  EXPECT_EQ(int(kFar), max);
}

TEST_F(CatalogueTest, ImageDisksAndPartitionsCarryTheDescriptorArea) {
  CraftVolume v;
  // Stored as UTF-16 and expected back as UTF-8, non-ASCII letters included.
  v.comment = utf16_comment("nightly \u00e9t\u00e9");
  EGO_PART_RECORD primary = craft_part(63, 1000, 777);
  primary.raw[disk::part_private::kFsTypeCode] = uint8_t(disk::FS_EXT);
  // The private bytes say the backup found an EXT file system on an MBR disk.
  primary.raw[disk::part_private::kTableKind] = uint8_t(disk::TableKind::kMbr);
  // Two logical partitions inside the extended area, of partition types 0x07 and 0x0B.
  EGO_PART_RECORD logical1 = craft_part(2100, 500, 778, img::kPartFlagLogical, 0x07);
  EGO_PART_RECORD logical2 = craft_part(2700, 300, 779, img::kPartFlagLogical, 0x0B);
  logical2.raw[disk::part_private::kFsTypeCode] = uint8_t(disk::FS_FAT16);  // a type says FAT32, the backup found FAT16
  EGO_PART_RECORD dependent = craft_part(4000, 100, 780);
  dependent.full = 0;
  dependent.parent_seq = 3;
  dependent.parent_time = 0x80000001u;  // widened with its sign
  CraftDisk d = craft_disk({primary, logical1, logical2}, /*boot_sectors=*/2);
  d.record.ext_start = 2000;
  d.record.ext_length = 1200;
  // 2000 + 1200 - 1 = 3199. The logical partitions 2100..2599 and 2700..2999 lie inside this
  // range.
  d.record.ext_end = 3199;
  d.record.whole_disk = 1;
  d.record.boot_kind = 2;
  d.record.boot_part_start = 63;
  // A second disk without boot sectors whose name is stored as the Latin-1 byte 0xE9, expected
  // back as UTF-8.
  CraftDisk no_boot = craft_disk({dependent}, /*boot_sectors=*/0);
  img::set_name_field(no_boot.record.disk_name, "caf\xe9");  // ANSI: Latin-1
  v.disks = {d, no_boot};
  put(v);

  ASSERT_EQ(0, load());
  ASSERT_EQ(1u, storage_.snaps.size());
  SNAP_DATA* snap = storage_.snaps[0].get();
  EXPECT_EQ("nightly \u00e9t\u00e9", snap->comment);
  // Returns a separately allocated copy, which the caller frees with libtavpub_xfree.
  char* comment = libtavimg_get_snap_comment(snap);
  ASSERT_NE(nullptr, comment);
  EXPECT_STREQ("nightly \u00e9t\u00e9", comment);
  libtavpub_xfree(comment);

  // Two disks are expected, in the order they were written, the list ending after the second.
  _DISK_INFOMATION* disk0 = libtavimg_get_image_disks_list(snap);
  ASSERT_NE(nullptr, disk0);
  ASSERT_NE(nullptr, disk0->next);
  EXPECT_EQ(nullptr, disk0->next->next);
  EXPECT_EQ(disk::DEVICE_IMAGE, disk0->disk_type);
  EXPECT_EQ("sda", disk0->name);
  EXPECT_EQ(64u, disk0->cylinders);
  // 64 cylinders of 1008 sectors make 64512, the disk size the other tests use.
  EXPECT_EQ(1008u, disk0->sectors_per_cylinder);
  EXPECT_EQ(1u, disk0->whole_disk);
  EXPECT_EQ(2u, disk0->boot_kind);
  EXPECT_EQ(0xA1B2C3D4u, disk0->disk_signature);
  EXPECT_EQ(63u, disk0->boot_part_start);
  EXPECT_EQ(disk::TableKind::kMbr, disk0->table_kind);
  // The two boot sectors written come back unchanged as `mbr`.
  EXPECT_EQ(d.boot_sectors, disk0->mbr);
  EXPECT_EQ(2000u, disk0->ext_start);

  // The extended partition is put back before the first logical one.
  ASSERT_EQ(4u, disk0->parts.size());
  const uint64_t starts[] = {63, 2000, 2100, 2700};
  for (size_t i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    BACKUP_PARTITION_INFO* p = disk0->parts[i].get();
    EXPECT_EQ(starts[i], p->first_sector);
    // For the primary: 63 + 1000 - 1 = 1062.
    EXPECT_EQ(p->first_sector + p->sector_count - 1, p->last_sector);
    EXPECT_EQ(1u, p->is_image);
    EXPECT_EQ(libtavimg_image_part_operations(), p->ops);
    EXPECT_EQ(disk0, p->disk);
    EXPECT_NE(nullptr, p->ops_fs);
    EXPECT_EQ(snap, libtavimg_get_part_snap(p));
    // The image data points back at the partition that owns it.
    EXPECT_EQ(p, img::image_part_data(p)->part);
    EXPECT_NE(0u, p->dev_num);
  }
  BACKUP_PARTITION_INFO* ext = disk0->parts[1].get();
  EXPECT_TRUE(disk::part_is_extended(*ext));
  EXPECT_EQ(img::kPartTypeExtended, disk::part_type(*ext));
  EXPECT_EQ(1200u, ext->sector_count);
  EXPECT_EQ(-1, disk::part_number(*ext));
  // The synthesized extended record carries a valid sum, like the records read from the file.
  EXPECT_TRUE(img::verify_struct_sum(ext->record, img::part_layout::kSum));
  EXPECT_EQ(disk::file_system_by_code(disk::FS_EXT), disk0->parts[0]->fs);
  // The first logical partition had no file system code, so `fs` stays null.
  EXPECT_EQ(nullptr, disk0->parts[2]->fs);
  // The file system the backup found decides the handler; the partition type only without one.
  EXPECT_EQ(disk0->parts[0]->fs, disk0->parts[0]->ops_fs);
  // With no file system found, the handler comes from the partition type 0x07.
  EXPECT_EQ(libtavdisk_file_system_type_get(0x07), disk0->parts[2]->ops_fs);
  ASSERT_NE(nullptr, disk0->parts[3]->ops_fs);
  // Partition type 0x0B alone would say FAT32, but the FAT16 code the backup found wins.
  EXPECT_EQ(uint32_t(disk::FS_FAT16), disk0->parts[3]->ops_fs->type_code);
  EXPECT_EQ(disk0->parts[3].get(), libtavimg_get_part_from_signature(disk0, 779));
  // The synthesized extended partition has no signature to be found by, and 0 matches nothing.
  EXPECT_EQ(nullptr, libtavimg_get_part_from_signature(disk0, 0));  // the synthesized extended partition

  _DISK_INFOMATION* disk1 = disk0->next;
  EXPECT_EQ("caf\u00e9", disk1->name);
  EXPECT_TRUE(disk1->mbr.empty());
  ASSERT_EQ(1u, disk1->parts.size());
  const IMAGE_PART_DATA* dep = img::image_part_data(disk1->parts[0].get());
  EXPECT_EQ(0u, dep->full);
  EXPECT_EQ(780u, dep->signature);
  EXPECT_EQ(3u, dep->parent_seq);
  EXPECT_EQ(int64_t(int32_t(0x80000001u)), dep->parent_time);
  // The lookup started at disk0 also finds the partition on disk1, so it walks the disk list.
  EXPECT_EQ(disk1->parts[0].get(), libtavimg_get_part_from_signature(disk0, 780));

  // Partitions that are not image partitions have no snapshot.
  BACKUP_PARTITION_INFO plain;
  // Only a partition built by the loader counts as an image partition, so both lookups give null
  // here despite the data pointer.
  plain.part_data = const_cast<IMAGE_PART_DATA*>(dep);  // data of an image partition, but not one
  EXPECT_EQ(nullptr, libtavimg_get_part_snap(&plain));
  EXPECT_EQ(nullptr, img::image_part_data(&plain));
}

TEST_F(CatalogueTest, OlderFormatVersions) {
  struct Case {
    const char* name;
    uint32_t major, minor;
    uint32_t stored_compress_mode;
    uint32_t expected_compress_mode;
  };
  // The stored value 2 reads as normal compression under 3.1 but as high under 3.2.
  const Case cases[] = {
      {"1.0", 1, 0, 9, img::kCompressHigh},
      {"3.1", 3, 1, 2, img::kCompressNormal},  // a zlib level below 3.2
      {"3.2", 3, 2, 2, img::kCompressHigh},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const img::FormatVersion version{c.major, c.minor};
    CraftVolume v;
    v.major = c.major;
    v.minor = c.minor;
    v.compress_mode = c.stored_compress_mode;
    v.create_time = 0x5A000000;
    v.snap_seq = 4;
    v.backup_type = img::kBackupIncremental;
    // Which comment encoding the format version uses decides how the comment is written here.
    if (version.comment_is_utf16()) {
      v.comment = utf16_comment("caf\u00e9");
    } else {
      v.comment = {'c', 'a', 'f', 0xE9, 0};  // ANSI, not UTF-8: read as Latin-1
    }
    CraftDisk d = craft_disk({craft_part(100, 50, 41), craft_part(300, 50, 42, img::kPartFlagLogical)});
    d.record.ext_start = 250;
    // The area 250..449 contains the logical partition at 300, so three partitions are expected.
    d.record.ext_length = 200;
    v.disks = {d};
    put(v);

    ASSERT_EQ(0, load());
    ASSERT_EQ(1u, storage_.snaps.size());
    const SNAP_DATA* snap = storage_.snaps[0].get();
    EXPECT_EQ("caf\u00e9", snap->comment);
    EXPECT_EQ(c.expected_compress_mode, snap->compress_mode);
    const _DISK_INFOMATION* disk = snap->disks;
    ASSERT_EQ(3u, disk->parts.size());
    // Version 1.0 records carry no backup type, sequence or signatures; the loader supplies them.
    if (version.is_v10()) {
      // Full, sequence 0, and partition signatures from the time and the place on the disk.
      EXPECT_EQ(img::kBackupFull, snap->backup_type);
      EXPECT_EQ(0u, snap->snap_seq);
      SYSTIME expected{};
      libtavimg_dword_convert_systime(0x5A000000, &expected);
      // Compared byte for byte with what the conversion gives for the same time.
      EXPECT_EQ(0, std::memcmp(&expected, &snap->create_systime, sizeof expected));
      for (uint32_t i = 0; i < 3; ++i) {
        const IMAGE_PART_DATA* data = img::image_part_data(disk->parts[i].get());
        EXPECT_EQ(1u, data->full);
        // The signature is derived from the create time and the 1-based position on the disk.
        EXPECT_EQ(img::synthesize_v10_signature(0x5A000000, i + 1), data->signature);
        EXPECT_EQ(data->signature, disk::rec_u32(*disk->parts[i], img::part_layout::kSignature));
        EXPECT_EQ(1u, disk::rec_u32(*disk->parts[i], img::part_layout::kFull));
      }
    } else {
      EXPECT_EQ(img::kBackupIncremental, snap->backup_type);
      EXPECT_EQ(4u, snap->snap_seq);
      // Index 2 is the logical partition, since the extended one sits at index 1; its stored
      // signature 42 is kept.
      EXPECT_EQ(42u, img::image_part_data(disk->parts[2].get())->signature);
    }
    libtavimg_unload_image(&storage_);
    // Removed so that the next case loads only its own volume 0.
    std::filesystem::remove(volume_path(0));
  }
}

TEST_F(CatalogueTest, FindsSnapshotsAndParents) {
  // A full snapshot, an incremental one on it, then a differential one (sequence 2).
  put_snapshot(0, 1, 1000, 0);
  put_snapshot(1, 1, 2000, 1);
  put_snapshot(2, 1, 3000, 2);
  ASSERT_EQ(0, load());
  ASSERT_EQ(3u, storage_.snaps.size());
  // Changed in memory only, after the load, to give the matching below a differential snapshot.
  storage_.snaps[2]->backup_type = img::kBackupDifferential;

  int index = -1;
  // Matches signature 1000, sequence 1 and time 2000: the second snapshot, at index 1.
  EXPECT_EQ(storage_.snaps[1].get(), libtavimg_find_last_snap(&storage_, 1000, 1, 2000, &index));
  EXPECT_EQ(1, index);
  EXPECT_EQ(storage_.snaps[1].get(), libtavimg_find_last_snap(&storage_, 0, 1, 2000, nullptr));
  EXPECT_EQ(nullptr, libtavimg_find_last_snap(&storage_, 1001, 1, 2000, &index));
  // On no match, the index is set to -1.
  EXPECT_EQ(-1, index);
  // Sequence 1 with time 3000 fits neither snapshot.
  EXPECT_EQ(nullptr, libtavimg_find_last_snap(&storage_, 1000, 1, 3000, nullptr));
  EXPECT_EQ(2, libtavimg_get_max_inner_snap_seq(&storage_));

  // A live partition matching the second image partition (same place, size and file system).
  BACKUP_PARTITION_INFO live;
  // Same place and size as each snapshot's second partition, 8192 with 1024 sectors.
  disk::set_part_extent(live, 8192, 1024);
  struct Case {
    uint32_t backup_type;
    size_t expected_snap;
  };
  // Incremental takes its parent from the newest snapshot (index 2); differential takes it from
  // the full one (index 0).
  for (const Case c : {Case{img::kBackupIncremental, 2}, Case{img::kBackupDifferential, 0}}) {
    SCOPED_TRACE(c.backup_type);
    BACKUP_PARTITION_INFO* parent = tav_match_part_from_storage(nullptr, &live, &storage_, c.backup_type);
    ASSERT_NE(nullptr, parent);
    EXPECT_EQ(storage_.snaps[c.expected_snap].get(), libtavimg_get_part_snap(parent));
    EXPECT_EQ(8192u, parent->first_sector);
  }
  disk::set_rec_u32(live, disk::part_private::kFsTypeCode, disk::FS_NTFS);
  // A different file system code refuses the match.
  EXPECT_EQ(nullptr, tav_match_part_from_storage(nullptr, &live, &storage_, img::kBackupIncremental));
  disk::set_rec_u32(live, disk::part_private::kFsTypeCode, disk::FS_UNKNOWN);
  disk::set_part_extent(live, 8192, 1023);
  // With the file system unknown again, one sector less also refuses it.
  EXPECT_EQ(nullptr, tav_match_part_from_storage(nullptr, &live, &storage_, img::kBackupIncremental));
}

TEST_F(CatalogueTest, VolumeFilesOpenOnDemandAndStayInVolumeOrder) {
  put_snapshot(0, 4, 5000);
  // Set by hand, without a load, so that volumes can be opened on demand.
  storage_.directory = dir_.file("");
  storage_.base_name = "imbackup";
  // Opened in the order 3, 1, 2, 0, but `files` is expected sorted by volume number.
  for (int vol : {3, 1, 2, 0}) ASSERT_EQ(0, image_open_image_file(&storage_, vol)) << vol;
  ASSERT_EQ(4u, storage_.files.size());
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(i, storage_.files[size_t(i)].vol);
    EXPECT_GE(storage_.files[size_t(i)].fd, 0);
  }
  ASSERT_EQ(0, image_open_image_file(&storage_, 2));
  EXPECT_EQ(2, storage_.cur_vol);
  ASSERT_NE(nullptr, storage_.cur_file);
  EXPECT_EQ(volume_path(2), storage_.cur_file->name);
  const int fd = storage_.cur_file->fd;
  ASSERT_EQ(0, image_open_image_file(&storage_, 2));
  // Opening the current volume again keeps the same descriptor rather than reopening the file.
  EXPECT_EQ(fd, storage_.cur_file->fd);  // still the same file: kept open

  // Reads stay inside the file as opened.
  const IMAGE_FILE_DATA& file = *storage_.cur_file;
  uint8_t buffer[16];
  // The nine bytes at offset 8 are expected to read "EGO.IMAGE".
  EXPECT_TRUE(img::read_volume_bytes(file, 8, buffer, 9));
  EXPECT_EQ(0, std::memcmp(buffer, "EGO.IMAGE", 9));
  // A read running 4 bytes past the end is refused.
  EXPECT_EQ(StatusCode::kCorruption, img::read_volume_bytes(file, file.file_size - 4, buffer, 8).code());
  // Offset 2^64-3 plus 8 wraps around, and that read is refused too.
  EXPECT_EQ(StatusCode::kCorruption, img::read_volume_bytes(file, ~uint64_t{0} - 2, buffer, 8).code());

  // A volume replaced on disk is opened again; one holding another volume number is refused.
  const std::vector<uint8_t> vol1 = read_file(volume_path(1));
  std::filesystem::remove(volume_path(2));
  write_file(volume_path(2), vol1);
  // Volume 2's file now holds volume 1, so it is refused and no file is left current.
  EXPECT_EQ(-1, image_open_image_file(&storage_, 2));
  EXPECT_EQ(nullptr, storage_.cur_file);
  std::filesystem::remove(volume_path(2));
  EXPECT_EQ(-1, image_open_image_file(&storage_, 2));
  // A missing file gives ENOENT, whether it once existed (2) or never did (7).
  EXPECT_EQ(ENOENT, errno);
  EXPECT_EQ(-1, image_open_image_file(&storage_, 7));
  EXPECT_EQ(ENOENT, errno);
  // A negative volume number is refused.
  EXPECT_EQ(-1, image_open_image_file(&storage_, -1));

  libtavimg_close_all_image_file(&storage_);
  EXPECT_TRUE(storage_.files.empty());
  EXPECT_EQ(nullptr, storage_.cur_file);
}

TEST_F(CatalogueTest, VolumeOpeningGoesThroughTheStoragesOpener) {
  put_snapshot(0, 1, 5000);
  // The lambda has no captures, so it reaches the counter as a static; `calls` is reset for each
  // run.
  static int calls;
  calls = 0;
  storage_.open_volume = [](const char* path) {
    ++calls;
    return img::open_volume_default(path);
  };
  ASSERT_EQ(0, load());
  EXPECT_GT(calls, 0);
  const int before = calls;
  storage_.open_volume = [](const char*) {
    errno = EACCES;
    return -1;
  };
  libtavimg_close_all_image_file(&storage_);
  EXPECT_EQ(-1, image_open_image_file(&storage_, 0));
  // The opener's EACCES does not reach the caller, which sees EIO.
  EXPECT_EQ(EIO, errno);
  // The failing opener does not count calls, so the count stays where the successful load left it.
  EXPECT_EQ(before, calls);
  // Restores the default opener.
  storage_.open_volume = img::open_volume_default;
}

}  // namespace
}  // namespace tav::test

namespace tav::test {
namespace {

// Snapshots written by the real writer: a full one over several volumes, then an incremental
// one that names it as parent.
TEST_F(CatalogueTest, LoadsSnapshotsOfTheImageWriter) {
  SyntheticPartition part;
  part.start_sector = 2048;
  part.signature = 1700000001;
  // 8 MiB of patterned content; only the range {0, 16384} is stored.
  part.content = pattern_bytes(8 * 1024 * 1024, 7);
  part.stored = {{0, 16384}};
  SyntheticDisk disk;
  disk.total_sectors = 65536;
  // 2048 boot sectors of 512 bytes, 1 MiB in all.
  disk.boot_sectors.assign(2048 * 512, 0x11);
  disk.parts = {part};

  SnapshotPlan full;
  full.directory = dir_.file("");
  full.comment = "full";
  // A 3 MiB volume limit forces the full snapshot across several volumes.
  full.volume_limit = 3 * 1024 * 1024;
  full.now = 1700000000;
  WrittenSnapshot w1;
  const Status written = write_snapshot(full, {disk}, &w1);
  // Skips the test rather than failing it while the writer reports kNotSupported.
  if (written.code() == StatusCode::kNotSupported) GTEST_SKIP() << "image writer not available yet";
  ASSERT_TRUE(written) << written.message();
  ASSERT_GT(w1.last_vol, w1.first_vol);  // several volumes
  ASSERT_EQ(0, load());

  SyntheticDisk changed = disk;
  changed.boot_sectors.clear();  // recorded without boot sectors
  changed.parts[0].stored = {{100, 300}};
  changed.parts[0].parent_seq = w1.snap_seq;
  changed.parts[0].parent_time = w1.create_time;
  // The changed partition names the full snapshot as its parent through sequence, create time and
  // first volume.
  changed.parts[0].parent_vol = w1.first_vol;
  SnapshotPlan incremental = full;
  incremental.backup_type = img::kBackupIncremental;
  incremental.comment = std::nullopt;
  // Continues right after the full snapshot's last volume, in the same loaded storage.
  incremental.first_vol = w1.last_vol + 1;
  incremental.now = 1700003600;
  incremental.storage = &storage_;
  WrittenSnapshot w2;
  ASSERT_TRUE(write_snapshot(incremental, {changed}, &w2));

  ASSERT_EQ(0, load());
  ASSERT_EQ(2u, storage_.snaps.size());
  const SNAP_DATA* first = storage_.snaps[0].get();
  SNAP_DATA* second = storage_.snaps[1].get();
  EXPECT_EQ(w1.first_vol, first->first_vol);
  // The volume count is last - first + 1.
  EXPECT_EQ(w1.last_vol - w1.first_vol + 1, first->total_vol);
  EXPECT_EQ(1u, first->from_first_vol);
  EXPECT_EQ("full", first->comment);
  EXPECT_EQ(2048u * 512, first->disks->mbr.size());
  EXPECT_EQ(w2.snap_seq, second->snap_seq);
  EXPECT_EQ(1u, second->snap_seq);
  EXPECT_EQ(img::kBackupIncremental, second->backup_type);
  // Without a comment the getter returns null.
  EXPECT_EQ(nullptr, libtavimg_get_snap_comment(second));
  EXPECT_TRUE(second->disks->mbr.empty());
  int max = 0, min = -1;
  ASSERT_EQ(0, libtavimg_get_imagefile_range(&storage_, &max, &min));
  EXPECT_EQ(0, min);
  // The range ends at the incremental snapshot's last volume.
  EXPECT_EQ(int(w2.last_vol), max);

  // The dependent partition leads back to its parent.
  BACKUP_PARTITION_INFO* child = libtavimg_get_part_from_signature(second->disks, part.signature);
  ASSERT_NE(nullptr, child);
  EXPECT_EQ(2048u, child->first_sector);
  const IMAGE_PART_DATA* data = img::image_part_data(child);
  EXPECT_EQ(0u, data->full);
  // The parent snapshot is found by storage signature plus the child's parent sequence and time.
  SNAP_DATA* parent_snap = libtavimg_find_last_snap(&storage_, storage_.signature, data->parent_seq, data->parent_time, nullptr);
  ASSERT_EQ(first, parent_snap);
  BACKUP_PARTITION_INFO* parent = libtavimg_get_part_from_signature(parent_snap->disks, data->signature);
  ASSERT_NE(nullptr, parent);
  EXPECT_EQ(1u, img::image_part_data(parent)->full);
  EXPECT_EQ(child, tav_match_part_from_storage(nullptr, child, &storage_, img::kBackupIncremental));
  // Incremental matching returns the newest partition, the child itself; differential matching
  // returns the full parent.
  EXPECT_EQ(parent, tav_match_part_from_storage(nullptr, child, &storage_, img::kBackupDifferential));
}

}  // namespace
}  // namespace tav::test
