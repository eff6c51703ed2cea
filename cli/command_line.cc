// Command dispatch for `tav`: global options, the command table, usage errors.
#include "cli/command_line.h"

#include <algorithm>
#include <cstring>

#include "cli/backup_command.h"
#include "cli/cli_options.h"
#include "cli/clone_command.h"
#include "cli/clone_disk_command.h"
#include "cli/delete_command.h"
#include "cli/command_opening.h"
#include "cli/disks_command.h"
#include "cli/export_command.h"
#include "cli/extract_command.h"
#include "cli/inspect_command.h"
#include "cli/list_command.h"
#include "cli/log_command.h"
#include "cli/ls_command.h"
#include "cli/mount_command.h"
#include "cli/operation_record.h"
#include "cli/rescue_command.h"
#include "cli/restore_command.h"
#include "cli/service_command.h"
#include "cli/service_route.h"
#include "cli/task_command.h"
#include "cli/update_command.h"
#include "cli/validate_command.h"

#ifndef TAV_VERSION_STRING
#define TAV_VERSION_STRING "unknown"
#endif

namespace tav::cli {

namespace {

// A command gets the global options (the answer mode for the questions of its operation) and
// its own arguments.
struct Command {
  const char* name;
  const char* summary;
  int (*run)(const GlobalOptions& options, const std::vector<std::string>& args,
             std::ostream& out, std::ostream& err);
};

constexpr Command kCommands[] = {
    // Listing disks reads tables and file systems and asks nothing.
    {"disks", "list disks and disk image files with their partitions",
     [](const GlobalOptions&, const std::vector<std::string>& args, std::ostream& out,
        std::ostream& err) { return run_disks_command(args, out, err); }},
    // Inspecting reads a volume file and asks nothing.
    {"inspect", "show and check the records of one volume file",
     [](const GlobalOptions&, const std::vector<std::string>& args, std::ostream& out,
        std::ostream& err) { return run_inspect_command(args, out, err); }},
    // Listing a storage loads its catalogue and asks nothing.
    {"list", "list the snapshots of a storage with their disks and partitions", run_list_command},
    // Exporting reads through the snapshot sector reader, whose questions follow --yes / --no.
    {"export", "write a partition of a snapshot as a raw partition image file", run_export_command},
    // Browsing reads files through the snapshot sector reader, whose questions follow --yes / --no.
    {"ls", "list a directory of a partition of a snapshot, without mounting it", run_ls_command},
    {"extract", "copy files and directories out of a partition of a snapshot", run_extract_command},
    // Backing up runs the imaging engine, whose questions follow --yes / --no.
    {"backup", "add a snapshot of a disk or of some of its partitions to a storage", run_backup_command},
    // Mounting reads the catalogue to name the partition and asks nothing.
    {"mount", "mount a partition of a snapshot read-only at a directory", run_mount_command},
    {"umount", "unmount a snapshot mounted by `tav mount`", run_umount_command},
    {"mounts", "show the mounted snapshot", run_mounts_command},
    // Restoring and cloning say what they overwrite and ask first, unless --yes.
    {"restore", "write a partition or a disk of a snapshot onto a partition or a disk", run_restore_command},
    {"clone", "copy a partition onto another partition", run_clone_command},
    {"clone-disk", "copy every partition of a disk onto another disk", run_clone_disk_command},
    // Validating reads through the snapshot sector reader, whose questions follow --yes / --no.
    {"validate", "read back and check every stored unit of a snapshot", run_validate_command},
    // Deleting removes a snapshot's volume files under the storage's lock and asks nothing.
    {"delete", "remove a snapshot (and with --with-dependents those continuing it)", run_delete_command},
    // The operation log and the scheduled tasks are files of the program directory.
    {"log", "show the operation log", run_log_command},
    {"task", "list, show, create, rename and delete scheduled backup tasks", run_task_command},
    // The scheduling and job service, asked over the bus.
    {"service", "say whether the scheduling and job service answers", run_service_command},
    {"update-check", "ask the update server whether a newer build is offered", run_update_check_command},
    // The rescue system and the one-key snapshots of the system partition.
    {"rescue", "install, check, remove or build the rescue system and its boot-menu entry", run_rescue_command},
    {"onekey", "back up, restore or list the one-key snapshots of the system partition", run_onekey_command},
};

}  // namespace

std::string usage_text() {
  std::string text =
      "usage: tav [GLOBAL OPTIONS] COMMAND [ARGS...]\n"
      "       tav help [COMMAND]\n"
      "       tav --help | --version\n"
      "\n"
      "Backs up disks and partitions as snapshots into a storage directory, and lists, checks,\n"
      "mounts, exports, restores and clones them.\n"
      "\n"
      "commands:\n";
  size_t width = 0;
  for (const Command& c : kCommands) width = std::max(width, std::strlen(c.name));
  for (const Command& c : kCommands) {
    text += "  " + std::string(c.name) + std::string(width - std::strlen(c.name) + 2, ' ') + c.summary + "\n";
  }
  text += "\n" + global_options_usage();
  text += "\nRun 'tav help COMMAND' or 'tav COMMAND --help' for the options of a command.\n"
      "Exit status: 0 success, 1 the command failed, 2 wrong use (the command line itself),\n"
      "130 cancelled by Ctrl-C.\n";
  return text;
}

int run_command_line(const std::vector<std::string>& all_args, std::ostream& out,
                     std::ostream& err) {
  CommandLineWords words;
  std::string error;
  if (!split_command_line(all_args, &words, &error)) return usage_error(err, nullptr, error);
  if (words.command.empty()) return usage_error(err, nullptr, "no command given");
  std::string name = words.command;
  std::vector<std::string> command_args = words.args;
  if (name == "--help" || name == "-h" || name == "help") {
    // "tav help CMD" is "tav CMD --help".
    if (name != "help" || command_args.empty()) {
      out << usage_text();
      return kExitOk;
    }
    name = command_args[0];
    command_args = {"--help"};
  }
  if (name == "--version") {
    out << "tav " << TAV_VERSION_STRING << '\n';
    return kExitOk;
  }
  for (const Command& c : kCommands) {
    if (name == c.name) {
      set_current_global_options(words.options);
      struct Reset {
        ~Reset() { set_current_global_options(GlobalOptions{}); }
      } reset;
      // Without root, the privileged commands are jobs of the service (which logs them itself).
      if (const CommandRun routed = service_route(name)) return routed(words.options, command_args, out, err);
      if (!is_recorded_command(name)) return c.run(words.options, command_args, out, err);
      return run_recorded(name, command_args, out, err, [&](std::ostream& o, std::ostream& e) {
        return c.run(words.options, command_args, o, e);
      });
    }
  }
  return usage_error(err, nullptr, "unknown command '" + name + "'");
}

}  // namespace tav::cli
