// Checking and running a client's export inside the service.
#include "daemons/tavserv/export_job.h"

#include <unistd.h>

#include <algorithm>

#include "core/sector.h"
#include "daemons/tavserv/caller_access.h"
#include "daemons/tavserv/caller_files.h"
#include "daemons/tavserv/engine_binding.h"
#include "image/image_catalogue.h"
#include "services/partition_export.h"
#include "services/storage_snapshots.h"

namespace tav::serv {

// Request-only checks: storage names, a 1-based partition, and an absolute output path that does
// not end in a slash.
Status check_export_request(const ExportJobRequest& r) {
  if (Status st = check_storage_names(r.dir, r.base); !st.is_ok()) return st;
  if (r.partition == 0) return Status::invalid_argument("partition numbers start at 1");
  if (r.outfile.empty() || r.outfile[0] != '/') {
    return Status::invalid_argument("the output file \"" + r.outfile + "\" is not an absolute path");
  }
  if (r.outfile.back() == '/') return Status::invalid_argument("the output file \"" + r.outfile + "\" names a folder");
  return Status::ok();
}

// checked is called exactly once: with an error code and message when a check fails, or with
// nullptr just before the copy starts.
void run_export_job(Job* job, const ExportJobRequest& r, const ChecksDone& checked, JobEvent* finished) {
  finished->result = -1;
  EngineBinding binding(job);
  // For the whole job, volume files open with the owner's rights.
  const VolumesAsCaller volumes(job->owner);
  const FileIdentity as = identity_of(job->owner);
  bool denied = false;
  if (Status st = check_storage_readable(job->owner, r.dir, r.base, &denied); !st.is_ok()) {
    checked(denied ? kErrorAccessDenied : kErrorInvalidArgument, st.message());
    return;
  }
  // The folder of outfile. max keeps a file at the root in "/": "/a.img" gives "/", and
  // "/home/u/a.img" gives "/home/u".
  const std::string folder = r.outfile.substr(0, std::max<size_t>(r.outfile.rfind('/'), 1));
  if (!caller_may_access(job->owner, folder, W_OK | X_OK)) {
    checked(kErrorAccessDenied, folder + ": the caller may not create files in this folder");
    return;
  }
  if (Status st = services::check_export_file(r.outfile, r.replace, &as); !st.is_ok()) {
    checked(kErrorInvalidArgument, st.message());
    return;
  }
  if (!binding.load_storage(r.dir, r.base)) {
    checked(kErrorInvalidArgument, "no snapshot of base name \"" + r.base + "\" loads from " + r.dir);
    return;
  }
  // pick_snapshot receives snap_number by pointer, and the value it leaves is the one used for the
  // partition lookup and the progress text.
  uint32_t snap_number = r.snapshot;
  SNAP_DATA* snap = nullptr;
  services::NumberedPartition numbered;
  Status found = services::pick_snapshot(*libtavimg_get_storage_data(), r.dir, &snap_number, &snap);
  if (found.is_ok()) found = services::find_partition(*snap, snap_number, r.partition, &numbered);
  if (!found.is_ok()) {
    checked(kErrorInvalidArgument, found.message());
    return;
  }
  services::ExportFile output(&as);
  if (Status st = output.create(r.outfile); !st.is_ok()) {
    checked(kErrorFailed, st.message());
    return;
  }
  // All checks passed and the output was created, so the caller is told before the long copy
  // begins.
  checked(nullptr, "");

  BACKUP_PARTITION_INFO* part = numbered.part;
  const std::string what =
      "Exporting partition " + std::to_string(r.partition) + " of snapshot " + std::to_string(snap_number);
  Status copied;
  // The lambda returns 1, so run treats the engine as started. The outcome comes from
  // end_operation: 0 on success, -1 on failure.
  binding.run(
      [&] {
        begin_operation(&job->record);
        copied = services::export_partition(
            part,
            [&output](const uint8_t* data, size_t size, uint64_t offset) {
              // Each piece is written at its own offset in the output.
              return services::write_all_at(output.fd(), data, size, offset);
            },
            &job->record, what);
        end_operation(&job->record, copied.is_ok() ? 0 : -1);
        return 1;
      },
      finished);
  // A cancelled run leaves the output uncommitted and says so.
  if (finished->cancelled) {
    finished->report = r.outfile + " not written";
    return;
  }
  if (!copied.is_ok()) {
    finished->result = -1;
    finished->report = copied.message() + "; " + r.outfile + " not written";
    return;
  }
  // commit receives the partition's byte size, sector_count times kSectorSize, and the replace
  // flag.
  if (Status st = output.commit(r.outfile, part->sector_count * kSectorSize, r.replace); !st.is_ok()) {
    finished->result = -1;
    finished->report = st.message();
    return;
  }
  // Zeros written in place of damaged pieces make the export count as a failure, even though the
  // file was committed.
  if (const uint32_t ignored = job->ignored_answers.load(); ignored > 0) {
    finished->result = -1;
    finished->report = r.outfile + " written, but " + std::to_string(ignored) +
                       " damaged piece(s) of data were let go on and hold zeros";
    return;
  }
  // On success the result is the partition's sector count.
  finished->result = int64_t(part->sector_count);
  finished->report = "";
}

}  // namespace tav::serv
