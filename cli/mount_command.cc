// `tav mount`, `tav umount`, `tav mounts`: argument parsing, the choice of snapshot and partition
// from the storage's catalogue, and the mount client's calls.
#include "cli/mount_command.h"

#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <optional>

#include "cli/command_line.h"
#include "cli/command_opening.h"
#include "cli/image_session.h"
#include "cli/json_writer.h"
#include "cli/storage_args.h"
#include "cli/text_escape.h"
#include "image/image_catalogue.h"
#include "daemons/tavmount/protocol/mount_info.h"
#include "disk/mount_table.h"
#include "services/mount_client.h"
#include "services/service_client.h"

namespace tav::cli {

namespace {

using tav::mount::MountInformation;

// The help text for `tav mount`; the exit status 1 promises that nothing is left set up after a
// failure.
const char kMountUsage[] =
    "usage: tav mount DIR [--name BASE] --snapshot N --partition K [--exec] MOUNTPOINT\n"
    "\n"
    "Mounts partition K of snapshot N of the storage in DIR (numbered as `tav list` shows them)\n"
    "read-only at MOUNTPOINT, an existing empty directory. The mount daemon (tavmount) serves the\n"
    "partition as a file; a read-only loop device over it is mounted. It is started when it does\n"
    "not run. One snapshot is mounted at a time. Set-user-ID bits and device nodes in the\n"
    "snapshot are ignored, and its programs do not run unless --exec is given. Run by a user who\n"
    "is not root, the scheduling and job service mounts it when that user may read the storage\n"
    "and owns MOUNTPOINT.\n"
    "\n"
    "  --name BASE      base name of the volume files (\"imbackup\" unless given)\n"
    "  --snapshot N     snapshot number, from 1, or \"latest\"\n"
    "  --partition K    partition number, as `tav list` shows it\n"
    "  --exec           let programs on the snapshot run (still without set-user-ID)\n"
    "\n"
    "Exit status: 0 when mounted, 1 when it failed (nothing is left set up), 2 on wrong use.\n";

// The help text for `tav umount`.
const char kUmountUsage[] =
    "usage: tav umount MOUNTPOINT\n"
    "\n"
    "Unmounts the snapshot mounted at MOUNTPOINT by `tav mount`, detaches its loop device and\n"
    "closes it in the mount daemon. A file system with open files stays mounted. Run by a user\n"
    "who is not root, the service unmounts what that user mounted through it.\n"
    "\n"
    "Exit status: 0 when unmounted, 1 when nothing of ours is mounted there or it is busy, 2 on\n"
    "wrong use.\n";

// The help text for `tav mounts`.
const char kMountsUsage[] =
    "usage: tav mounts [--json]\n"
    "\n"
    "Shows the snapshot the mount daemon has open and, for root, where it is mounted. A user who\n"
    "is not root asks the scheduling and job service.\n"
    "\n"
    "  --json   print it as JSON (see the README for its shape)\n"
    "\n"
    "Exit status: 0, or 1 when the daemon could not be asked; 2 on wrong use.\n";

// options.allow_exec is set only by --exec and is passed on to the daemon or to the service.
struct MountArgs {
  StorageArgs storage;  // --partition required
  std::string mount_point;
  services::MountOptions options;
};

// False with *error on wrong use; a.storage.help for --help.
bool parse_mount_args(const std::vector<std::string>& args, MountArgs* out, std::string* error) {
  std::vector<std::string> positional;
  // parse_storage_args offers each option it does not know to this callback. Only --exec is
  // claimed, by setting allow_exec; every other option is answered kNotOurs.
  const OwnOptions own = [out](const std::string& option, const ValueReader&, std::string*) {
    if (option != "--exec") return OwnOption::kNotOurs;
    out->options.allow_exec = true;
    return OwnOption::kTaken;
  };
  if (!parse_storage_args(args, StorageArgRules{}, own, &out->storage, &positional, error)) return false;
  if (out->storage.help) return true;
  // The positional arguments give the storage directory and the mount point;
  // take_partition_operands also checks the partition requirement.
  return take_partition_operands(positional, "mount point", &out->storage, &out->mount_point, error);
}

// A partition the mount daemon can serve: one read through the storage's image records.
bool has_image_data(const BACKUP_PARTITION_INFO* part) { return tav::img::image_part_data(part) != nullptr; }

// realpath resolves relative parts and symbolic links. When it fails, for example because the path
// does not exist, the path is returned as typed, so later errors still name what the user gave.
std::string absolute_path(const std::string& path) {
  char buf[PATH_MAX];
  return ::realpath(path.c_str(), buf) != nullptr ? std::string(buf) : path;
}

// The record naming partition `part_number` of snapshot `snap_number`, from the storage's
// catalogue. The catalogue is unloaded again before the daemon opens the volume files.
Status build_record(const GlobalOptions& options, const StorageArgs& a, uint32_t* snap_number_io, uint32_t part_number,
                    MountInformation* info) {
  // A snapshot number of 0 asks for the latest snapshot; load_snapshot writes back the actual
  // number so the result message can show it.
  uint32_t& snap_number = *snap_number_io;  // 0 (latest) in, the snapshot's number out
  ImageSessionOptions session_options;
  session_options.answer_mode = options.answer_mode;
  // The session never asks questions and writes its own messages to stderr, which keeps stdout for
  // the result line.
  session_options.can_ask = false;
  session_options.output_fd = STDERR_FILENO;
  ImageSession session(session_options);
  SNAP_DATA* snap = nullptr;
  if (Status st = load_snapshot(&session, a, &snap_number, &snap); !st.is_ok()) return st;
  // A snapshot whose from_first_vol is 0 is refused here, before any partition lookup.
  if (snap->from_first_vol == 0) {
    return Status::not_found("snapshot " + std::to_string(snap_number) +
                             " cannot be read: its first volume is missing or unfinished");
  }
  NumberedPartition part;
  // has_image_data is passed to find_partition so that only a partition with image records, one
  // the daemon can serve, is accepted as K.
  if (Status st = find_partition(*snap, snap_number, part_number, &part, has_image_data); !st.is_ok()) return st;
  const IMAGE_PART_DATA* data = tav::img::image_part_data(part.part);
  // A record whose signature is 0 is refused as corruption.
  if (data->signature == 0) return Status::corruption("the partition's record carries no signature");
  int min_vol = 0;
  int max_vol = 0;
  // The call fills max_vol first and then min_vol; a nonzero return means the storage's volume
  // range is unknown.
  if (libtavimg_get_imagefile_range(session.storage(), &max_vol, &min_vol) != 0) {
    return Status::not_found("the storage's volume range is unknown");
  }
  // The record carries the snapshot's sequence number and time, the partition's signature and the
  // storage's volume range.
  info->error = 0;
  info->snap_seq = snap->snap_seq;
  info->snap_time = snap->create_time;
  info->signature = data->signature;
  info->min_seq = uint32_t(min_vol);
  info->max_seq = uint32_t(max_vol);
  // The daemon is given the absolute storage directory with a trailing slash plus the base name.
  // set_mount_path fails when that path does not fit the record, and the command then fails.
  const std::string folder = absolute_path(a.directory) + "/";
  if (!tav::mount::set_mount_path(info, folder, a.base_name)) {
    return Status::invalid_argument("the storage's path is too long for the mount daemon");
  }
  return Status::ok();
}

// The mount daemon's state as JSON: whether it runs, the storage it has open, and where that
// is presented.
std::string mounts_json(const services::MountState& state) {
  // Writes an object with daemon_running (false only for kMountStatusNoDaemon) and open. open is
  // null when no daemon runs or nothing is open; otherwise it is an object holding directory and
  // base_name, or nothing when the path cannot be read from the record. Then comes mounts, an
  // array with one object per presentation, whose mount_point is null when it is not mounted.
  JsonWriter w;
  w.begin_object();
  // The comma operator writes the key and then its value in one statement; the same pattern is
  // used below.
  w.key("daemon_running"), w.bool_value(state.status != kMountStatusNoDaemon);
  w.key("open");
  std::string folder, base;
  if (state.status != kMountStatusNoDaemon && state.status != kMountStatusNone) {
    w.begin_object();
    if (tav::mount::get_mount_path(state.info, &folder, &base)) {
      w.key("directory"), w.string_value(folder);
      w.key("base_name"), w.string_value(base);
    }
    w.end_object();
  } else {
    w.null_value();
  }
  w.key("mounts");
  w.begin_array();
  for (const services::Presentation& p : state.presented) {
    w.begin_object();
    w.key("loop_device"), w.string_value(p.loop_device);
    w.key("mount_point");
    if (p.mount_point.empty()) {
      w.null_value();
    } else {
      w.string_value(p.mount_point);
    }
    w.key("file_system"), w.string_value(p.fs_type);
    w.key("read_only"), w.bool_value(p.read_only);
    w.end_object();
  }
  w.end_array();
  w.end_object();
  return w.text() + "\n";
}

// Mounts through the scheduling and job service (a user who is not root): the service checks
// the storage with the user's rights and presents the partition.
Status mount_through_service(const MountInformation& info, const std::string& mount_point, bool allow_exec) {
  services::ServiceError error;
  // When connect fails, it leaves the reason in `error`, and that reason is what the returned
  // message carries. The mount information goes to the service as its encoded bytes.
  std::unique_ptr<services::ServiceClient> c = services::ServiceClient::connect("", &error);
  if (c) {
    tav::mount::MountInfoBytes bytes{};
    tav::mount::encode_mount_info(info, &bytes);
    std::vector<uint8_t> reply;
    error = c->mount_image(std::vector<uint8_t>(bytes.begin(), bytes.end()), mount_point, allow_exec, &reply);
    if (error.ok()) return Status::ok();
  }
  return Status::io_error("the service did not mount it: " + error.message);
}

Status unmount_through_service(const std::string& mount_point) {
  services::ServiceError error;
  // When connect fails, unmount_image is skipped and the connect error decides the result.
  std::unique_ptr<services::ServiceClient> c = services::ServiceClient::connect("", &error);
  std::vector<uint8_t> reply;
  if (c) error = c->unmount_image(mount_point, &reply);
  return error.ok() ? Status::ok() : Status::io_error("the service did not unmount it: " + error.message);
}

// The arguments of a command that takes only a mount point (`want` 1) or nothing (0), into
// *positional. The exit status when the command ends here (--help, wrong use).
std::optional<int> simple_args(const CommandOpening& command, const std::vector<std::string>& args, size_t want,
                               std::vector<std::string>* positional) {
  bool options_done = false;
  for (const std::string& a : args) {
    if (!options_done && a == "--") {
      options_done = true;
      continue;
    }
    if (!options_done && (a == "--help" || a == "-h")) return command.help();
    if (!options_done && !a.empty() && a[0] == '-') return command.usage_error("unknown option '" + a + "'");
    positional->push_back(a);
  }
  if (positional->size() != want) return command.usage_error(want == 0 ? "takes no arguments" : "give the mount point");
  return std::nullopt;
}

}  // namespace

int run_mount_command(const GlobalOptions& options, const std::vector<std::string>& args, std::ostream& out,
                      std::ostream& err) {
  const CommandOpening command("mount", kMountUsage, out, err);
  MountArgs a;
  if (const std::optional<int> exit = command.parse(parse_mount_args, args, &a, a.storage.help)) return *exit;

  // snapshot_number is 0 for "latest"; build_record replaces it with the number it chose.
  uint32_t snap_number = a.storage.snapshot_number;
  const uint32_t part_number = a.storage.partition_number;
  MountInformation info;
  if (Status st = build_record(options, a.storage, &snap_number, part_number, &info); !st.is_ok()) {
    return command.fail(st.message());
  }
  const std::string mount_point = absolute_path(a.mount_point);
  // The mount point is made absolute first, so the later lookups compare it with the absolute
  // paths the daemon reports.
  info.drive_letter = static_cast<char16_t>(disk::volume_table().letter_of(mount_point));
  // Without root the service does it, with the user's rights checked there.
  if (::geteuid() != 0) {
    if (Status st = mount_through_service(info, mount_point, a.options.allow_exec); !st.is_ok()) {
      return command.fail(st.message());
    }
    out << "snapshot " << snap_number << " partition " << part_number << " mounted read-only at "
        << quote_for_terminal(mount_point) << '\n';
    return kExitOk;
  }
  // As root, the daemon is started when it is not running, before the mount request is sent.
  if (Status st = services::start_daemon(); !st.is_ok()) {
    return command.fail("the mount daemon is not available: " + st.message());
  }
  if (Status st = services::mount_snapshot(&info, mount_point, services::kDiskDevice, a.options); !st.is_ok()) {
    return command.fail(st.message());
  }
  // The loop device and file system shown after a mount come from a second state query. When that
  // query fails or no presentation matches, the suffix stays empty and the mount still counts as a
  // success. When several presentations match, the last one wins.
  services::MountState state;
  std::string device;
  if (services::mount_state(services::kDiskDevice, &state).is_ok()) {
    for (const services::Presentation& p : state.presented) {
      if (p.mount_point == mount_point) device = " (" + p.loop_device + ", " + p.fs_type + ")";
    }
  }
  out << "snapshot " << snap_number << " partition " << part_number << " mounted read-only at "
      << quote_for_terminal(mount_point) << device << '\n';
  return kExitOk;
}

int run_umount_command(const GlobalOptions&, const std::vector<std::string>& args, std::ostream& out,
                       std::ostream& err) {
  const CommandOpening command("umount", kUmountUsage, out, err);
  std::vector<std::string> positional;
  if (const std::optional<int> exit = simple_args(command, args, 1, &positional)) return *exit;
  // The mount point is resolved the same way as at mount time, so it matches what was recorded.
  const std::string mount_point = absolute_path(positional[0]);
  if (::geteuid() != 0) {
    if (Status st = unmount_through_service(mount_point); !st.is_ok()) return command.fail(st.message());
    out << "unmounted " << quote_for_terminal(mount_point) << '\n';
    return kExitOk;
  }
  MountInformation reply;
  std::string note;
  const Status st = services::unmount_snapshot(mount_point, services::kDiskDevice, &reply, &note);
  // The daemon's note is printed even when the unmount succeeded.
  if (!note.empty()) err << "tav umount: " << note << '\n';
  if (!st.is_ok()) return command.fail(st.message());
  // A nonzero error from the daemon's close is only reported; the exit status stays 0 because the
  // file system is already unmounted.
  if (reply.error != 0) {
    // The file system is gone; the daemon only reports what its close found.
    err << "tav umount: the mount daemon reported error " << reply.error << " on close: "
        << tav::mount::reply_message(reply) << '\n';
  }
  out << "unmounted " << quote_for_terminal(mount_point) << '\n';
  return kExitOk;
}

int run_mounts_command(const GlobalOptions&, const std::vector<std::string>& args, std::ostream& out,
                       std::ostream& err) {
  const CommandOpening command("mounts", kMountsUsage, out, err);
  std::vector<std::string> positional;
  std::vector<std::string> rest;
  bool json = false;
  // --json is removed before simple_args runs, so it is accepted anywhere on the command line,
  // even after "--".
  for (const std::string& a : args) {
    if (a == "--json") {
      json = true;
    } else {
      rest.push_back(a);
    }
  }
  if (const std::optional<int> exit = simple_args(command, rest, 0, &positional)) return *exit;
  services::MountState state;
  if (::geteuid() != 0) {
    // Without root the service asks the daemon; where it is presented is in the mount table.
    services::ServiceError error;
    std::unique_ptr<services::ServiceClient> c = services::ServiceClient::connect("", &error);
    std::vector<uint8_t> record;
    uint32_t status = 0;
    // When connect failed, `error` already holds its reason, so both cases are handled by one
    // message.
    if (c) error = c->query_mount(&record, &status);
    if (!c || !error.ok()) return command.fail("the service does not answer: " + error.message);
    // The record is decoded only when it has exactly the encoded size; otherwise state.info keeps
    // its default value. On this path state.presented is never filled, so no mount lines follow.
    state.status = int(status);
    if (record.size() == tav::mount::kMountInfoBytes) {
      state.info = tav::mount::decode_mount_info(std::span<const uint8_t, tav::mount::kMountInfoBytes>(record.data(), record.size()));
    }
  } else if (const Status st = services::mount_state(services::kDiskDevice, &state); !st.is_ok()) {
    return command.fail(st.message());
  }
  if (json) {
    out << mounts_json(state);
    return kExitOk;
  }
  // Every status other than no daemon and none means a snapshot is open. When its path cannot be
  // read from the record, a generic line is shown.
  switch (state.status) {
    case kMountStatusNoDaemon:
      out << "the mount daemon is not running\n";
      break;
    case kMountStatusNone:
      out << "no snapshot is open\n";
      break;
    default: {
      std::string folder, base;
      if (tav::mount::get_mount_path(state.info, &folder, &base)) {
        out << "open: " << quote_for_terminal(folder + base) << '\n';
      } else {
        out << "open: a snapshot\n";
      }
    }
  }
  for (const services::Presentation& p : state.presented) {
    if (p.mount_point.empty()) {
      out << "  " << p.loop_device << " not mounted\n";
    } else {
      out << "  mounted at " << quote_for_terminal(p.mount_point) << "  " << p.loop_device << "  " << p.fs_type
          << (p.read_only ? "  read-only" : "  read-write") << '\n';
    }
  }
  return kExitOk;
}

}  // namespace tav::cli
