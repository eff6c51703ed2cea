// The rescue program's start: the single-instance lock, the switch, and the flow it runs.
#include "rescue/rescue_program.h"

#include <cerrno>

#include "core/named_mutex.h"
#include "core/trace.h"
#include "core/ui_sink.h"
#include "services/mount_client.h"
#include "services/onekey_location.h"
#include "services/onekey_snapshots.h"
#include "services/rescue_files.h"
#include "services/service_connection.h"
#include "rescue/rescue_texts.h"

namespace tav::rescue {

namespace {

// The order of these names must follow RescueSwitch, because parse_rescue_switch returns an index
// into this array and run_rescue_program casts that index to RescueSwitch.
constexpr const char* kSwitches[] = {"RestoreSnap", "CreateSnap", "MountSnap", "Setting", "Install", "Uninstall"};

// Only the first "%s" is replaced with kProductName, and a text without "%s" comes back unchanged;
// for "%s is installed." the result is the product name followed by " is installed.".
std::string with_product(RescueText id) {
  const std::string text = rescue_text(id);
  const size_t at = text.find("%s");
  return at == std::string::npos ? text : text.substr(0, at) + kProductName + text.substr(at + 2);
}

int install(RescueProgramOptions& o) {
  OneKeyContext& c = o.context;
  // A zero from TavIsNeedFixWinpe counts as already installed, so nothing is changed and the flow
  // still ends with 0.
  if (TavIsNeedFixWinpe(c.place) == 0) {
    c.face->ask(kIconInformation, kButtonsOk, with_product(RescueText::kAlreadyInstalled));
    return kFlowOk;
  }
  // A failed install returns 1 with no message box from this flow.
  if (TavInstallWinpe(c.face->notify(), c.place, o.build, 0) == 0) return kFlowFailed;
  c.face->ask(kIconInformation, kButtonsOk, with_product(RescueText::kInstallFinished));
  return kFlowOk;
}

// Silent: no questions; what could not be deleted is listed.
int uninstall(RescueProgramOptions& o, bool ask) {
  OneKeyContext& c = o.context;
  const bool entry = services::grub_entry_installed(c.place);
  // The files count as present whenever the entry is present, so with `ask` the "cannot uninstall"
  // message appears only when neither is found.
  const bool files = TavIsNeedFixWinpe(c.place) == 0 || entry;
  if (ask && !entry && !files) {
    c.face->ask(kIconInformation, kButtonsOk, with_product(RescueText::kCannotUninstall));
    return kFlowOk;
  }
  if (ask && c.face->ask(kIconQuestion, kButtonsYesNo, with_product(RescueText::kConfirmUninstall)) != kAnswerYes) {
    return kFlowCancelled;
  }
  std::string error;
  // The boot entry goes first; if its removal fails, the rescue files are left as they were.
  if (!services::remove_grub_entry(c.place, &error)) {
    c.face->ask(kIconError, kButtonsOk, "Failed to uninstall grub mbr: " + error);
    return kFlowFailed;
  }
  const std::string left = TavRemoveWinpeFiles(c.place);
  if (!left.empty()) {
    c.face->ask(kIconError, kButtonsOk, "Can not delete the following files:\r\n" + left);
    return kFlowFailed;
  }
  if (ask) c.face->ask(kIconInformation, kButtonsOk, with_product(RescueText::kUninstallFinished));
  return kFlowOk;
}

int settings(RescueProgramOptions& o) {
  OneKeyContext& c = o.context;
  const std::string dir = onekey_backup_dir(c, false);
  if (dir.empty()) return kFlowFailed;
  uint32_t days = 0;
  // The current expiry is read first, so an option left negative keeps the stored value; for
  // example, expire_days -1 with auto_delete 1 writes the old days with automatic deletion on.
  int auto_delete = services::snapshot_expiry(dir, &days);
  if (o.expire_days >= 0 || o.auto_delete >= 0) {
    if (o.expire_days >= 0) days = uint32_t(o.expire_days);
    if (o.auto_delete >= 0) auto_delete = o.auto_delete;
    if (services::set_snapshot_expiry(dir, days, auto_delete != 0) == 0) {
      c.face->ask(kIconError, kButtonsOk, "Cannot write " + dir + services::kSnapCfgName);
      return kFlowFailed;
    }
    // The days are read back after the write, so the notes below show what the configuration file
    // now holds.
    services::snapshot_expiry(dir, &days);
  }
  c.face->note("Backup directory: " + dir);
  c.face->note("Snapshots kept for " + std::to_string(days) + " days; expired ones deleted automatically: " +
               (auto_delete != 0 ? "yes" : "no"));
  if (o.move_to_drive != 0) {
    // The source drive is the context's drive when it is set; otherwise it is searched for, and 0
    // means no drive holds the directory.
    const char from = c.backup_drive != 0 ? c.backup_drive : TavFindBackupDrive();
    if (from == 0) {
      c.face->ask(kIconError, kButtonsOk, "The backup directory is on no drive letter; it cannot be moved.");
      return kFlowFailed;
    }
    if (TavChangeBakLocation(c.face->notify(), from, o.move_to_drive) == 0) return kFlowFailed;
    c.face->note("Backup directory moved to " + services::backup_dir_of_drive(o.move_to_drive));
  }
  return kFlowOk;
}

int mount_snap(RescueProgramOptions& o) {
  OneKeyContext& c = o.context;
  // This flow only shows and unmounts the current mount; declining the question ends with 130.
  const char16_t mounted = TavGetMountedDrive();
  if (mounted == 0) {
    c.face->note("No snapshot is mounted; `tav mount` mounts one (see `tav onekey list` for their numbers).");
    return kFlowOk;
  }
  const std::string where = services::drive_root(char(mounted));
  if (c.face->ask(kIconQuestion, kButtonsYesNo, "A snapshot is mounted on " + where + ". Unmount it?") != kAnswerYes) {
    return kFlowCancelled;
  }
  if (TavUnmountDrive(mounted) == 0) {
    c.face->ask(kIconError, kButtonsOk, "The snapshot on " + where + " could not be unmounted (is it in use?).");
    return kFlowFailed;
  }
  c.face->note("Unmounted " + where);
  return kFlowOk;
}

}  // namespace

int parse_rescue_switch(const std::string& argument) {
  // The argument needs a "/" or "-" prefix followed by at least one character; "/" alone is
  // rejected.
  if (argument.size() < 2 || (argument[0] != '/' && argument[0] != '-')) return -1;
  const std::string name = argument.substr(1);
  for (int i = 0; i < int(std::size(kSwitches)); ++i) {
    const std::string s = kSwitches[i];
    if (s.size() != name.size()) continue;
    bool same = true;
    // OR-ing with 0x20 lowers ASCII capitals, e.g. 'C' (0x43) becomes 'c' (0x63), so "-createsnap"
    // matches "CreateSnap".
    for (size_t k = 0; k < s.size() && same; ++k) same = (s[k] | 0x20) == (name[k] | 0x20);
    if (same) return i;
  }
  return -1;
}

int run_rescue_program(const std::vector<std::string>& args, RescueProgramOptions& o) {
  OneKeyContext& c = o.context;
  TAV_TRACE(kTraceInfo, 0, "TavRescue start");
  NamedMutex instance;
  // The lock lives as long as `instance`, so a second run ends with 1 before the face is asked
  // anything.
  if (!instance.open("TAV_RESCUE_GUI_Mutex") || !instance.try_lock()) {
    TAV_TRACE(kTraceError, int32_t(errno), "TavRescue.exe already running");
    return kFlowFailed;
  }
  // Exactly one argument is accepted; any other count is an invalid command line, which ends with
  // 2.
  const int which = args.size() == 1 ? parse_rescue_switch(args[0]) : -1;
  if (which < 0) {
    c.face->ask(kIconError, kButtonsOk, rescue_text(RescueText::kInvalidCommandLine));
    return 2;
  }
  // in_rescue is set here whatever the caller put in the context, and it is set before any flow
  // reads it.
  c.in_rescue = TavIsWinpe() != 0;
  switch (RescueSwitch(which)) {
    case RescueSwitch::kRestoreSnap: {
      if (!c.in_rescue) {
        c.face->ask(kIconError, kButtonsOk,
                    "/RestoreSnap runs in the rescue system; here `tav onekey restore` hands a restore to it.");
        return kFlowFailed;
      }
      services::RescueRequest request;
      std::string error;
      // A request that cannot be read is shown with its error text, and the flow ends with 1.
      if (!services::read_rescue_request(&request, &error)) {
        c.face->ask(kIconError, kButtonsOk, error);
        return kFlowFailed;
      }
      return rescue_console(c, request);
    }
    case RescueSwitch::kCreateSnap:
      // A kind of 0 and an empty name leave onekey_backup to choose the kind and to ask for the
      // name.
      return onekey_backup(c, 0, "");
    case RescueSwitch::kMountSnap:
      return mount_snap(o);
    case RescueSwitch::kSetting:
      return settings(o);
    case RescueSwitch::kInstall:
      return install(o);
    case RescueSwitch::kUninstall:
      // The switch's uninstall passes `ask` as false, so no question or closing message is shown.
      return uninstall(o, false);
  }
  return kFlowFailed;
}

}  // namespace tav::rescue
