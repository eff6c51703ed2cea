// The rescue system's sources and its build: kernel, libraries by ldd, modules by modules.dep,
// the initramfs and its list.
#include "services/rescue_build.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include "core/console_pipe.h"
#include "core/file_utils.h"
#include "core/ini_file.h"
#include "core/last_error.h"
#include "core/program_dir.h"
#include "disk/tool_run.h"
#include "services/cpio_archive.h"
#include "services/notify_copy.h"
#include "services/tav_notify.h"

namespace tav::services {

namespace {

// Modules the rescue system loads (names as in modules.dep, '-' and '_' alike), with what they
// need: the disk controllers of PCs and emulators, USB storage, NVMe, virtio, MMC, ext2/3/4 and
// FAT with the code pages FAT names need, and a USB keyboard for the console.
const char* const kWantedModules[] = {
    "ata_piix", "ata_generic", "pata_acpi", "ahci", "sd_mod", "sr_mod", "virtio_pci", "virtio_blk", "virtio_scsi",
    "nvme", "usb_storage", "uas", "xhci_pci", "ehci_pci", "ohci_pci", "uhci_hcd", "mmc_block", "sdhci_pci",
    "ext4", "vfat", "nls_cp437", "nls_utf8", "nls_iso8859_1", "crc32c_generic", "crc32c_intel", "usbhid",
    "hid_generic", "hid"};

// True only when stat, following links, finds a regular file; a missing path or a directory gives
// false.
bool is_regular(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// The size stat reports through links, or 0 when the path cannot be stat'ed, so a missing source
// adds nothing to a total.
uint64_t size_of(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? uint64_t(st.st_size) : 0;
}

// Drops the directory and everything from ".ko" on, then turns '-' into '_' so names match
// kWantedModules: "kernel/drivers/usb/storage/usb-storage.ko.xz" gives "usb_storage".
std::string module_name(const std::string& file) {
  std::string name = file.substr(file.rfind('/') + 1);
  name = name.substr(0, name.find(".ko"));
  std::replace(name.begin(), name.end(), '-', '_');
  return name;
}

// An ELF file without a program interpreter (PT_INTERP): linked statically.
bool is_static_elf(const std::string& path) {
  std::string bytes;
  // The whole file is read; a file shorter than the 64-byte ELF64 header, or without the ELF
  // magic, is reported as not static.
  if (read_whole_file(path, &bytes) != 0 || bytes.size() < 64 || bytes.compare(0, 4, "\x7f" "ELF") != 0) return false;
  if (bytes[4] != 2) return false;  // 64-bit only
  // Reads the little-endian 16-bit field at a byte offset of the file.
  auto u16 = [&](size_t at) { return uint16_t(uint8_t(bytes[at]) | uint8_t(bytes[at + 1]) << 8); };
  uint64_t phoff = 0;
  // e_phoff, the program header table's offset, is the 8 little-endian bytes at 0x20, assembled
  // here from the highest byte down.
  for (int i = 7; i >= 0; --i) phoff = phoff << 8 | uint8_t(bytes[0x20 + size_t(i)]);
  // e_phentsize and e_phnum of the ELF64 header give the size of each program header and their
  // count.
  const uint16_t phentsize = u16(0x36), phnum = u16(0x38);
  for (uint16_t i = 0; i < phnum; ++i) {
    const uint64_t at = phoff + uint64_t(i) * phentsize;
    if (at + 4 > bytes.size()) return false;
    // p_type is the first 4 bytes of an entry; 3 is PT_INTERP, so a named dynamic loader makes the
    // file not static.
    if (uint8_t(bytes[at]) == 3 && bytes[at + 1] == 0 && bytes[at + 2] == 0 && bytes[at + 3] == 0) return false;
  }
  return true;
}

// The running release's kernel wins; otherwise the greatest "vmlinuz-" name in /boot by plain
// string comparison, not by version, or empty when there is none.
std::string default_kernel() {
  struct utsname u {};
  if (::uname(&u) == 0) {
    const std::string running = std::string("/boot/vmlinuz-") + u.release;
    if (is_regular(running)) return running;
  }
  std::string newest;
  if (DIR* d = ::opendir("/boot")) {
    while (const dirent* e = ::readdir(d)) {
      const std::string name = e->d_name;
      if (name.rfind("vmlinuz-", 0) == 0 && name > newest) newest = name;
    }
    ::closedir(d);
  }
  // An empty result makes collect_rescue_sources report "/boot/vmlinuz-*" as missing.
  return newest.empty() ? newest : "/boot/" + newest;
}

// Writes `bytes` to dir/name under a temporary name, then renames it.
Status put_file(const std::string& dir, const std::string& name, const std::string& bytes) {
  // The message carries strerror(errno) as it stands after the failed write.
  if (write_file_atomically(dir + "/" + name, bytes) != 0) {
    return Status::io_error("cannot write " + dir + "/" + name + ": " + std::strerror(errno));
  }
  return Status::ok();
}

// The program directory's Settings.ini with the rescue program as the console.
std::string rescue_settings(const std::string& source) {
  std::string bytes;
  read_whole_file(source, &bytes);
  // Everything in the source stays except the Console value set here and the two sections removed
  // below.
  IniDocument doc = IniDocument::parse(bytes);
  doc.set_value("Settings", "Console", kRescueConsoleCommand);
  doc.remove_section("DriveLetters");  // the rescue system gives its own
  doc.remove_section("Rescue");
  return doc.serialize();
}

// A copy of a program without its debugging sections, in `temp_dir`; the program itself when
// objcopy is not there or fails.
std::string stripped_copy(const std::string& program, const std::string& temp_dir) {
  const std::string objcopy = find_program("objcopy");
  // Without objcopy the unstripped program goes into the archive.
  if (objcopy.empty()) return program;
  // The copy keeps the program's file name inside temp_dir, which build_rescue_system deletes when
  // it returns.
  const std::string out = temp_dir + "/" + program.substr(program.rfind('/') + 1);
  disk::ToolRun run;
  // A failed objcopy run falls back to the original, so stripping never stops a build.
  if (!run.run({objcopy, "--strip-debug", program, out})) return program;
  return out;
}

}  // namespace

std::string kernel_version_of(const std::string& kernel_path) {
  std::ifstream in(kernel_path, std::ios::binary);
  // Only the first 64 KiB are read; gcount shrinks head to what a shorter file held.
  std::string head(65536, '\0');
  in.read(head.data(), std::streamsize(head.size()));
  head.resize(size_t(in.gcount()));
  // The boot protocol's header: "HdrS" at 0x202, the version string's offset - 0x200 at 0x20E.
  if (head.size() < 0x210 || head.compare(0x202, 4, "HdrS") != 0) return {};
  // Worked example: bytes 0x80 0x3E at 0x20E give 0x3E80 + 0x200 = 0x4080 as the string's offset
  // in the file.
  const size_t at = size_t(uint8_t(head[0x20E]) | uint8_t(head[0x20F]) << 8) + 0x200;
  // An offset beyond what was read gives an empty version.
  if (at >= head.size()) return {};
  // The release ends at the first space or NUL: "6.1.0-58-amd64 (builder) #1 SMP" gives
  // "6.1.0-58-amd64".
  const size_t end = head.find_first_of(std::string(" \0", 2), at);
  return head.substr(at, end == std::string::npos ? std::string::npos : end - at);
}

Status program_libraries(const std::string& program, std::vector<std::string>* libraries,
                         std::vector<std::string>* missing) {
  // Only libraries is cleared; missing names are appended to what the caller already holds.
  libraries->clear();
  if (is_static_elf(program)) return Status::ok();
  std::string ldd = find_program("ldd");
  if (ldd.empty()) return Status::not_found("ldd is not installed (package libc-bin)");
  disk::ToolRun run;
  // The run's result is not checked here; it matters only after parsing, below.
  run.run({ldd, program});
  for (const std::string& line : run.lines()) {
    // "\tlibc.so.6 => /lib/x86_64-linux-gnu/libc.so.6 (0x...)", "\t/lib64/ld-linux-x86-64.so.2 (0x...)",
    // "\tlibfoo.so.1 => not found", "\tlinux-vdso.so.1 (0x...)".
    std::istringstream words(line);
    std::string first, arrow, target;
    words >> first >> arrow;
    // After "=>" an absolute path is taken as the library; "=> not found" reads "not" as the
    // target and records the name before the arrow as missing.
    if (arrow == "=>") {
      words >> target;
      if (target == "not") {
        missing->push_back(first + " (needed by " + program + ")");
      } else if (!target.empty() && target[0] == '/') {
        libraries->push_back(target);
      }
    } else if (!first.empty() && first[0] == '/') {
      libraries->push_back(first);
    }
  }
  for (const std::string& line : run.lines()) {
    // This message counts as a program with no libraries, not as a failure.
    if (line.find("not a dynamic executable") != std::string::npos) return Status::ok();
  }
  // A failed ldd run makes the call fail only when no library was parsed.
  if (!run.Succeeded() && libraries->empty()) {
    return Status::io_error("ldd " + program + " failed: " + run.last_lines(3));
  }
  return Status::ok();
}

std::vector<std::string> rescue_modules(const std::string& modules_dir) {
  std::ifstream dep(modules_dir + "/modules.dep");
  std::map<std::string, std::vector<std::string>> needs;  // file -> files it needs
  std::map<std::string, std::string> by_name;             // module name -> file
  for (std::string line; std::getline(dep, line);) {
    const size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    const std::string file = line.substr(0, colon);
    std::istringstream rest(line.substr(colon + 1));
    std::vector<std::string> files;
    for (std::string f; rest >> f;) files.push_back(f);
    needs[file] = files;
    // Of two lines with the same module name, the later file replaces the earlier in by_name.
    by_name[module_name(file)] = file;
  }
  std::vector<std::string> order;
  std::set<std::string> placed;
  // modules.dep lists every module a module needs, directly or not, the deepest last.
  for (const char* wanted : kWantedModules) {
    const auto it = by_name.find(wanted);
    if (it == by_name.end()) continue;  // built in, or not in this kernel
    // Example: "a.ko: b.ko c.ko", where b needs c, lists c last; reversed and with a appended it
    // is c, b, a, so each file follows what it needs.
    std::vector<std::string> chain = needs[it->second];
    std::reverse(chain.begin(), chain.end());
    chain.push_back(it->second);
    for (const std::string& f : chain) {
      // A file needed by several wanted modules keeps its first place only.
      if (placed.insert(f).second) order.push_back(f);
    }
  }
  return order;
}

std::string RescueManifest::to_ini() const {
  IniDocument doc;
  doc.set_value("Rescue", "Kernel", kernel_source);
  doc.set_value("Rescue", "KernelVersion", kernel_version);
  // Each value is "crc size" in decimal; each member becomes "path=crc size source" in
  // [Initramfs], in member order, the form from_ini reads back.
  doc.set_value("Files", kRescueKernelName, std::to_string(kernel_crc) + " " + std::to_string(kernel_size));
  doc.set_value("Files", kRescueInitrdName, std::to_string(initrd_crc) + " " + std::to_string(initrd_size));
  std::vector<std::string> entries;
  for (const RescueMember& m : members) {
    entries.push_back(m.path + "=" + std::to_string(m.crc) + " " + std::to_string(m.size) + " " + m.source);
  }
  doc.replace_entries("Initramfs", entries);
  return doc.serialize();
}

bool RescueManifest::from_ini(const std::string& text, RescueManifest* manifest) {
  const IniDocument doc = IniDocument::parse(text);
  *manifest = RescueManifest();
  manifest->kernel_source = doc.value("Rescue", "Kernel").value_or("");
  manifest->kernel_version = doc.value("Rescue", "KernelVersion").value_or("");
  auto sum_and_size = [&](const char* key, uint32_t* crc, uint64_t* size) {
    std::istringstream in(doc.value("Files", key).value_or(""));
    // Both numbers must parse; a missing key reads as "" and fails the whole list.
    return bool(in >> *crc >> *size);
  };
  if (!sum_and_size(kRescueKernelName, &manifest->kernel_crc, &manifest->kernel_size) ||
      !sum_and_size(kRescueInitrdName, &manifest->initrd_crc, &manifest->initrd_size)) {
    return false;
  }
  for (const std::string& entry : doc.section_entries("Initramfs")) {
    const size_t eq = entry.find('=');
    // Any entry without '=' makes the whole list invalid.
    if (eq == std::string::npos) return false;
    RescueMember m;
    // The path ends at the first '=' of the entry.
    m.path = entry.substr(0, eq);
    std::istringstream in(entry.substr(eq + 1));
    if (!(in >> m.crc >> m.size)) return false;
    // getline after skipping whitespace takes the rest of the entry, so a source with spaces
    // survives.
    std::getline(in >> std::ws, m.source);
    manifest->members.push_back(m);
  }
  // A list without a [Rescue] Kernel value is rejected even when all sums parsed.
  return !manifest->kernel_source.empty();
}

Status collect_rescue_sources(const RescueBuildOptions& options, RescueManifest* manifest,
                              std::vector<std::string>* missing) {
  *manifest = RescueManifest();
  manifest->kernel_source = options.kernel.empty() ? default_kernel() : options.kernel;
  if (manifest->kernel_source.empty() || !is_regular(manifest->kernel_source)) {
    // The glob stands for a kernel that was never found; otherwise the path given is reported.
    missing->push_back(manifest->kernel_source.empty() ? std::string("/boot/vmlinuz-*") : manifest->kernel_source);
  } else {
    // The version comes only from an existing kernel; when empty, no default modules directory is
    // derived below.
    manifest->kernel_version = kernel_version_of(manifest->kernel_source);
  }
  // Adds by initramfs path; the first source for a path wins, so a library two programs need goes
  // in once.
  auto add = [&](const std::string& path, const std::string& source) {
    for (const RescueMember& m : manifest->members) {
      if (m.path == path) return;
    }
    manifest->members.push_back(RescueMember{path, source, 0, 0});
  };

  const std::string busybox = options.busybox.empty() ? std::string("/bin/busybox") : options.busybox;
  // busybox must be static because no libraries are collected for it.
  if (!is_regular(busybox)) {
    missing->push_back(busybox + " (package busybox-static)");
  } else if (!is_static_elf(busybox)) {
    missing->push_back(busybox + " linked statically (package busybox-static)");
  } else {
    add("/bin/busybox", busybox);
  }

  std::vector<std::string> programs = options.programs;
  if (programs.empty()) {
    for (const char* name : {"tav", "tavrescue"}) {
      const std::string path = suite_program(name);
      if (path.empty()) {
        // A program the suite does not have is reported under the program directory's bin.
        missing->push_back(program_dir() + "bin/" + name);
      } else {
        programs.push_back(path);
      }
    }
  }
  for (const std::string& program : programs) {
    if (!is_regular(program)) {
      missing->push_back(program);
      continue;
    }
    // Programs go in by file name, "/usr/local/bin/tav" as "/opt/tav/bin/tav"; their libraries
    // keep their absolute paths.
    add(std::string(kRescueProgramDir) + "/bin/" + program.substr(program.rfind('/') + 1), program);
    std::vector<std::string> libraries;
    // Only a Status error, such as ldd not being installed, stops collection; unfound libraries
    // were already appended to missing.
    if (Status st = program_libraries(program, &libraries, missing); !st.is_ok()) return st;
    for (const std::string& lib : libraries) add(lib, lib);
  }

  const std::string lang_dir = program_dir() + "lang";
  if (DIR* d = ::opendir(lang_dir.c_str())) {
    std::vector<std::string> names;
    while (const dirent* e = ::readdir(d)) {
      const std::string name = e->d_name;
      if (name.rfind("lang.", 0) == 0 && name.size() > 4 && name.compare(name.size() - 4, 4, ".xml") == 0) {
        names.push_back(name);
      }
    }
    ::closedir(d);
    // Sorting makes the member order independent of readdir's order.
    std::sort(names.begin(), names.end());
    for (const std::string& name : names) add(std::string(kRescueProgramDir) + "/lang/" + name, lang_dir + "/" + name);
  }

  std::string modules_dir = options.modules_dir;
  // Example: version "6.1.0-58-amd64" gives "/lib/modules/6.1.0-58-amd64".
  if (modules_dir.empty() && !manifest->kernel_version.empty()) modules_dir = "/lib/modules/" + manifest->kernel_version;
  // "none" skips modules, as does an unknown version with no directory given.
  if (!modules_dir.empty() && modules_dir != "none") {
    if (!is_regular(modules_dir + "/modules.dep")) {
      missing->push_back(modules_dir + "/modules.dep (the modules of kernel " + manifest->kernel_version + ")");
    } else {
      // With no version, the directory's last component names the target: "/srv/mods/6.1.0"
      // becomes "/lib/modules/6.1.0".
      const std::string target_dir = "/lib/modules/" + (manifest->kernel_version.empty()
                                                            ? modules_dir.substr(modules_dir.rfind('/') + 1)
                                                            : manifest->kernel_version);
      // rescue_modules' dependency order becomes member order, which build_rescue_system carries
      // into /etc/tav-modules.
      for (const std::string& file : rescue_modules(modules_dir)) add(target_dir + "/" + file, modules_dir + "/" + file);
    }
  }
  return Status::ok();
}

Status build_rescue_system(const RescueBuildOptions& options, const std::string& out_dir, RescueManifest* manifest) {
  std::vector<std::string> missing;
  if (Status st = collect_rescue_sources(options, manifest, &missing); !st.is_ok()) return st;
  if (!missing.empty()) {
    std::string list;
    // Every missing source is joined into one message, separated by ", ".
    for (const std::string& m : missing) list += (list.empty() ? "" : ", ") + m;
    return Status::not_found("the rescue system cannot be built without " + list);
  }

  // The sums are of the sources, taken before any stripping, so the list can later be checked
  // against the sources.
  for (RescueMember& m : manifest->members) {
    m.size = size_of(m.source);
    if (!file_crc(m.source, &m.crc)) return Status::io_error("cannot read " + m.source + ": " + std::strerror(errno));
  }

  // mkdtemp replaces the XXXXXX in place, so the template must be a writable array.
  char temp_template[] = "/tmp/tav-rescue-XXXXXX";
  const char* temp = ::mkdtemp(temp_template);
  if (temp == nullptr) return Status::io_error(std::string("cannot make a temporary directory: ") + std::strerror(errno));
  const std::string temp_dir = temp;
  // The destructor deletes the temporary directory, stripped copies included, on every return
  // below.
  struct TempCleanup {
    std::string dir;
    ~TempCleanup() { TavDeleteDir(dir.c_str(), 1); }
  } cleanup{temp_dir};

  // Progress: the bytes read into the archive, then the kernel's copy.
  ByteProgress progress;
  // The total starts with the kernel's size; each archived file's size is added in the loop.
  progress.total = size_of(manifest->kernel_source);
  CpioArchive archive;
  std::string module_list;
  const std::string settings_source = program_file("Settings.ini");
  for (const RescueMember& m : manifest->members) {
    // Only members under kRescueProgramDir/bin are stripped.
    const bool program = m.path.rfind(std::string(kRescueProgramDir) + "/bin/", 0) == 0;
    const std::string source = program ? stripped_copy(m.source, temp_dir) : m.source;
    // ".xml" language files get 0644; every other member, libraries and modules included, gets
    // 0755.
    archive.add_file(m.path, source, m.path.compare(m.path.size() - 4, 4, ".xml") == 0 ? 0644 : 0755);
    progress.total += size_of(source);
    // Only paths ending exactly in ".ko" are listed, one per line, in member order.
    if (m.path.size() > 3 && m.path.compare(m.path.size() - 3, 3, ".ko") == 0) module_list += m.path + "\n";
  }
  for (const RescueMember& m : manifest->members) {
    if (m.path != "/bin/busybox") continue;
    // The applets, as links to busybox.
    disk::ToolRun list;
    // If listing fails, no applet links are made; busybox itself is still in the archive.
    if (list.run({m.source, "--list-full"})) {
      for (const std::string& applet : list.lines()) {
        // Entries naming busybox are skipped so it is not linked to itself; paths already in the
        // archive keep their file.
        if (applet.empty() || applet.find("busybox") != std::string::npos) continue;
        const std::string path = "/" + applet;
        if (!archive.has(path)) archive.add_symlink(path, "/bin/busybox");
      }
    }
  }
  archive.add_bytes("/init", rescue_init_script(), 0755);
  archive.add_bytes("/etc/tav-modules", module_list);
  // The marker file that tells the programs they run in the rescue system.
  archive.add_bytes("/etc/tav-rescue.ini", "[System]\nIsTavWpe=Yes\nInstallType=Rescue\n");
  archive.add_bytes(std::string(kRescueProgramDir) + "/Settings.ini", rescue_settings(settings_source));
  // Empty directories for the start script to mount on.
  for (const char* dir : {"/dev", "/proc", "/sys", "/tmp", "/run", "/media", "/root", "/mnt"}) archive.add_directory(dir);

  // Hidden temporary names inside out_dir keep both renames within one file system and the old
  // files untouched until then.
  const std::string initrd_temp = out_dir + "/." + kRescueInitrdName + ".new";
  const std::string kernel_temp = out_dir + "/." + kRescueKernelName + ".new";
  notify_report(kNotifyItem, "%s/%s", out_dir.c_str(), kRescueInitrdName);
  // Each chunk's bytes go to the progress; returning false once the user cancels stops the write.
  Status st = archive.write(initrd_temp, [&progress](const std::string&, uint64_t bytes) {
    progress.add(bytes);
    return !notify_canceled();
  });
  // copy_file_reported returns 0 on failure; ECANCELED separates a cancel, which TavInstallWinpe
  // does not report, from an I/O error.
  if (st.is_ok() && copy_file_reported(manifest->kernel_source, kernel_temp, &progress, true) == 0) {
    st = get_last_error() == ECANCELED ? Status::cancelled("cancelled")
                                       : Status::io_error("cannot copy " + manifest->kernel_source + " to " + out_dir);
  }
  // The recorded sums are read back from what was written.
  if (st.is_ok() && (!file_crc(initrd_temp, &manifest->initrd_crc) || !file_crc(kernel_temp, &manifest->kernel_crc))) {
    st = Status::io_error("cannot read back the files written to " + out_dir);
  }
  // On any failure both temporary files are removed and the previous files stay.
  if (!st.is_ok()) {
    ::unlink(initrd_temp.c_str());
    ::unlink(kernel_temp.c_str());
    return st;
  }
  // Sizes are taken while the temporary names still exist.
  manifest->initrd_size = size_of(initrd_temp);
  manifest->kernel_size = size_of(kernel_temp);
  // The kernel is renamed first, then the initramfs.
  if (::rename(kernel_temp.c_str(), (out_dir + "/" + kRescueKernelName).c_str()) != 0 ||
      ::rename(initrd_temp.c_str(), (out_dir + "/" + kRescueInitrdName).c_str()) != 0) {
    // errno is saved because the unlinks below can change it.
    const int e = errno;
    ::unlink(initrd_temp.c_str());
    ::unlink(kernel_temp.c_str());
    return Status::io_error("cannot put the rescue system into " + out_dir + ": " + std::strerror(e));
  }
  // The list is written last, after both renames.
  return put_file(out_dir, kRescueListName, manifest->to_ini());
}

}  // namespace tav::services
