// The rescue system's files: what a build puts into the initramfs (the programs, the libraries
// ldd lists, busybox's applets, the modules in their order, the marker and the settings), the
// same bytes for the same inputs, the install with its boot-menu entry, the CRC check that finds
// a changed or missing file and a changed source, the repair, and the removal. The kernel is a
// small stand-in file and the modules a directory of the test's own, so nothing here needs the
// machine's kernel; busybox-static is needed (skipped without it).
#include "services/rescue_files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <string>

#include "core/console_pipe.h"
#include "services/rescue_build.h"
#include "services/rescue_request.h"
#include "services/tav_notify.h"
#include "tests/services/services_home.h"

namespace tav::services {
namespace {

namespace fs = std::filesystem;
using sysutil_test::make_file;
using services_test::read_text;
using sysutil_test::TempDir;

// Runs a command through the shell and returns what it wrote to stdout; stderr is not captured,
// and a pipe that cannot be opened gives an empty string.
std::string shell_output(const std::string& command) {
  std::string out;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return out;
  char buffer[4096];
  // Reads in 4096-byte chunks until fread returns 0.
  for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) out.append(buffer, n);
  ::pclose(pipe);
  return out;
}

// Never cancels; it keeps the last percent and the message boxes.
class RecordingNotify : public ITavNotify {
 public:
  int IsCanceled() override { return 0; }
  int OnCode(int) override { return 0; }
  int SetProgress(int percent) override {
    last_percent = percent;
    return 0;
  }
  int ShowMessage(unsigned type, const char* text) override {
    // Only types below 256 are kept, so boxes holds just those messages.
    if (type < 256) boxes.emplace_back(text);
    return 0;
  }
  int last_percent = -1;
  std::vector<std::string> boxes;
};

class RescueFilesTest : public services_test::ServicesHome {
 protected:
  void SetUp() override {
    ServicesHome::SetUp();
    // The build copies /bin/busybox into the initramfs, so the whole fixture depends on it.
    if (::access("/bin/busybox", X_OK) != 0) GTEST_SKIP() << "busybox is missing (busybox-static)";
    ASSERT_TRUE(work_.ok());
    // The suite's programs: a dynamically linked one stands in for tav and tavrescue.
    fs::create_directories(home_file("bin"));
    fs::create_directories(home_file("lang"));
    for (const char* name : {"tav", "tavrescue"}) {
      // Mode 0755 so that both copies count as programs.
      fs::copy_file("/bin/true", home_file(std::string("bin/") + name));
      ::chmod(home_file(std::string("bin/") + name).c_str(), 0755);
    }
    ASSERT_TRUE(make_file(home_file("lang/lang.en-us.xml"), "<lang/>"));
    // The DriveLetters section is one the build has to leave out, as the build test checks.
    ASSERT_TRUE(make_file(home_file("Settings.ini"), "[Settings]\nLanguage=en-us\n[DriveLetters]\nC=/\n"));
    kernel_ = work_.path() + "/vmlinuz-test";
    // 5000 bytes of 'k', enough for a file to copy and check.
    ASSERT_TRUE(make_file(kernel_, std::string(5000, 'k')));
    modules_ = work_.path() + "/modules";
    fs::create_directories(modules_ + "/kernel/drivers/ata");
    fs::create_directories(modules_ + "/kernel/fs/ext4");
    for (const char* m : {"kernel/drivers/ata/libata.ko", "kernel/drivers/ata/ata_piix.ko", "kernel/fs/ext4/ext4.ko",
                          "kernel/fs/jbd2.ko", "kernel/drivers/usb-storage.ko", "kernel/unused.ko"}) {
      ASSERT_TRUE(make_file(modules_ + "/" + m, m));
    }
    // modules.dep gives each module before the colon and its dependencies after it; unused.ko is
    // listed, yet nothing the build wants needs it.
    ASSERT_TRUE(make_file(modules_ + "/modules.dep",
                          "kernel/drivers/ata/libata.ko:\n"
                          "kernel/drivers/ata/ata_piix.ko: kernel/drivers/ata/libata.ko\n"
                          "kernel/fs/ext4/ext4.ko: kernel/fs/jbd2.ko\n"
                          "kernel/fs/jbd2.ko:\n"
                          "kernel/drivers/usb-storage.ko: kernel/drivers/ata/libata.ko\n"
                          "kernel/unused.ko:\n"));
    options_.kernel = kernel_;
    options_.modules_dir = modules_;

    root_ = work_.path() + "/root";
    boot_ = work_.path() + "/boot";
    fs::create_directories(root_ + "/etc/grub.d");
    fs::create_directories(boot_ + "/grub");
    // GRUB's scripts have to be executable, hence mode 0755.
    ASSERT_TRUE(make_file(root_ + "/etc/grub.d/00_header", "#!/bin/sh\necho 'set timeout=0'\n", 0755));
    // A grub-mkconfig from the test fixtures, placed in the suite's home.
    fs::copy_file(std::string(TAV_SOURCE_DIR) + "/tests/fixtures/grub_mkconfig_standin.sh", home_file("grub-mkconfig"));
    ::chmod(home_file("grub-mkconfig").c_str(), 0755);
    ASSERT_TRUE(make_file(boot_ + "/grub/grub.cfg", "set timeout=0\n"));
    place_.root_dir = root_;
    place_.boot_dir = boot_;
    place_.rescue_fs_uuid = "1234-5678";
    place_.rescue_fs_path = "/tav-rescue";
  }

