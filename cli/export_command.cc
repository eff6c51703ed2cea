// `tav export`: one partition of a snapshot into a sparse raw image file, read through the
// snapshot sector reader with progress and questions on the terminal.
#include "cli/export_command.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>

#include "cli/cancel_signals.h"
#include "cli/command_line.h"
#include "cli/command_opening.h"
#include "cli/image_session.h"
#include "cli/storage_args.h"
#include "disk/disk.h"
#include "services/partition_export.h"

namespace tav::cli {

namespace {

// Help text handed to CommandOpening together with the command name, so that it can be shown when
// asked for.
const char kExportUsage[] =
    "usage: tav export DIR [--name BASE] --snapshot N --partition K [--force] OUTFILE|-\n"
    "\n"
    "Writes partition K of snapshot N of the storage in DIR (volume files BASE0.ego, ...; BASE\n"
    "is \"imbackup\" unless --name says otherwise) as a raw partition image: OUTFILE gets the\n"
    "partition's full size, with what its snapshot and the snapshots it depends on stored, and\n"
    "holes where nothing was stored. N and K are the numbers `tav list` shows. The file is\n"
    "written under a temporary name beside OUTFILE, readable by its owner only, and renamed\n"
    "when complete; on failure nothing is left. Damaged data asks Abort/Retry/Ignore on the\n"
    "terminal (--no answers Abort; without a terminal the export stops). With OUTFILE \"-\" the\n"
    "image goes to standard output (which must not be a terminal), holes written as zeros;\n"
    "progress and the closing line then go to standard error.\n"
    "\n"
    "  --name BASE      base name of the volume files\n"
    "  --snapshot N     snapshot number, from 1, or \"latest\"\n"
    "  --partition K    partition number, as `tav list` shows it\n"
    "  --force          replace an existing OUTFILE (only a regular file)\n"
    "\n"
    "Exit status: 0 when every stored sector was read and OUTFILE is complete; 1 when it could\n"
    "not be (the file is kept only when damaged data was let go on with Ignore); 2 on wrong use.\n";

// Standard output as the image: written in order, the holes as zeros.
class StreamOutput {
 public:
  // Standard output cannot seek, so the image is written strictly in order. position_ counts the
  // bytes written so far, and each write_at must come with an offset at or past it. zeros_to only
  // pads forward: data given behind position_ gets no zeros and lands at the current position, not
  // at its offset. The descriptor is used as given and never closed here.
  explicit StreamOutput(int fd) : fd_(fd) {}
  // Pads up to offset and then writes the data. For example, from position 0, write_at(data, 512,
  // 4096) writes 4096 zeros and then the 512 bytes, leaving position_ at 4608.
  Status write_at(const uint8_t* data, size_t size, uint64_t offset) {
    if (Status st = zeros_to(offset); !st.is_ok()) return st;
    if (Status st = write_all(data, size); !st.is_ok()) return st;
    return Status::ok();
  }
  // The zeros after the last stored sector, up to the partition's size.
  Status finish(uint64_t size_bytes) { return zeros_to(size_bytes); }

