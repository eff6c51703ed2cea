// The rescue program's start and the checks of its flows that come before any disk is touched,
// with a scripted face: the switches, an invalid command line, a second instance, the console
// outside the rescue system, a backup directory that is nowhere, and a snapshot a one-key restore
// cannot take (two partitions, or a snapshot that is not there).
#include "rescue/rescue_program.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "core/named_mutex.h"
#include "core/ui_sink.h"
#include "disk/mount_table.h"
#include "image/image_catalogue.h"
#include "rescue/onekey_flows.h"
#include "rescue/rescue_texts.h"
#include "services/onekey_location.h"
#include "tests/fixtures/snapshot_builder.h"
#include "tests/services/services_home.h"

namespace tav::rescue {
namespace {

namespace fs = std::filesystem;

class ScriptedFace : public RescueFace {
 public:
  uint32_t ask(uint32_t icon, uint32_t buttons, const std::string& text) override {
    boxes.push_back(text);
    (void)icon;
    return buttons == kButtonsYesNo ? answer : kAnswerOk;
  }
  void note(const std::string& text) override { notes.push_back(text); }
  int choose(const std::string&, const std::vector<std::string>& rows, int) override {
    choices.push_back(rows);
    return -1;
  }
  std::optional<std::string> ask_text(const std::string&, const std::string& preset) override { return preset; }
  Status load_storage(const std::string& directory, const std::string& base_name, STORAGE_DATA** storage) override {
    *storage = libtavimg_get_storage_data();
    libtavimg_unload_image(*storage);
    if (libtavimg_load_image2(*storage, directory.c_str(), base_name.c_str(), 0) != 0) {
      return Status::not_found("no snapshot of " + base_name + " in " + directory);
    }
    return Status::ok();
  }
  EngineResult run_engine(const std::function<int()>&) override {
    ++engine_runs;
    return {};
  }
  ITavNotify* notify() override { return nullptr; }

  uint32_t answer = kAnswerNo;
  int engine_runs = 0;
  std::vector<std::string> boxes;
  std::vector<std::string> notes;
  std::vector<std::vector<std::string>> choices;
};

class RescueProgramTest : public services_test::ServicesHome {
 protected:
  void SetUp() override {
    ServicesHome::SetUp();
    options_.context.face = &face_;
  }
  void TearDown() override {
    libtavimg_unload_image(libtavimg_get_storage_data());
    ServicesHome::TearDown();
  }
  ScriptedFace face_;
  RescueProgramOptions options_;
};

TEST(RescueSwitches, OneSwitchIntroducedBySlashOrDashWithoutCase) {
  struct Case {
    const char* argument;
    int which;
  };
  const Case cases[] = {
      {"/RestoreSnap", 0}, {"/CreateSnap", 1}, {"/createsnap", 1}, {"-MOUNTSNAP", 2}, {"/Setting", 3},
      {"-install", 4},     {"/Uninstall", 5},  {"CreateSnap", -1}, {"/Create", -1},   {"/", -1},
      {"", -1},            {"//CreateSnap", -1},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_rescue_switch(c.argument), c.which) << c.argument;
}

TEST_F(RescueProgramTest, AnInvalidCommandLineIsSaid) {
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{}, {"CreateSnap"}, {"/CreateSnap", "/Install"}, {"/Backup"}}) {
    face_.boxes.clear();
    EXPECT_EQ(run_rescue_program(args, options_), 2);
    ASSERT_EQ(face_.boxes.size(), 1u);
    EXPECT_EQ(face_.boxes[0], rescue_text(RescueText::kInvalidCommandLine));
  }
}

TEST_F(RescueProgramTest, ASecondInstanceEndsAtOnce) {
  NamedMutex other;
  ASSERT_TRUE(other.open("TAV_RESCUE_GUI_Mutex"));
  ASSERT_TRUE(other.try_lock());
  EXPECT_EQ(run_rescue_program({"/Setting"}, options_), 1);
  EXPECT_TRUE(face_.boxes.empty());
  EXPECT_TRUE(face_.notes.empty());
}

TEST_F(RescueProgramTest, TheConsoleRunsOnlyInTheRescueSystem) {
  // This machine is no rescue system (it has no marker file).
  EXPECT_EQ(run_rescue_program({"/RestoreSnap"}, options_), 1);
  ASSERT_EQ(face_.boxes.size(), 1u);
  EXPECT_NE(face_.boxes[0].find("runs in the rescue system"), std::string::npos) << face_.boxes[0];
}

TEST_F(RescueProgramTest, NoBackupDirectoryIsSaidNotGuessed) {
  sysutil_test::TempDir drives;
  disk::set_volume_table(disk::VolumeTable({{'D', drives.path()}}));
  OneKeyContext c = options_.context;
  EXPECT_EQ(onekey_list(c), kFlowFailed);
  ASSERT_EQ(face_.boxes.size(), 1u);
  EXPECT_NE(face_.boxes[0].find("no drive holds the backup directory"), std::string::npos) << face_.boxes[0];
  disk::set_volume_table(disk::VolumeTable::load());
}

TEST_F(RescueProgramTest, RestoreRefusesSnapshotsItCannotTake) {
  sysutil_test::TempDir drive;
  const std::string dir = services::backup_dir_under(drive.path());
  fs::create_directories(dir);
  test::SyntheticDisk disk;
  disk.total_sectors = 8192;
  for (uint64_t start : {2048u, 4096u}) {
    test::SyntheticPartition p;
    p.start_sector = start;
    p.signature = uint32_t(start);
    p.content = test::pattern_bytes(64 * 512, uint32_t(start));
    p.stored = {FLAT_RUN{0, 64}};
    disk.parts.push_back(p);
  }
  test::SnapshotPlan plan;
  plan.directory = dir;
  test::WrittenSnapshot written{};
  ASSERT_TRUE(test::write_snapshot(plan, {disk}, &written).is_ok());

  OneKeyContext c = options_.context;
  c.backup_root = drive.path();
  c.in_rescue = true;
  c.unattended = true;
  EXPECT_EQ(onekey_restore(c, 0), kFlowFailed);
  ASSERT_EQ(face_.boxes.size(), 1u);
  EXPECT_EQ(face_.boxes[0], "More than one partition in image.");
  face_.boxes.clear();
  EXPECT_EQ(onekey_restore(c, 9), kFlowFailed);
  ASSERT_EQ(face_.boxes.size(), 1u);
  EXPECT_EQ(face_.boxes[0], "Snapshot 9 is not in " + dir + ".");
  EXPECT_EQ(face_.engine_runs, 0);
  // The backup directory stays where it is, under its name: a snapshot the console cannot take
  // is no reason to hide the others from the next try.
  EXPECT_TRUE(fs::exists(dir + "imbackup0.ego"));
  // The list shows it, a baseline that is not locked.
  EXPECT_EQ(onekey_list(c), kFlowOk);
  ASSERT_EQ(face_.notes.size(), 1u);
  EXPECT_EQ(face_.notes[0].rfind("1  ", 0), 0u) << face_.notes[0];
  EXPECT_EQ(face_.notes[0].find("locked"), std::string::npos);
}

}  // namespace
}  // namespace tav::rescue
