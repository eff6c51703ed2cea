// Parsing the shared options of the rescue commands.
#include "cli/rescue_args.h"

namespace tav::cli {

// These usage fragments are put together by the rescue and onekey usage texts so every command
// describes the shared options the same way.
const char kRescuePlaceUsage[] =
    "  --root DIR          the system's root, whose etc/grub.d makes the GRUB configuration\n"
    "                      (default /; another root needs grub-mkconfig in the program directory)\n"
    "  --boot-dir DIR      the boot directory holding grub/grub.cfg (default /boot)\n"
    "  --rescue-dir DIR    where the rescue system's files go (default BOOT/tav-rescue)\n"
    "  --rescue-fs UUID:PATH\n"
    "                      the file system GRUB finds the rescue directory on and its path there\n"
    "                      (default: asked of grub-probe; needed for a boot directory that is not\n"
    "                      mounted where it boots from)\n";
const char kRescueBuildUsage[] =
    "  --kernel FILE       the rescue system's kernel (default /boot/vmlinuz-<running release>)\n"
    "  --modules DIR|none  the kernel's modules (default /lib/modules/<its release>)\n";
const char kBackupDriveUsage[] =
    "  --backup-drive L|DIR  the drive (a letter of Settings.ini's [DriveLetters]) or the mount point\n"
    "                      holding the backup directory (default: the drive whose backup\n"
    "                      directory holds snapshots, else the one that has it)\n";

// The error is cleared first, so the caller can tell "not one of these options" (false, empty
// error) from a bad value (false, error set).
bool parse_rescue_option(const std::vector<std::string>& args, size_t* i, RescueArgs* a, std::string* error) {
  error->clear();
  const std::string& word = args[*i];
  if (word == "--help" || word == "-h") {
    a->help = true;
    return true;
  }
  // Only these words take a value. Any other word returns false with no error, so the caller can
  // try its own options.
  static const char* const kValued[] = {"--root", "--boot-dir", "--rescue-dir", "--rescue-fs",
                                        "--kernel", "--modules", "--backup-drive"};
  bool valued = false;
  for (const char* v : kValued) valued = valued || word == v;
  if (!valued) return false;
  // A missing or empty value is refused and *i stays on the option word.
  if (*i + 1 >= args.size() || args[*i + 1].empty()) {
    *error = word + " needs a value";
    return false;
  }
  // Advancing *i here consumes the value, so the caller's loop moves past it to the next word.
  const std::string& value = args[++*i];
  if (word == "--root") {
    a->place.root_dir = value;
  } else if (word == "--boot-dir") {
    a->place.boot_dir = value;
  } else if (word == "--rescue-dir") {
    a->place.rescue_dir = value;
  } else if (word == "--rescue-fs") {
    const size_t colon = value.find(':');
    // The colon may be neither the first character nor the last, and the path after it has to
    // begin with '/'. For example, "abcd:/boot" gives UUID "abcd" and path "/boot".
    if (colon == std::string::npos || colon == 0 || colon + 1 >= value.size() || value[colon + 1] != '/') {
      *error = "--rescue-fs takes UUID:PATH, the path starting with '/' (\"" + value + "\")";
      return false;
    }
    a->place.rescue_fs_uuid = value.substr(0, colon);
    a->place.rescue_fs_path = value.substr(colon + 1);
  } else if (word == "--kernel") {
    a->build.kernel = value;
  } else if (word == "--modules") {
    a->build.modules_dir = value;
  } else if (word == "--backup-drive") {
    // "d" or "d:" both count as a letter. Clearing bit 0x20 turns ASCII lowercase into uppercase,
    // so "d:" becomes 'D'. A and B are refused as letters, and a value starting with '/' is taken
    // as a directory instead.
    const bool letter = value.size() == 1 || (value.size() == 2 && value[1] == ':');
    const char c = value[0];
    if (letter && ((c >= 'C' && c <= 'Z') || (c >= 'c' && c <= 'z'))) {
      a->backup_drive = char(c & ~0x20);
    } else if (value[0] == '/') {
      a->backup_root = value;
    } else {
      *error = "--backup-drive takes a drive letter C-Z or an absolute directory (\"" + value + "\")";
      return false;
    }
  }
  return true;
}

// Only the drive, root, place and face are copied. The caller sets the context's other fields, as
// run_onekey_command does with in_rescue and unattended.
rescue::OneKeyContext onekey_context(const RescueArgs& a, rescue::RescueFace* face) {
  rescue::OneKeyContext c;
  c.face = face;
  c.backup_drive = a.backup_drive;
  c.backup_root = a.backup_root;
  c.place = a.place;
  return c;
}

}  // namespace tav::cli
