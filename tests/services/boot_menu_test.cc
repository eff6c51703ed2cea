// The rescue system's GRUB 2 entry on a system tree of a test's own (ROOT/etc/grub.d, BOOT/grub)
// with the grub-mkconfig stand-in in the program directory: install, the one-time boot, removal
// back to the exact configuration, removal after the configuration was made again meanwhile,
// the undo of a failed install, and the refusals. Nothing here reaches this machine's /boot or
// /etc/grub.d.
#include "services/boot_menu.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include "core/console_pipe.h"
#include "tests/core/scoped_env.h"
#include "tests/services/services_home.h"

namespace tav::services {
namespace {

namespace fs = std::filesystem;
using sysutil_test::make_file;
using services_test::read_text;
using sysutil_test::TempDir;

// Every file under `dir` with its contents (links as "-> target").
std::map<std::string, std::string> tree_of(const std::string& dir) {
  std::map<std::string, std::string> files;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    const std::string rel = fs::relative(e.path(), dir).string();
    if (e.is_symlink()) {
      files[rel] = "-> " + fs::read_symlink(e.path()).string();
    } else if (e.is_regular_file()) {
      files[rel] = read_text(e.path().string());
    } else {
      files[rel + "/"] = "";
    }
  }
  return files;
}

constexpr char kHeaderScript[] =
    "#!/bin/sh\n"
    "cat <<'EOF'\n"
    "set timeout=0\n"
    "if [ -s $prefix/grubenv ]; then load_env; fi\n"
    "if [ \"${next_entry}\" ]; then set default=\"${next_entry}\"; set next_entry=; save_env next_entry; fi\n"
    "menuentry 'fixture' --id fixture {\n"
    "\tlinux /vmlinuz\n"
    "}\n"
    "EOF\n";

class BootMenuTest : public services_test::ServicesHome {
 protected:
  void SetUp() override {
    ServicesHome::SetUp();
    ASSERT_TRUE(system_.ok());
    root_ = system_.path() + "/root";
    boot_ = system_.path() + "/boot";
    fs::create_directories(root_ + "/etc/grub.d");
    fs::create_directories(root_ + "/etc/default");
    fs::create_directories(boot_ + "/grub");
    ASSERT_TRUE(make_file(root_ + "/etc/grub.d/00_header", kHeaderScript, 0755));
    ASSERT_TRUE(make_file(root_ + "/etc/grub.d/README", "not run\n", 0644));
    ASSERT_TRUE(make_file(root_ + "/etc/default/grub", "GRUB_CMDLINE_LINUX=\"console=ttyS0,115200\"\n"));
    fs::copy_file(std::string(TAV_SOURCE_DIR) + "/tests/fixtures/grub_mkconfig_standin.sh", home_file("grub-mkconfig"));
    ::chmod(home_file("grub-mkconfig").c_str(), 0755);
    place_.root_dir = root_;
    place_.boot_dir = boot_;
    place_.rescue_fs_uuid = "5a1d0b7e-7a50-4c3e-9e1d-b0071e5f1a7e";
    place_.rescue_fs_path = "/tav-rescue";
    // The configuration the system had, made by the same tool.
    ASSERT_EQ(run({home_file("grub-mkconfig"), "-o", place_.grub_config()}), 0);
    original_config_ = read_text(place_.grub_config());
    ASSERT_NE(original_config_.find("menuentry 'fixture'"), std::string::npos);
    before_root_ = tree_of(root_);
    before_boot_ = tree_of(boot_);
  }

  int run(const std::vector<std::string>& argv) {
    std::string command = "TAV_GRUB_ROOT='" + root_ + "'";
    for (const std::string& a : argv) command += " '" + a + "'";
    return std::system(command.c_str());
  }

