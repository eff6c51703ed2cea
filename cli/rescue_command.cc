// `tav rescue install|check|remove|build` and `tav onekey backup|restore|list`: the rescue
// system with its boot-menu entry, and the one-key snapshots of the system partition.
#include "cli/rescue_command.h"

#include <sys/stat.h>

#include "cli/command_line.h"
#include "cli/command_opening.h"
#include "cli/image_session.h"
#include "cli/rescue_args.h"
#include "cli/rescue_face.h"
#include "cli/storage_args.h"
#include "core/file_utils.h"
#include "format/ego_format.h"
#include "rescue/onekey_flows.h"
#include "services/rescue_files.h"
#include "services/service_connection.h"

namespace tav::cli {

namespace {

// The texts are built once at static initialisation from the shared option usages.
const std::string kRescueUsage = std::string(
    "usage: tav rescue install [PLACE] [--kernel FILE] [--modules DIR|none] [--backup-drive L|DIR]\n"
    "       tav rescue check [PLACE]\n"
    "       tav rescue remove [PLACE]\n"
    "       tav rescue build OUTDIR [--kernel FILE] [--modules DIR|none]\n"
    "\n"
    "The rescue system restores the system partition from a one-key snapshot when the system no\n"
    "longer starts: a kernel and an initramfs with busybox, tav, tavrescue and their libraries,\n"
    "started from an entry of the GRUB 2 boot menu.\n"
    "  install  builds it into the rescue directory, adds the boot-menu entry (a script in\n"
    "           ROOT/etc/grub.d, then grub-mkconfig) and marks the system; run again, it repairs;\n"
    "           with --backup-drive the one-key backup directory is made on that drive\n"
    "  check    says whether the entry and the files are there and whether their CRCs match\n"
    "           their sources (exit status 1 when anything is missing, changed or out of date)\n"
    "  remove   removes the entry (the GRUB configuration as it was before the install) and the\n"
    "           files\n"
    "  build    writes vmlinuz, initrd.img and rescue.lst into OUTDIR only\n"
    "\n"
    "PLACE:\n") + kRescuePlaceUsage + "\nbuild and install:\n" + kRescueBuildUsage + kBackupDriveUsage;

const std::string kOneKeyUsage = std::string(
    "usage: tav onekey list [--backup-drive L|DIR]\n"
    "       tav onekey backup [--name TEXT] [--type full|incremental|differential] [--next-boot]\n"
    "                         [--backup-drive L|DIR] [PLACE]\n"
    "       tav onekey restore [--snapshot N|latest] [--next-boot] [--backup-drive L|DIR] [PLACE]\n"
    "\n"
    "The one-key snapshots of the system partition live in the one-key backup directory in the\n"
    "root of the backup drive, as the image set \"imbackup\".\n"
    "  list     the snapshots: number, time, kind, name, and whether it is locked\n"
    "  backup   a new snapshot of the system partition: the first is a locked baseline, later ones\n"
    "           differential unless --type says otherwise. A system partition mounted read-write\n"
    "           that no snapshot can freeze is backed up in the rescue system at the next start\n"
    "           (asked; --yes agrees); --next-boot hands it there at once\n"
    "  restore  the system partition from snapshot N (default: the newest). It runs in the rescue\n"
    "           system: on the running system the restore is set for the next start (asked;\n"
    "           --yes agrees)\n"
    "\n") + kBackupDriveUsage + "PLACE (where the rescue entry is, for --next-boot):\n" + kRescuePlaceUsage;

// The rescue and onekey commands share this parse. A kind of 0 means no --type was given. A
// snapshot of 0 is left both when --snapshot is missing and when it is "latest".
struct Parsed {
  RescueArgs rescue;
  std::string name;
  uint32_t kind = 0;
  uint32_t snapshot = 0;
  bool next_boot = false;
  bool help = false;
};

// Shared options are tried first, and a false with an error set stops the parse. Then come the
// onekey options. Any other word starting with '-' is an error, while "-" and plain words become
// operands. Because the parse is shared, `tav rescue` also accepts --name, --type, --snapshot and
// --next-boot.
bool parse(const std::vector<std::string>& args, Parsed* p, std::string* error) {
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& w = args[i];
    if (parse_rescue_option(args, &i, &p->rescue, error)) continue;
    if (!error->empty()) return false;
    // Unlike parse_rescue_option, this value reader takes an empty next word as a value.
    auto value = [&](std::string* out) {
      if (i + 1 >= args.size()) {
        *error = w + " needs a value";
        return false;
      }
      *out = args[++i];
      return true;
    };
    std::string v;
    if (w == "--name") {
      if (!value(&p->name)) return false;
    } else if (w == "--type") {
      if (!value(&v)) return false;
      if (v == "full") {
        p->kind = img::kBackupFull;
      } else if (v == "incremental") {
        p->kind = img::kBackupIncremental;
      } else if (v == "differential") {
        p->kind = img::kBackupDifferential;
      } else {
        *error = "--type takes full, incremental or differential (\"" + v + "\")";
        return false;
      }
    } else if (w == "--snapshot") {
      if (!value(&v)) return false;
      if (v != kLatestSnapshot && !parse_index(v, 0x7FFFFFFF, &p->snapshot)) {
        *error = "--snapshot takes a snapshot number or \"latest\" (\"" + v + "\")";
        return false;
      }
    } else if (w == "--next-boot") {
      p->next_boot = true;
    } else if (!w.empty() && w[0] == '-' && w != "-") {
      *error = "unknown option " + w;
      return false;
    } else {
      p->rescue.operands.push_back(w);
    }
  }
  // --help sets the flag inside the shared arguments, so it is copied out only after the whole
  // loop.
  p->help = p->rescue.help;
  return true;
}

// The rescue system's state: what is missing, then the CRC check.
int check(const CommandOpening& command, TerminalRescueFace& face, const RescueArgs& a, std::ostream& out) {
  const services::RescuePlace& place = a.place;
  bool ok = true;
  if (!services::grub_entry_installed(place)) {
    out << "boot-menu entry: not installed (" << place.grub_script() << ", " << place.grub_config() << ")\n";
    ok = false;
  } else {
    out << "boot-menu entry: installed in " << place.grub_config() << '\n';
  }
  // Only a file's existence is tested here. Its content is checked by TavVerifyFiles below.
  for (const std::string& target : services::rescue_targets(place)) {
    struct stat st {};
    if (::stat(target.c_str(), &st) != 0) {
      out << "missing: " << target << '\n';
      ok = false;
    }
  }
  if (ok) {
    // A nonzero result from TavVerifyFiles means the files match, and its own messages go out
    // through the face's notify.
    ok = TavVerifyFiles(face.notify(), place, 1, {}) != 0;
    out << "files: " << (ok ? "match their sources" : "do not match their sources (see above); `tav rescue install` repairs them")
        << '\n';
  }
  return ok ? kExitOk : command.fail("the rescue system needs repair: run `tav rescue install`");
}

}  // namespace

