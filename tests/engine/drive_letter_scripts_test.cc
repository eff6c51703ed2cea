// The drive-letter scripts: their texts (letters outside C-Z get no letter line, whole-disk
// scripts stop growing at 1023 characters), the letters planned for a new layout, and the run
// through a stand-in partitioning tool in the program directory that logs what it was given;
// without one the run is skipped, nothing written.
#include "engine/drive_letter_scripts.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "disk/mount_table.h"
#include "disk/part_record.h"
#include "tests/core/file_utils_test_support.h"
#include "tests/core/scoped_env.h"

namespace tav::engine {
namespace {

TEST(DriveLetterScripts, TextsFollowTheLetters) {
  struct Case {
    const char* name;
    std::vector<ScriptPartition> parts;
    std::string remove, assign;
  };
  const Case cases[] = {
      {"letters and none", {{1, 'E'}, {2, 0}, {5, 'b'}, {6, 'z'}},
       "SELECT DISK 3\r\nSELECT PARTITION 1\r\nREMOVE LETTER=E NOERR\r\nREMOVE NOERR\r\n"
       "SELECT PARTITION 2\r\nREMOVE NOERR\r\nSELECT PARTITION 5\r\nREMOVE NOERR\r\n"
       "SELECT PARTITION 6\r\nREMOVE LETTER=z NOERR\r\nREMOVE NOERR\r\nEXIT\r\n",
       "SELECT DISK 3\r\nSELECT PARTITION 1\r\nASSIGN LETTER=E NOERR\r\n"
       "SELECT PARTITION 6\r\nASSIGN LETTER=z NOERR\r\nEXIT\r\n"},
      {"no partitions", {}, "SELECT DISK 3\r\nEXIT\r\n", "SELECT DISK 3\r\nEXIT\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(whole_disk_remove_script(3, c.parts), c.remove);
    EXPECT_EQ(whole_disk_assign_script(3, c.parts), c.assign);
  }
  // 100 partitions would pass 1023 characters: the script stops growing, whole lines only.
  std::vector<ScriptPartition> many;
  for (uint32_t i = 1; i <= 100; ++i) many.push_back({i, 'F'});
  for (const std::string& s : {whole_disk_remove_script(0, many), whole_disk_assign_script(0, many)}) {
    EXPECT_LE(s.size(), 1023u);
    EXPECT_GT(s.size(), 900u);
    EXPECT_EQ(s.substr(s.size() - 6), "EXIT\r\n");
    EXPECT_EQ(s.find("SELECT PARTITION 100"), std::string::npos);
  }
}

// tav_assign_drive_letter plans the letters of a layout past those the volume table maps; the
// scripts then name each partition by its number with that letter.
TEST(DriveLetterScripts, LettersForANewLayoutPassOverTakenOnes) {
  _DISK_INFOMATION disk;
  for (int i = 0; i < 26; ++i) {
    auto p = std::make_unique<BACKUP_PARTITION_INFO>();
    disk::set_part_extent(*p, 2048 + uint64_t(i) * 2048, 2048);
    disk::set_rec_u8(*p, img::part_layout::kPartType, i == 1 ? 0x0F : 0x83);
    disk::set_rec_u32(*p, img::part_layout::kPartFlags, i == 1 ? uint32_t(disk::kPartFlagExtended) : 0u);
    disk::set_rec_u32(*p, img::part_layout::kPartNumber, i < 4 ? uint32_t(i + 1) : uint32_t(i + 2));
    disk.parts.push_back(std::move(p));
  }
  const disk::VolumeTable saved = disk::volume_table();
  disk::set_volume_table(disk::VolumeTable({{'C', "/"}, {'E', "/home"}}));
  ASSERT_EQ(tav_win_assign_dev_seq(&disk), 0);
  EXPECT_EQ(tav_assign_drive_letter(&disk), -1);  // 25 partitions, 22 free letters
  const std::vector<ScriptPartition> letters = script_partitions(disk);
  disk::set_volume_table(saved);
  ASSERT_EQ(letters.size(), 25u);  // the extended partition gets none
  EXPECT_EQ(letters[0].number, 1u);
  EXPECT_EQ(letters[0].letter, 'D');
  EXPECT_EQ(letters[1].number, 3u);
  EXPECT_EQ(letters[1].letter, 'F');
  EXPECT_EQ(letters[3].number, 6u);
  EXPECT_EQ(letters[21].letter, 'Z');
  EXPECT_EQ(letters[22].letter, 0);
}

TEST(DriveLetterScripts, ScriptRunsThroughTheToolInTheProgramDirectory) {
  sysutil_test::TempDir home;
  ASSERT_TRUE(home.ok());
  test::ScopedEnv env("TAV_HOME", home.path().c_str());
  test::ScopedEnv path("PATH", "/usr/bin:/bin");
  const std::string log = home.path() + "/diskpart.log";

  // No tool: skipped, no script file.
  EXPECT_EQ(run_partition_script("SELECT DISK 0\r\nEXIT\r\n").code(), StatusCode::kNotSupported);
  EXPECT_FALSE(std::filesystem::exists(home.path() + "/scripts.txt"));

  const std::string tool = home.path() + "/diskpart";
  {
    std::ofstream out(tool);
    out << "#!/bin/sh\necho \"$1\" >" << log << "\ncat \"$2\" >>" << log << "\nexit ${DISKPART_EXIT:-0}\n";
  }
  ASSERT_EQ(::chmod(tool.c_str(), 0755), 0);
  const std::string script = whole_disk_assign_script(1, {{2, 'G'}});
  const Status st = run_partition_script(script);
  ASSERT_TRUE(st) << st.message();
  std::ifstream in(log, std::ios::binary);
  const std::string logged((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(logged, "/s\n" + script);

  test::ScopedEnv fail("DISKPART_EXIT", "3");
  EXPECT_FALSE(run_partition_script(script));
}

}  // namespace
}  // namespace tav::engine