  TempDir system_;
  std::string root_, boot_;
  RescuePlace place_;
  std::string original_config_;
  std::map<std::string, std::string> before_root_, before_boot_;
};

TEST_F(BootMenuTest, InstallAddsTheEntryAndRemoveGivesBackTheSameFiles) {
  EXPECT_FALSE(grub_entry_installed(place_));
  std::string error;
  ASSERT_TRUE(install_grub_entry(place_, &error)) << error;
  EXPECT_TRUE(grub_entry_installed(place_));
  const std::string config = read_text(place_.grub_config());
  EXPECT_NE(config.find("menuentry 'fixture'"), std::string::npos);
  EXPECT_NE(config.find("--id tav-rescue {"), std::string::npos);
  EXPECT_NE(config.find("search --no-floppy --fs-uuid --set=root 5a1d0b7e-7a50-4c3e-9e1d-b0071e5f1a7e"),
            std::string::npos);
  // The system's kernel options, ours, and the request of a one-time boot.
  EXPECT_NE(config.find("\tlinux /tav-rescue/vmlinuz console=ttyS0,115200 tav.rescue ${tav_args}\n"),
            std::string::npos);
  EXPECT_NE(config.find("\tinitrd /tav-rescue/initrd.img\n"), std::string::npos);
  EXPECT_EQ(read_text(place_.rescue() + "/grub.cfg.bak"), original_config_);
  // GRUB reads the configuration it is given: the entry must parse.
  if (const std::string check = find_program("grub-script-check"); !check.empty()) {
    EXPECT_EQ(std::system(("'" + check + "' '" + place_.grub_config() + "'").c_str()), 0);
  }

  // A second install keeps the saved configuration of the first.
  ASSERT_TRUE(install_grub_entry(place_, &error)) << error;
  EXPECT_EQ(read_text(place_.rescue() + "/grub.cfg.bak"), original_config_);

  // The one-time boot carries its request; clearing it leaves the entry.
  ASSERT_TRUE(set_rescue_boot_once(place_, "tav.flow=RestoreSnap tav.snapshot=latest", &error)) << error;
  const std::string env = read_text(place_.grub_env());
  EXPECT_EQ(env.size(), 1024u);
  EXPECT_NE(env.find("next_entry=tav-rescue\n"), std::string::npos);
  EXPECT_NE(env.find("tav_request=tav.flow=RestoreSnap tav.snapshot=latest\n"), std::string::npos);
  EXPECT_FALSE(set_rescue_boot_once(place_, "tav.flow='x'", &error));

  ASSERT_TRUE(remove_grub_entry(place_, &error)) << error;
  EXPECT_FALSE(grub_entry_installed(place_));
  EXPECT_EQ(tree_of(root_), before_root_);
  // The rescue directory is the rescue files' (removed with them); everything else is as it was.
  fs::remove_all(place_.rescue());
  EXPECT_EQ(tree_of(boot_), before_boot_);
  // Nothing installed: removing is success and changes nothing.
  ASSERT_TRUE(remove_grub_entry(place_, &error)) << error;
  EXPECT_EQ(tree_of(boot_), before_boot_);
}

TEST_F(BootMenuTest, RemoveAfterTheConfigurationWasMadeAgainMakesItWithoutTheEntry) {
  std::string error;
  ASSERT_TRUE(grub_entry_installed(place_) == false);
  ASSERT_TRUE(install_grub_entry(place_, &error)) << error;
  // A kernel update adds an entry and runs the tool: the saved copy is out of date.
  ASSERT_TRUE(make_file(root_ + "/etc/grub.d/10_linux", "#!/bin/sh\necho \"menuentry 'new kernel' {\"\necho }\n", 0755));
  ASSERT_EQ(run({home_file("grub-mkconfig"), "-o", place_.grub_config()}), 0);
  // A grubenv that was there before the install keeps its other variables.
  ASSERT_TRUE(remove_grub_entry(place_, &error)) << error;
  const std::string config = read_text(place_.grub_config());
  EXPECT_NE(config.find("new kernel"), std::string::npos);
  EXPECT_EQ(config.find("tav-rescue"), std::string::npos);
  EXPECT_FALSE(fs::exists(place_.grub_script()));
}

TEST_F(BootMenuTest, AFailedInstallUndoesItsChanges) {
  std::string error;
  {
    test::ScopedEnv fail("TAV_GRUB_MKCONFIG_FAIL", "1");
    EXPECT_FALSE(install_grub_entry(place_, &error));
  }
  EXPECT_NE(error.find("failed"), std::string::npos) << error;
  EXPECT_EQ(tree_of(root_), before_root_);
  std::map<std::string, std::string> boot = tree_of(boot_);
  boot.erase("tav-rescue/");
  EXPECT_EQ(boot, before_boot_);
}

TEST_F(BootMenuTest, SystemsWithoutGrub2OrWithoutAToolForTheirRootAreRefused) {
  std::string error;
  RescuePlace no_config = place_;
  no_config.boot_dir = system_.path() + "/elsewhere";
  EXPECT_FALSE(install_grub_entry(no_config, &error));
  EXPECT_EQ(error, "this system does not start through GRUB 2 (there is no " + no_config.grub_config() + ")");
  RescuePlace no_grub_d = place_;
  no_grub_d.root_dir = system_.path() + "/bare";
  fs::create_directories(no_grub_d.root_dir);
  EXPECT_FALSE(install_grub_entry(no_grub_d, &error));
  EXPECT_NE(error.find("no such directory"), std::string::npos) << error;
  // Without the program directory's tool, another root is never given to this machine's
  // grub-mkconfig.
  fs::remove(home_file("grub-mkconfig"));
  EXPECT_FALSE(install_grub_entry(place_, &error));
  EXPECT_NE(error.find("grub-mkconfig reads this machine's /etc/grub.d"), std::string::npos) << error;
  EXPECT_EQ(tree_of(root_), before_root_);
  EXPECT_FALSE(set_rescue_boot_once(place_, "", &error));
  EXPECT_NE(error.find("not installed"), std::string::npos) << error;
}

}  // namespace
}  // namespace tav::services