// The first operand names the action. Only build takes a second operand (OUTDIR), and every other
// action takes exactly one operand.
int run_rescue_command(const GlobalOptions& options, const std::vector<std::string>& args, std::ostream& out,
                       std::ostream& err) {
  const CommandOpening command("rescue", kRescueUsage.c_str(), out, err);
  Parsed p;
  if (const std::optional<int> exit = command.parse(parse, args, &p, p.help)) return *exit;
  if (p.rescue.operands.empty()) return command.usage_error("install, check, remove or build is needed");
  const std::string action = p.rescue.operands[0];
  const size_t operands = p.rescue.operands.size();
  TerminalRescueFace face(options, "tav rescue", out, err);
  if (action == "build") {
    if (operands != 2) return command.usage_error("build needs one OUTDIR");
    const std::string dir = p.rescue.operands[1];
    // The output directory and its parents are created before the build writes anything into them.
    if (!create_directories(dir)) return command.fail("cannot create " + dir);
    services::RescueManifest manifest;
    services::NotifyClaim claim(face.notify());
    if (Status st = services::build_rescue_system(p.rescue.build, dir, &manifest); !st.is_ok()) {
      // A cancelled build gets the cancel exit; every other build error fails with the status
      // message.
      return st.code() == StatusCode::kCancelled ? command.cancelled("cancelled") : command.fail(st.message());
    }
    // The kernel version is shown, or the kernel's source when no version was found.
    out << "rescue system of kernel " << (manifest.kernel_version.empty() ? manifest.kernel_source : manifest.kernel_version)
        << " written to " << dir << ": " << manifest.members.size() << " files in " << services::kRescueInitrdName << " ("
        << manifest.initrd_size << " bytes)\n";
    return kExitOk;
  }
  if (operands != 1) return command.usage_error("unexpected " + p.rescue.operands[1]);
  if (action == "install") {
    // TavInstallWinpe returns 0 when the install did not succeed.
    if (TavInstallWinpe(face.notify(), p.rescue.place, p.rescue.build, 0) == 0) {
      return command.fail("the rescue system was not installed");
    }
    out << "rescue system installed in " << p.rescue.place.rescue() << ", boot-menu entry in "
        << p.rescue.place.grub_config() << '\n';
    // The backup directory is made only when --backup-drive was given; otherwise the install
    // leaves the backup drive alone.
    if (p.rescue.backup_drive != 0 || !p.rescue.backup_root.empty()) {
      // The backup drive chosen with the install gets the backup directory now, so the first
      // one-key backup (also one in the rescue system) finds it.
      rescue::OneKeyContext c = onekey_context(p.rescue, &face);
      // The second argument lets onekey_backup_dir create the directory; an empty result means it
      // could not.
      const std::string dir = rescue::onekey_backup_dir(c, true);
      if (dir.empty()) return command.fail("the backup directory was not created");
      out << "backup directory: " << dir << '\n';
    }
    return kExitOk;
  }
  if (action == "check") return check(command, face, p.rescue, out);
  if (action == "remove") {
    std::string error;
    // The boot-menu entry is removed before the files. If that fails, the files stay and nothing
    // more is tried.
    if (!services::remove_grub_entry(p.rescue.place, &error)) return command.fail(error);
    const std::string left = TavRemoveWinpeFiles(p.rescue.place);
    if (!left.empty()) return command.fail("Can not delete the following files:\r\n" + left);
    out << "rescue system and its boot-menu entry removed\n";
    return kExitOk;
  }
  return command.usage_error("unknown action " + action + " (install, check, remove or build)");
}