 private:
  // Writes zeros from one shared 64 KiB all-zero buffer until position_ reaches offset. A gap of
  // 150000 bytes goes out as 65536, 65536 and 18928 bytes. An offset at or behind position_ writes
  // nothing.
  Status zeros_to(uint64_t offset) {
    static const uint8_t kZeros[64 * 1024] = {};
    while (position_ < offset) {
      // The min keeps n at most sizeof kZeros, so the cast to size_t cannot truncate.
      const size_t n = size_t(std::min<uint64_t>(sizeof kZeros, offset - position_));
      if (Status st = write_all(kZeros, n); !st.is_ok()) return st;
    }
    return Status::ok();
  }
  // Loops over partial writes and retries a write interrupted by a signal. position_ advances by
  // the bytes actually written, which is what ends the loop in zeros_to.
  Status write_all(const uint8_t* data, size_t size) {
    while (size > 0) {
      const ssize_t n = ::write(fd_, data, size);
      if (n < 0 && errno == EINTR) continue;
      // A write that returns 0 made no progress; it is reported with the ENOSPC text rather than
      // looping forever.
      if (n <= 0) return Status::io_error(std::strerror(n < 0 ? errno : ENOSPC));
      data += n;
      size -= size_t(n);
      position_ += uint64_t(n);
    }
    return Status::ok();
  }
  int fd_;
  uint64_t position_ = 0;
};

}  // namespace

// --force is the only option this command adds; every other option and the operands go through
// parse_storage_args. With help asked for, it returns before the operands are required.
// take_partition_operands fills the storage directory and outfile from what is left.
bool parse_export_args(const std::vector<std::string>& args, ExportArgs* out, std::string* error) {
  // --force takes no value, so the ValueReader goes unused.
  const OwnOptions own = [out](const std::string& option, const ValueReader&, std::string*) {
    if (option != "--force") return OwnOption::kNotOurs;
    out->force = true;
    return OwnOption::kTaken;
  };
  std::vector<std::string> positional;
  if (!parse_storage_args(args, StorageArgRules{}, own, &out->storage, &positional, error)) return false;
  if (out->storage.help) return true;
  return take_partition_operands(positional, "output file", &out->storage, &out->outfile, error);
}

// Steps in order: parse, refuse a terminal stdout, check OUTFILE, load the snapshot and find the
// partition, create the output, run the export under a signal guard, then commit the file and
// report ignored damage.
int run_export_command(const GlobalOptions& options, const std::vector<std::string>& args,
                       std::ostream& out, std::ostream& err) {
  const CommandOpening command("export", kExportUsage, out, err);
  ExportArgs a;
  // A value here means the run ends at once with that exit status.
  if (const std::optional<int> exit = command.parse(parse_export_args, args, &a, a.storage.help)) return *exit;
  const bool to_stdout = a.outfile == "-";
  // Refused before any storage is loaded.
  if (to_stdout && ::isatty(STDOUT_FILENO) == 1) {
    return command.fail("standard output is a terminal; redirect it to a file or a pipe, or give OUTFILE");
  }
  // Done before the storage is loaded, so a refused OUTFILE fails without reading any volume.
  if (!to_stdout) {
    if (Status st = services::check_export_file(a.outfile, a.force); !st.is_ok()) return command.fail(st.message());
  }
  // With the image on stdout, everything else goes to stderr.
  std::ostream& report = to_stdout ? err : out;

  ImageSessionOptions session_options;
  session_options.answer_mode = options.answer_mode;
  // to_stdout is passed so the progress display is chosen knowing that standard output carries the
  // image.
  session_options.output_fd = progress_output_fd(options, to_stdout);
  ImageSession session(session_options);
  SNAP_DATA* snap = nullptr;
  NumberedPartition numbered;
  // Passed by pointer to load_snapshot, which may replace it. The updated number is what
  // find_partition and the progress text use.
  uint32_t snap_number = a.storage.snapshot_number;
  const uint32_t part_number = a.storage.partition_number;
  Status found = load_snapshot(&session, a.storage, &snap_number, &snap);
  // The partition is looked up only when the snapshot loaded.
  if (found.is_ok()) found = find_partition(*snap, snap_number, part_number, &numbered);
  if (!found.is_ok()) return command.fail(found.message());
  BACKUP_PARTITION_INFO* part = numbered.part;
  // The image length. For example, 2048 sectors of 512 bytes give 1048576 bytes. It is used for
  // the trailing zeros on stdout and for commit.
  const uint64_t size_bytes = part->sector_count * kSectorSize;

  services::ExportFile output;
  // Built in either case. The writer starts as the in-order stream and is swapped for positional
  // writes into the file when OUTFILE is a path, where the order of writes does not matter.
  StreamOutput stream(STDOUT_FILENO);
  services::ImageWriter write = [&stream](const uint8_t* data, size_t size, uint64_t offset) {
    return stream.write_at(data, size, offset);
  };
  if (!to_stdout) {
    if (Status st = output.create(a.outfile); !st.is_ok()) return command.fail(st.message());
    write = [&output](const uint8_t* data, size_t size, uint64_t offset) {
      return services::write_all_at(output.fd(), data, size, offset);
    };
  }

  THREAD_GUI_DATA* record = session.record();
  // Clears the error flag left from loading, so only reports from the export itself count.
  session.reset_reports();
  const std::string what = "Exporting partition " + std::to_string(part_number) + " of snapshot " +
                           std::to_string(snap_number);
  Status result;
  begin_operation(record);
  {
    // The guard turns Ctrl-C or SIGTERM into record->cancel only while this block runs, which
    // covers both the export and the trailing zeros.
    CancelOnSignals guard(&record->cancel, session.sink());
    result = services::export_partition(part, write, record, what);
    // Only the stream needs the zeros after the last stored sector; the file gets its full size
    // from commit.
    if (result.is_ok() && to_stdout) result = stream.finish(size_bytes);
  }
  end_operation(record, result.is_ok() ? 0 : -1);
  (void)session.sink()->wait_work_done();

  const std::string shown_name = to_stdout ? std::string("standard output") : a.outfile;
  if (!result.is_ok()) {
    return command.fail(result.message() + "; " + (to_stdout ? "the image on standard output is incomplete"
                                                              : a.outfile + " not written"));
  }
  if (!to_stdout) {
    // Gives the file its full size and puts it in place under OUTFILE, replacing an existing one
    // only with --force.
    if (Status st = output.commit(a.outfile, size_bytes, a.force); !st.is_ok()) return command.fail(st.message());
  }
  // The image is complete in length, but the Ignored units hold zeros, so the exit status is 1
  // with the file kept.
  if (session.ignored_answers() > 0) {
    return command.fail(shown_name + " written, but " + std::to_string(session.ignored_answers()) +
                        " damaged piece(s) of data were let go on and hold zeros");
  }
  report << shown_name << ": " << part->sector_count << " sectors written\n";
  return kExitOk;
}

}  // namespace tav::cli