  // The members of an initramfs.
  std::set<std::string> members(const std::string& initrd) {
    // Lists the archive members through gzip and cpio -it; errors are discarded, so an unreadable
    // archive gives an empty set.
    std::set<std::string> names;
    std::istringstream list(shell_output("gzip -dc '" + initrd + "' | cpio -it --quiet 2>/dev/null"));
    for (std::string line; std::getline(list, line);) names.insert(line);
    return names;
  }
  std::string member_text(const std::string& initrd, const std::string& member) {
    // Extracts a single member to stdout; a member that is missing gives an empty string.
    return shell_output("cd '" + work_.path() + "' && gzip -dc '" + initrd + "' | cpio -i --quiet --to-stdout '" +
                        member + "' 2>/dev/null");
  }

  TempDir work_;
  std::string kernel_, modules_, root_, boot_;
  RescueBuildOptions options_;
  RescuePlace place_;
};

TEST_F(RescueFilesTest, BuildHoldsProgramsLibrariesModulesAndTheMarker) {
  // Reading the initramfs back needs cpio.
  if (find_program("cpio").empty()) GTEST_SKIP() << "cpio is missing";
  const std::string out = work_.path() + "/out";
  fs::create_directories(out);
  RescueManifest manifest;
  const Status st = build_rescue_system(options_, out, &manifest);
  ASSERT_TRUE(st.is_ok()) << st.message();
  // The kernel is copied byte for byte as vmlinuz.
  EXPECT_EQ(read_text(out + "/vmlinuz"), read_text(kernel_));
  const std::set<std::string> names = members(out + "/initrd.img");
  for (const char* wanted : {"init", "bin/busybox", "bin/sh", "opt/tav/bin/tav", "opt/tav/bin/tavrescue",
                             "opt/tav/Settings.ini", "opt/tav/lang/lang.en-us.xml", "etc/tav-rescue.ini",
                             "etc/tav-modules", "lib/modules/modules/kernel/fs/ext4/ext4.ko"}) {
    EXPECT_EQ(names.count(wanted), 1u) << wanted;
  }
  // Every library ldd lists for the programs, at the path the loader looks for it.
  std::vector<std::string> libraries, missing;
  ASSERT_TRUE(program_libraries("/bin/true", &libraries, &missing).is_ok());
  ASSERT_FALSE(libraries.empty());
  for (const std::string& lib : libraries) EXPECT_EQ(names.count(lib.substr(1)), 1u) << lib;
  EXPECT_TRUE(missing.empty());
  // Modules: what a wanted one needs comes first; others stay out.
  EXPECT_EQ(member_text(out + "/initrd.img", "etc/tav-modules"),
            "/lib/modules/modules/kernel/drivers/ata/libata.ko\n/lib/modules/modules/kernel/drivers/ata/ata_piix.ko\n"
            "/lib/modules/modules/kernel/drivers/usb-storage.ko\n"
            "/lib/modules/modules/kernel/fs/jbd2.ko\n/lib/modules/modules/kernel/fs/ext4/ext4.ko\n");
  EXPECT_EQ(names.count("lib/modules/modules/kernel/unused.ko"), 0u);
  const std::string settings = member_text(out + "/initrd.img", "opt/tav/Settings.ini");
  // The packed Settings.ini gains the Console line and loses the DriveLetters section.
  EXPECT_NE(settings.find("Console=tavrescue /RestoreSnap"), std::string::npos) << settings;
  EXPECT_EQ(settings.find("DriveLetters"), std::string::npos) << settings;
  EXPECT_NE(member_text(out + "/initrd.img", "etc/tav-rescue.ini").find("IsTavWpe=Yes"), std::string::npos);

  // The same inputs make the same bytes.
  const std::string first = read_text(out + "/initrd.img");
  // A second build into the same directory must reproduce the first one's bytes.
  ASSERT_TRUE(build_rescue_system(options_, out, &manifest).is_ok());
  EXPECT_EQ(read_text(out + "/initrd.img"), first);
}

TEST_F(RescueFilesTest, CheckFindsChangedAndMissingFilesAndRepairMendsThem) {
  RecordingNotify notify;
  // Before any install the rescue files are missing, so a fix is needed.
  ASSERT_EQ(TavIsNeedFixWinpe(place_), 1);
  ASSERT_EQ(TavInstallWinpe(&notify, place_, options_, 0), 1) << (notify.boxes.empty() ? "" : notify.boxes.back());
  EXPECT_EQ(notify.last_percent, 100);
  EXPECT_EQ(TavIsNeedFixWinpe(place_), 0);
  // The install also writes a marker file under the root's etc/tav.
  EXPECT_TRUE(fs::exists(root_ + "/etc/tav/msimsdmf.srg"));
  EXPECT_TRUE(grub_entry_installed(place_));
  // Verification succeeds while every CRC matches.
  EXPECT_EQ(TavVerifyFiles(&notify, place_, 1, {}), 1);

  const std::string initrd = place_.rescue() + "/initrd.img";
  const std::string kernel = place_.rescue() + "/vmlinuz";
  // A single change to the installed files, whether it should make the rescue system need a fix,
  // and the box the verification should show; an empty message skips the verification.
  struct Damage {
    const char* name;
    std::function<void()> apply;
    int need_fix;            // TavIsNeedFixWinpe afterwards
    std::string message;     // the box TavVerifyFiles shows
  };
  const std::vector<Damage> cases = {
      {"a byte of the initramfs",
       [&] {
         // Overwrites one byte at offset 100 in place without truncating; the size stays the same
         // and only the CRC can notice. In these cases a changed file does not make a fix needed,
         // while a missing one does.
         std::fstream f(initrd, std::ios::in | std::ios::out | std::ios::binary);
         f.seekp(100);
         f.put('\x5a');
       },
       0, "File " + initrd + " crc is incorrect."},
      {"the kernel removed", [&] { fs::remove(kernel); }, 1, "File " + kernel + " not found."},
      {"the installed suite changed since the build",
       [&] { ASSERT_TRUE(make_file(home_file("lang/lang.en-us.xml"), "<lang version='2'/>")); }, 0,
       "File " + initrd + " (/opt/tav/lang/lang.en-us.xml, made from " + home_file("lang/lang.en-us.xml") +
           ") crc is incorrect."},
      {"the entry's script removed", [&] { fs::remove(place_.grub_script()); }, 1, ""},
  };
  for (const Damage& d : cases) {
    SCOPED_TRACE(d.name);
    d.apply();
    EXPECT_EQ(TavIsNeedFixWinpe(place_), d.need_fix);
    if (!d.message.empty()) {
      notify.boxes.clear();
      EXPECT_EQ(TavVerifyFiles(&notify, place_, 1, {}), 0);
      ASSERT_EQ(notify.boxes.size(), 1u);
      EXPECT_EQ(notify.boxes[0], d.message);
    }
    // Repair: the install again.
    ASSERT_EQ(TavInstallWinpe(&notify, place_, options_, 0), 1);
    EXPECT_EQ(TavIsNeedFixWinpe(place_), 0);
    EXPECT_EQ(TavVerifyFiles(&notify, place_, 1, {}), 1);
  }

  // Removal: the entry, then the files; the directory goes with them.
  std::string error;
  // The boot entry goes first, then the files; grub.cfg returns to its original text.
  ASSERT_TRUE(remove_grub_entry(place_, &error)) << error;
  // An empty string means nothing failed.
  EXPECT_EQ(TavRemoveWinpeFiles(place_), "");
  EXPECT_FALSE(fs::exists(place_.rescue()));
  EXPECT_FALSE(fs::exists(root_ + "/etc/tav/msimsdmf.srg"));
  EXPECT_EQ(read_text(place_.grub_config()), "set timeout=0\n");
}

TEST_F(RescueFilesTest, MissingSourcesStopTheInstallBeforeAnythingIsWritten) {
  // A source program is missing before the install starts.
  fs::remove(home_file("bin/tavrescue"));
  RecordingNotify notify;
  // The install fails with one box that names the missing file.
  EXPECT_EQ(TavInstallWinpe(&notify, place_, options_, 0), 0);
  ASSERT_EQ(notify.boxes.size(), 1u);
  EXPECT_NE(notify.boxes[0].find(home_file("bin/tavrescue")), std::string::npos) << notify.boxes[0];
  EXPECT_FALSE(fs::exists(place_.rescue()));
  std::string missing;
  // Missing paths are listed one after another, each ending in "\r\n".
  TavWpeFilesExist(missing, 0, 4096, options_);
  EXPECT_EQ(missing, home_file("bin/tavrescue") + "\r\n");
  // Without GRUB 2 the install is refused with what is missing.
  fs::copy_file("/bin/true", home_file("bin/tavrescue"));
  ::chmod(home_file("bin/tavrescue").c_str(), 0755);
  // Without grub.cfg the place does not start through GRUB 2.
  fs::remove(place_.grub_config());
  notify.boxes.clear();
  EXPECT_EQ(TavInstallWinpe(&notify, place_, options_, 0), 0);
  ASSERT_EQ(notify.boxes.size(), 1u);
  EXPECT_NE(notify.boxes[0].find("does not start through GRUB 2"), std::string::npos);
}

TEST(RescueFileSizes, SizesAreRoundedToTheCluster) {
  TempDir dir;
  ASSERT_TRUE(make_file(dir.file("k"), "x"));
  RescueBuildOptions options;
  options.kernel = dir.file("k");
  // A modules directory that does not exist.
  options.modules_dir = "none";
  options.programs = {"/bin/true"};
  options.busybox = dir.file("k");  // not an ELF: missing as a static busybox
  std::string missing;
  // The total is rounded up to the 4096-byte cluster; the 1-byte kernel alone already takes a
  // whole cluster.
  const uint64_t bytes = TavWpeFilesExist(missing, 0, 4096, options);
  EXPECT_EQ(bytes % 4096, 0u);
  EXPECT_GE(bytes, 4096u);
  // A busybox that is not linked statically is reported as missing.
  EXPECT_NE(missing.find("linked statically"), std::string::npos) << missing;
}

TEST(RescueKernel, VersionComesFromTheBootHeader) {
  TempDir dir;
  // A Linux boot image header: the "HdrS" magic at 0x202 and, at 0x20E, the offset of the version
  // string counted from 0x200, little-endian.
  std::string image(0x4000, '\0');
  image.replace(0x202, 4, "HdrS");
  // 0x3000 - 0x200 = 0x2E00, stored as the bytes 0x00 and 0x2E.
  const uint16_t at = 0x3000 - 0x200;
  image[0x20E] = char(at & 0xFF);
  image[0x20F] = char(at >> 8);
  image.replace(0x3000, 40, std::string("6.1.0-58-amd64 (debian-kernel@lists) #1") );
  ASSERT_TRUE(make_file(dir.file("bz"), image));
  // The version ends at the first space.
  EXPECT_EQ(kernel_version_of(dir.file("bz")), "6.1.0-58-amd64");
  ASSERT_TRUE(make_file(dir.file("plain"), std::string(0x4000, 'x')));
  // A file without the header gives an empty version.
  EXPECT_EQ(kernel_version_of(dir.file("plain")), "");
}

TEST(RescueRequestWords, KernelCommandLineCarriesTheFlowAndTheSnapshot) {
  struct Case {
    const char* line;
    bool ok;
    RescueRequest::Flow flow;
    uint32_t snapshot;
  };
  // A line without tav words parses with no flow; flow names are taken in any case; "latest" gives
  // snapshot 0; an unknown flow, a snapshot of 0 and a number with trailing characters are
  // rejected; the trailing newline is accepted.
  const Case cases[] = {
      {"BOOT_IMAGE=/vmlinuz console=ttyS0 quiet", true, RescueRequest::Flow::kNone, 0},
      {"console=ttyS0 tav.rescue tav.flow=RestoreSnap tav.snapshot=latest\n", true, RescueRequest::Flow::kRestore, 0},
      {"tav.flow=restoresnap tav.snapshot=12", true, RescueRequest::Flow::kRestore, 12},
      {"tav.flow=CreateSnap", true, RescueRequest::Flow::kBackup, 0},
      {"tav.flow=Format", false, RescueRequest::Flow::kNone, 0},
      {"tav.flow=RestoreSnap tav.snapshot=0", false, RescueRequest::Flow::kNone, 0},
      {"tav.flow=RestoreSnap tav.snapshot=3x", false, RescueRequest::Flow::kNone, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    RescueRequest r;
    std::string error;
    EXPECT_EQ(parse_rescue_request(c.line, &r, &error), c.ok) << error;
    if (!c.ok) continue;
    EXPECT_EQ(r.flow, c.flow);
    EXPECT_EQ(r.snapshot, c.snapshot);
    // Written and read back, the request stays the same.
    RescueRequest again;
    // The words the request writes must parse back into the same flow and snapshot.
    ASSERT_TRUE(parse_rescue_request(r.words(), &again, &error));
    EXPECT_EQ(again.flow, r.flow);
    EXPECT_EQ(again.snapshot, r.snapshot);
  }
}

}  // namespace
}  // namespace tav::services