// Exactly one operand, the action, is taken.
int run_onekey_command(const GlobalOptions& options, const std::vector<std::string>& args, std::ostream& out,
                       std::ostream& err) {
  const CommandOpening command("onekey", kOneKeyUsage.c_str(), out, err);
  Parsed p;
  if (const std::optional<int> exit = command.parse(parse, args, &p, p.help)) return *exit;
  if (p.rescue.operands.size() != 1) return command.usage_error("list, backup or restore is needed");
  const std::string action = p.rescue.operands[0];
  TerminalRescueFace face(options, "tav onekey", out, err);
  rescue::OneKeyContext c = onekey_context(p.rescue, &face);
  // The context learns whether it runs in the rescue system, and --yes turns into unattended
  // flows.
  c.in_rescue = TavIsWinpe() != 0;
  c.unattended = options.answer_mode == AnswerMode::kYes;
  int result = rescue::kFlowFailed;
  if (action == "list") {
    result = rescue::onekey_list(c);
  } else if (action == "backup" || action == "restore") {
    // --next-boot only matters outside the rescue system; inside it, backup and restore run
    // directly. The request carries the action and the snapshot number, but not --type or --name.
    if (p.next_boot && !c.in_rescue) {
      services::RescueRequest request;
      request.flow = action == "backup" ? services::RescueRequest::Flow::kBackup : services::RescueRequest::Flow::kRestore;
      request.snapshot = p.snapshot;
      result = rescue::hand_to_rescue(c, request);
    } else if (action == "backup") {
      result = rescue::onekey_backup(c, p.kind, p.name);
    } else {
      result = rescue::onekey_restore(c, p.snapshot);
    }
  } else {
    return command.usage_error("unknown action " + action + " (list, backup or restore)");
  }
  // Cancelled flows get the cancel exit and kFlowOk gives 0; any other flow result is a failure.
  if (result == rescue::kFlowCancelled) return command.cancelled("cancelled");
  return result == rescue::kFlowOk ? kExitOk : kExitFailure;
}

}  // namespace tav::cli
