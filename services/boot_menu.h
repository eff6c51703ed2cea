// The boot-menu entry of the rescue system: a GRUB 2 menu entry of ours, made by a drop-in
// script in the system's /etc/grub.d and the GRUB configuration tool, and removed again leaving
// the configuration as it was; the one-time boot into it (with a request for the rescue
// program); and the test whether it is installed. Application services (TavPub2).
//
// What an install changes, and how a removal undoes it:
//   ROOT/etc/grub.d/45_tav-rescue    our script (removed);
//   BOOT/grub/grub.cfg               regenerated with our entry. The first install keeps the
//                                    configuration it found as RESCUE/grub.cfg.bak; a removal
//                                    puts that copy back when the configuration is still the one
//                                    our install made, and otherwise (a kernel update ran the
//                                    tool since) runs the tool again without our script;
//   BOOT/grub/grubenv                created when missing (GRUB can only write an existing one);
//                                    a removal deletes it again when the install created it, and
//                                    otherwise unsets the variables of ours.
// The install record RESCUE/entry.ini keeps what is needed for that.
//
// The configuration tool is "grub-mkconfig -o BOOT/grub/grub.cfg": from the program directory
// when one is there (a stand-in), else from PATH, but from PATH only for the running system's
// own root "/": the distribution's tool reads this machine's /etc/grub.d whatever root is meant,
// so another root (an offline system, a test's fixture) needs a tool in the program directory,
// which gets that root in the environment variable TAV_GRUB_ROOT.
#pragma once

#include <string>

namespace tav::services {

// File and entry names.
inline constexpr char kGrubScriptName[] = "45_tav-rescue";
inline constexpr char kGrubEntryId[] = "tav-rescue";
inline constexpr char kRescueDirName[] = "tav-rescue";
inline constexpr char kSavedGrubConfigName[] = "grub.cfg.bak";
inline constexpr char kEntryRecordName[] = "entry.ini";
// The grubenv variable that carries a request to the rescue program for the next boot only.
inline constexpr char kRequestVariable[] = "tav_request";

// Where the rescue system and its entry live.
struct RescuePlace {
  std::string root_dir = "/";        // the system's root (etc/grub.d, etc/default/grub)
  std::string boot_dir = "/boot";    // holds grub/grub.cfg and grub/grubenv
  std::string rescue_dir;            // the rescue system's files; empty: BOOT/tav-rescue
  // The file system that holds rescue_dir, as GRUB finds it: its UUID and the path of
  // rescue_dir inside it. Empty: asked of grub-probe and grub-mkrelpath (the running system).
  std::string rescue_fs_uuid;
  std::string rescue_fs_path;

  std::string rescue() const;        // rescue_dir or BOOT/tav-rescue, without a trailing '/'
  std::string grub_dir() const;      // BOOT/grub
  std::string grub_config() const;   // BOOT/grub/grub.cfg
  std::string grub_env() const;      // BOOT/grub/grubenv
  std::string grub_script() const;   // ROOT/etc/grub.d/45_tav-rescue
};

// The rescue place of the running system, from Settings.ini [Rescue] (RootDir, BootDir,
// RescueDir), each defaulting as above.
RescuePlace default_rescue_place();

// Whether the system starts through GRUB 2: BOOT/grub/grub.cfg exists and ROOT/etc/grub.d is a
// directory. On false, *why says what is missing, as a sentence part.
bool has_grub2(const RescuePlace& place, std::string* why);

// The text of our drop-in script for the place (GRUB finds the rescue files by the file
// system's UUID; the kernel command line gets GRUB_CMDLINE_LINUX of the system, "tav.rescue"
// and the one-time request).
std::string grub_script_text(const std::string& fs_uuid, const std::string& fs_path);

// Installs the entry: our script, the saved configuration (first install only), the
// regenerated configuration and the grubenv. On failure what this call changed is undone and
// *error says why. True on success.
bool install_grub_entry(const RescuePlace& place, std::string* error);
// Removes the entry as described above. True also when there was none.
bool remove_grub_entry(const RescuePlace& place, std::string* error);
// Whether the entry is installed: our script is there and the configuration holds our entry.
bool grub_entry_installed(const RescuePlace& place);
// Sets the next boot (once) to the rescue entry with `request` for the rescue program (kernel
// command-line words such as "tav.flow=RestoreSnap tav.snapshot=latest"; may be empty). True on
// success.
bool set_rescue_boot_once(const RescuePlace& place, const std::string& request, std::string* error);
// Clears a one-time boot into the rescue entry that has not happened yet.
bool clear_rescue_boot_once(const RescuePlace& place, std::string* error);

}  // namespace tav::services

// 1 when the rescue entry is installed on the running system's place (default_rescue_place()).
// The disk number is accepted for the callers of the boot sector's form and not used: the entry
// lives in the GRUB configuration, not in a disk's boot area.
int TavIsGrubMbrInstall(long disk_number);
// Removes the entry of the running system's place. 1 on success (also when none was installed).
int TavUninstallGrubMbr(long disk_number, char drive);
