// Building the rescue system: the distribution's kernel and an initramfs holding busybox, the
// suite's programs (tav, tavrescue) with the shared libraries the dynamic loader lists for them,
// the kernel modules that reach disks and read their file systems, "Settings.ini" with the
// rescue program as its console, the language files, the marker file that tells the programs
// they run in the rescue system, and the start script. Application services (TavPub2).
//
// The initramfs is a gzip-compressed newc cpio archive written here, the same bytes for the
// same inputs (names sorted, times and owners fixed), so a build can be checked against its
// sources. The list of what went in ("rescue.lst", an INI file beside the kernel and the
// initramfs) keeps every member's source and CRC-32.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/status.h"

namespace tav::services {

// Files of an installed rescue system, in its directory.
inline constexpr char kRescueKernelName[] = "vmlinuz";
inline constexpr char kRescueInitrdName[] = "initrd.img";
inline constexpr char kRescueListName[] = "rescue.lst";
// Inside the initramfs: the program directory and the marker file.
inline constexpr char kRescueProgramDir[] = "/opt/tav";
inline constexpr char kRescueConsoleCommand[] = "tavrescue /RestoreSnap";

struct RescueBuildOptions {
  // The kernel: empty for /boot/vmlinuz-<running release>, else the newest /boot/vmlinuz-*.
  std::string kernel;
  // The kernel's modules: empty for /lib/modules/<the kernel's version>; "none" for none (a
  // kernel with the disk and file-system drivers built in).
  std::string modules_dir;
  // The suite's programs to carry: empty for tav and tavrescue of the program directory.
  std::vector<std::string> programs;
  // busybox linked statically: empty for /bin/busybox (busybox-static).
  std::string busybox;
};

// One member of the initramfs that comes from a file, with the file's sum when built.
struct RescueMember {
  std::string path;    // inside the initramfs ("/opt/tav/bin/tav")
  std::string source;  // the file it was made from
  uint32_t crc = 0;    // CRC-32 of the source
  uint64_t size = 0;   // bytes of the source
};

struct RescueManifest {
  std::string kernel_source;
  std::string kernel_version;  // from the kernel's header; empty when it has none
  std::vector<RescueMember> members;
  // Sums of the files written into the rescue directory.
  uint32_t kernel_crc = 0;
  uint32_t initrd_crc = 0;
  uint64_t kernel_size = 0;
  uint64_t initrd_size = 0;

  std::string to_ini() const;
  static bool from_ini(const std::string& text, RescueManifest* manifest);
};

// The sources of a build: the kernel, busybox, the programs and their libraries, the
// modules, "Settings.ini" and the language files, each with its place in the initramfs. Sources
// that are missing (a library `ldd` cannot find, a program not built) are listed in *missing,
// one name each; a kernel with an unknown version and no modules directory is no error.
Status collect_rescue_sources(const RescueBuildOptions& options, RescueManifest* manifest,
                              std::vector<std::string>* missing);

// Builds the rescue system into `out_dir` (which must exist): vmlinuz, initrd.img and rescue.lst,
// each written under a temporary name and renamed, so a failed build leaves the old files.
// Items and progress go to the current ITavNotify. Errors name the file and the reason.
Status build_rescue_system(const RescueBuildOptions& options, const std::string& out_dir, RescueManifest* manifest);

// The kernel release a bzImage carries ("6.1.0-58-amd64"), or empty.
std::string kernel_version_of(const std::string& kernel_path);

// The shared libraries `ldd` lists for `program` (the loader included), as absolute paths; a
// statically linked program has none. Libraries it cannot find are added to *missing.
Status program_libraries(const std::string& program, std::vector<std::string>* libraries,
                         std::vector<std::string>* missing);

// The module files (paths under `modules_dir`) the rescue system loads, in an order in which
// each comes after the modules it needs (from modules.dep): disk controllers, USB storage, NVMe,
// virtio, ext2/3/4 and FAT with their code pages.
std::vector<std::string> rescue_modules(const std::string& modules_dir);

// The start script (/init) of the rescue system.
std::string rescue_init_script();

}  // namespace tav::services
