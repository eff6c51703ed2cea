// The restore and clone run: preparation, steps P1-P9 around the copy of a partition restore,
// steps W1-W14 around the copies of a whole-disk restore, the ends.
#include "engine/restore_run.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>

#include "image/image_reader.h"
#include "core/os_info.h"
#include "core/progress_channel.h"
#include "core/trace.h"
#include "disk/device_io.h"
#include "disk/disk_list.h"
#include "disk/fs_copy.h"
#include "disk/mount_table.h"
#include "disk/part_record.h"
#include "disk/part_table.h"
#include "disk/snapshot_provider.h"
#include "engine/backup_texts.h"
#include "engine/boot_repair.h"
#include "engine/engine_channel.h"
#include "engine/engine_run.h"
#include "engine/restore_checks.h"
#include "engine/restore_copy.h"
#include "engine/restore_disk.h"
#include "engine/drive_letter_scripts.h"
#include "engine/whole_disk_boot.h"
#include "engine/restore_shrink.h"

namespace tav::engine {

namespace pl = img::part_layout;

// Reports a failed step and counts it on the run's channel.
#define RES_FAIL(channel, ...)                                                     \
  do {                                                                         \
    TAV_ENGINE_REPORT(bak_report(), false, ::tav::kIconError, __VA_ARGS__); \
    ++(channel)->error_count;                                                      \
  } while (0)
// Warnings are reported but not counted, so they never fail the run: only error_count is checked
// at P5, W7 and in fs_copy.
#define RES_WARN(...) TAV_ENGINE_REPORT(bak_report(), false, ::tav::kIconWarning, __VA_ARGS__)

StepTotal restore_step_total(const BACKUP_PARTITION_INFO& source, bool sector_mode) {
  const uint64_t used = disk::part_used_sectors(source);
  const uint64_t excluded = disk::rec_u64(source, pl::kExcludedSectors);
  StepTotal out;
  // For example, used 1000 and excluded 200 in sector mode give sub_total 800 and lowered 200;
  // excluded 1200 fails this test and gives sub_total 1000 with nothing lowered.
  if (sector_mode && excluded <= used) {
    // sub_total is signed, so the count is capped at INT64_MAX before the cast.
    out.sub_total = int64_t(std::min<uint64_t>(used - excluded, INT64_MAX));
    out.lowered = excluded;
  } else {
    out.sub_total = int64_t(std::min<uint64_t>(used, INT64_MAX));
  }
  return out;
}

namespace {

std::string dev_name(const BACKUP_PARTITION_INFO* part) { return tav_get_partition_dev_name(part); }

// A disk without its own operations table is driven through the default one, so image files and
// block devices share every call below.
const DISK_OPERATIONS* disk_ops(const _DISK_INFOMATION* disk) {
  return disk->ops != nullptr ? disk->ops : tav_get_disk_operation();
}

// Gives udev time to follow a re-read table of a block device; image files need none.
void settle(const _DISK_INFOMATION* disk, int seconds) {
  if (disk->is_file == 0) std::this_thread::sleep_for(std::chrono::seconds(seconds));
}

// Holds the caller's request by reference and the partition pair being copied; the whole-disk path
// rewrites src_ and dst_ for each copy so that copy_part and fs_copy always work on the partition
// at hand.
class Run {
 public:
  Run(RESTORE_REQUEST* request, THREAD_GUI_DATA* channel)
      : request_(*request), channel_(channel), src_(request->image_part), dst_(request->dest_part) {}

  // A cancel still reaches end_success and returns 0: neither restore path returns false for it.
  int64_t execute() {
    channel_->worker_mode.store(1);
    init_backup_language();
    // The first report of this run is shown again; a flag the face set to -1 stays.
    if (int32_t* flag = bak_report().error_flag) {
      int32_t shown = 1;
      // The flag is changed only when it holds exactly 1; atomic_ref lets this thread change it
      // without a data race against other threads reading it.
      std::atomic_ref<int32_t>(*flag).compare_exchange_strong(shown, 0);
    }
    const bool whole = request_.whole_disk != 0;
    if (prepare_for_restore() && (whole ? restore_whole_disk() : restore_partition())) {
      end_success();
      return 0;
    }
    end_failure();
    return -1;
  }

 private:
  bool clone() const { return request_.is_clone != 0; }
  // The partitions of the copy at hand: the request's, or one partition of the layout.
  BACKUP_PARTITION_INFO* source() const { return src_; }
  BACKUP_PARTITION_INFO* dest() const { return dst_; }
  bool whole() const { return request_.whole_disk != 0; }
  // In whole-disk mode the flush goes to the layout disk, not to a partition's disk, because dst_
  // changes with each copy.
  _DISK_INFOMATION* dest_disk() const { return whole() ? request_.restore_disk : dest()->disk; }
  // The drive-letter condition.
  bool letters_apply() const {
    return request_.in_winpe != 0 ? TavOsIsWin7() != 0 : TavOsIs2000() == 0;
  }

  void prompt(const std::string& text) {
    channel_->ops->set_prompt_message(channel_, text.c_str());
    TAV_TRACE(kTraceInfo, 0, "%s", text.c_str());
  }
  void info(const std::string& text) { channel_->ops->append_message_to_info_box(channel_, text.c_str()); }
  void outcome_line() {
    static constexpr BakText kText[] = {BakText::kCanceled, BakText::kFailed, BakText::kDone};
    info(std::string(bak_text(kText[int(phase_outcome(channel_))])) + "\n");
    channel_->ops->update_percentage(channel_);
  }
  // Both values change under data_mutex, so a reader of the channel never sees a total from one
  // call paired with a remaining from another.
  void set_totals(uint64_t total, uint64_t remaining) {
    std::lock_guard<std::mutex> lock(channel_->data_mutex);
    channel_->total = total;
    channel_->remaining = remaining;
  }

  bool prepare_for_restore() {
    channel_->error_count = 0;
    // The seconds are cut to 32 bits through uint32_t before the signed cast; the start is taken
    // again after the used sectors are summed, so that work is not counted as elapsed copy time.
    channel_->start_time = int32_t(uint32_t(record_now_seconds(channel_)));
    if (request_.whole_disk != 0 && request_.restore_disk == nullptr) {
      RES_FAIL(channel_, "s_pRestore->restore_disk is NULL, error occur");
      return false;
    }
    if (request_.whole_disk == 0 && source() == nullptr) {
      RES_FAIL(channel_, "s_pRestore->image_part is NULL, error occur!\n");
      return false;
    }
    if (request_.whole_disk == 0 && dest() == nullptr) {
      RES_FAIL(channel_, "s_pRestore->dest_part is NULL, error occur!\n");
      return false;
    }
    const Status st = check_restore_destination(request_);
    if (!st) {
      RES_FAIL(channel_, "%s", st.message().c_str());
      return false;
    }
    const char* text = bak_text(clone() ? BakText::kPreparingClone : BakText::kPreparingRes);
    prompt(text);
    info(text);
    // With total 10000 and remaining 9900 the bar shows 1 % done while the used sectors are still
    // being summed.
    set_totals(10000, 9900);
    channel_->ops->update_percentage(channel_);

    uint64_t used = 0;
    if (whole()) {
      // Counts the used sectors of each copy's source, which matches what copy_part sets as each
      // step total outside sector mode.
      for (BACKUP_PARTITION_INFO* p : restore_disk_copies(request_.restore_disk)) used += disk::part_used_sectors(*p->source);
    } else {
      used = disk::part_used_sectors(*source());
    }
    set_totals(used, used);
    // About 200 progress steps in all: for example, 1,000,000 used sectors gives a step of 5000;
    // fewer than 200 used sectors gives 0.
    channel_->progress_step = uint32_t(std::min<uint64_t>(used / 200, UINT32_MAX));
    channel_->start_time = int32_t(uint32_t(record_now_seconds(channel_)));
    outcome_line();
    return true;
  }

  // P1-P9. False on a failure; a cancel is a success.
  bool restore_partition() {
    BACKUP_PARTITION_INFO* src = source();
    BACKUP_PARTITION_INFO* dst = dest();
    _DISK_INFOMATION* disk = dst->disk;
    // P1: nothing is unmounted for the user; a mounted destination is refused.
    if (tav_umount_part(dst) != 0) {
      // The error is counted here without a report of its own, and the run stops before anything
      // is written.
      ++channel_->error_count;
      return false;
    }
    // P2.
    TAV_TRACE(kTraceInfo, 0, "drive letters are not used on this system: no removal script for %s",
              dev_name(dst).c_str());

    // P3: a copy of every sector needs a destination of the source's size.
    bool table_changed = false;
    const uint32_t type_code = src->ops_fs != nullptr ? src->ops_fs->type_code : disk::FS_UNKNOWN;
    // An unknown file system can only be copied sector by sector, so it is held to the same rule
    // as an explicit sector copy.
    if ((request_.sector_by_sector != 0 || type_code == disk::FS_UNKNOWN) && dst->sector_count != src->sector_count) {
      if (dst->sector_count < src->sector_count) {
        RES_FAIL(channel_, "%s", destination_too_small_text(*dst, *src).c_str());
        return false;
      }
      // The disk stays open for writing only while the table entry is changed, and is closed
      // whatever the shrink returns.
      if (disk_ops(disk)->open(disk, disk::kOpenWrite) < 0) {
        RES_FAIL(channel_, "open destination disk failed!");
        return false;
      }
      if (tav_shrink_unknow_partition_for_restore(dst, src) < 0) {
        // The copy still fits; the partition keeps its size.
        RES_WARN("the table entry of %s cannot be shrunk to the source's size; the partition keeps its size",
                 dev_name(dst).c_str());
      } else {
        table_changed = true;
      }
      disk_ops(disk)->close(disk);
    }

    // P4.
    const bool sector_mode = request_.sector_by_sector != 0 || dst->sector_count == src->sector_count;
    copy_part(sector_mode);
    // P5.
    if (channel_->error_count > 0) return false;
    if (channel_->cancel.load() != 0) return true;

    // P6.
    if (request_.restore_mbr != 0) {
      const _DISK_INFOMATION* src_disk = src->disk;
      // The boot code comes from the source disk's saved MBR sectors; when they are absent or
      // cannot be written, this is only a warning.
      if (src_disk == nullptr || src_disk->mbr.empty() ||
          tav_restore_mbr(dst, src_disk->mbr.data(), src_disk->mbr_sectors()) < 0) {
        RES_WARN("the boot code of the disk could not be written to %s", disk->path.c_str());
      } else {
        table_changed = true;
      }
    }
    if (request_.make_active != 0) {
      if (tav_restore_set_partition_bootable(dst) < 0) {
        RES_WARN("%s could not be made the active partition", dev_name(dst).c_str());
      } else {
        table_changed = true;
      }
    }
    sync_dest_disk();
    if (TavOsIs2000() == 0) {
      // table_changed decides below whether a failed reload is shown to the user or only traced.
      const Status st = disk::reload_partition_table(disk);
      if (!st) {
        // Only a changed table must reach the kernel; otherwise a busy disk is no concern.
        if (table_changed) {
          RES_WARN("Disk: Reloading Partition Table failed!!");
        }
        TAV_TRACE(kTraceWarn, 0, "%s", st.message().c_str());
      }
      settle(disk, 5);
    }
    // P7.
    TAV_TRACE(kTraceInfo, 0, "drive letters are not used on this system: no letter assigned to %s; chkntfs skipped",
              dev_name(dst).c_str());
    // P8.
    if ((request_.make_active != 0 || disk::part_is_bootable(*dst)) && TavOsIs2000() == 0) {
      if (bcd_needs_repair(src, dst) != 0) repair_partition_bcd(dst);
    }
    return true;  // P9
  }

  // Runs a partition-tool script when the tool exists; false only when it ran and failed.
  bool run_letter_script(const std::string& script, const char* what) {
    // kNotSupported means the tool is absent and counts as success; any other failure returns
    // false, and the caller turns that into a warning.
    const Status st = run_partition_script(script);
    if (st.code() == StatusCode::kNotSupported) {
      TAV_TRACE(kTraceInfo, 0, "%s skipped: %s", what, st.message().c_str());
      return true;
    }
    if (!st) TAV_TRACE(kTraceWarn, 0, "%s: %s", what, st.message().c_str());
    return bool(st);
  }

  // W1-W14. False on a failure; a cancel is a success.
  bool restore_whole_disk() {
    _DISK_INFOMATION* layout = request_.restore_disk;
    // layout is the planned restore disk; made_from is the real destination it was built from,
    // which is unmounted, reloaded and given letters.
    _DISK_INFOMATION* disk = layout->made_from;
    const DISK_OPERATIONS* ops = disk_ops(layout);
    // W1: nothing is unmounted for the user; a mounted destination is refused.
    if (tav_umount_disk_partitions(disk) != 0) {
      ++channel_->error_count;
      return false;
    }
    // W2.
    if (letters_apply()) {
      tav_win_assign_dev_seq(disk);
      if (!run_letter_script(whole_disk_remove_script(disk->index, script_partitions(*disk)),
                             "removing the drive letters")) {
        RES_WARN("Disk: removing drive letter failed!!");
      }
    }
    // W3-W4: the old table goes first, so a restore cut short leaves a disk without one.
    if (ops->open(layout, disk::kOpenWrite) < 0) {
      RES_FAIL(channel_, "open destination disk failed!! (%s: %s)", layout->path.c_str(), std::strerror(errno));
      return false;
    }
    // Only sector 0 is zeroed, and the wipe counts only when exactly one sector was written and
    // the flush returned 0; otherwise no copy starts.
    const uint8_t zero[kSectorSize] = {};
    const bool wiped = ops->write_sectors(layout, 0, 1, zero) == 1 && ops->flush(layout) == 0;
    ops->close(layout);
    if (!wiped) {
      RES_FAIL(channel_, "tav table write: write_sectors failed!!");
      return false;
    }
    // W5.
    if (TavOsIs2000() == 0) {
      // A failed reload here is only a warning: the copies write through partition nodes that W6
      // and W7 rely on.
      if (const Status st = disk::reload_partition_table(disk); !st) {
        RES_WARN("Reloading Partition Table failed!!");
        TAV_TRACE(kTraceWarn, 0, "%s", st.message().c_str());
      }
    }
    // W6: a partition copied sector by sector keeps its source's size.
    const std::vector<BACKUP_PARTITION_INFO*> copies = restore_disk_copies(layout);
    for (BACKUP_PARTITION_INFO* p : copies) {
      const uint32_t code = p->ops_fs != nullptr ? p->ops_fs->type_code : disk::FS_UNKNOWN;
      // Only partitions without a known file system are checked, because only they are copied
      // sector by sector regardless of size.
      if (code != disk::FS_UNKNOWN) continue;
      if (p->sector_count < p->source->sector_count) {
        TAV_TRACE(kTraceError, 0, "%s", destination_too_small_text(*p, *p->source).c_str());
        // The failure is traced and counted but not shown as a report, and the run stops before
        // any copy.
        ++channel_->error_count;
        return false;
      }
      if (tav_shrink_whole_disk_unknow_partition_for_restore(p) < 0) {
        ++channel_->error_count;
        return false;
      }
    }
    // W7.
    for (BACKUP_PARTITION_INFO* p : copies) {
      // source() and dest() read these fields, so copy_part and fs_copy see this partition; after
      // the loop they are left on the last copy.
      src_ = p->source;
      dst_ = p;
      copy_part(p->sector_count == p->source->sector_count);
      // Stops at the first counted error; a cancel returns before W8, so the disk keeps the table
      // that was wiped at W3-W4.
      if (channel_->error_count > 0) return false;
      if (channel_->cancel.load() != 0) return true;
    }
    // W8-W9.
    if (ops->open(layout, disk::kOpenWrite) < 0) {
      RES_FAIL(channel_, "open destination disk failed! (%s: %s)", layout->path.c_str(), std::strerror(errno));
      return false;
    }
    // The layout's table is written while the disk is open, and the disk is closed before the
    // result is checked, so it is never left open.
    const int written = tav_table_write(layout);
    ops->close(layout);
    if (written < 0) {
      RES_FAIL(channel_, "write disk partition table failed, exit!");
      return false;
    }
    // W10.
    sync_dest_disk();
    // W11-W12.
    if (TavOsIs2000() == 0) {
      if (const Status st = disk::reload_partition_table(disk); !st) {
        RES_WARN("Disk: Reloading Partition Table failed!!");
        TAV_TRACE(kTraceWarn, 0, "%s", st.message().c_str());
        // A failed reload ends the run as a success here, skipping the settle, the drive letters
        // and the boot configuration.
        return true;
      }
    }
    // Unlike P6, the settle here also runs on systems where the reload was skipped.
    settle(disk, 5);
    // W13.
    if (letters_apply()) {
      tav_win_assign_dev_seq(layout);
      // A shortage of free letters is only a warning; the assignment script still runs.
      if (tav_assign_drive_letter(layout) != 0) RES_WARN("Disk: No enough free drive letter!!");
      if (!run_letter_script(whole_disk_assign_script(disk->index, script_partitions(*layout)),
                             "assigning the drive letters")) {
        RES_WARN("Disk: assigning drive letter failed!!");
      }
      TAV_TRACE(kTraceInfo, 0, "chkntfs is not used on this system: no check marks cleared on %s", disk->path.c_str());
    }
    // W14.
    if (TavOsIs2000() != 0) return true;
    // The boot configuration is repaired from the layout, after the new table has reached the
    // kernel.
    repair_whole_disk_boot_configuration(layout);
    return true;
  }

  void copy_part(bool sector_mode) {
    BACKUP_PARTITION_INFO* src = source();
    BACKUP_PARTITION_INFO* dst = dest();
    COPY_CONTEXT context;
    context.error_count = &channel_->error_count;
    context.cancel = &channel_->cancel;
    context.channel = channel_;
    const uint8_t type = disk::part_type(*src);
    // 0x0B and 0x0C are the MBR type codes for FAT32 (CHS and LBA).
    context.is_fat32 = type == 0x0B || type == 0x0C ? 1 : 0;
    context.source = src;
    context.dest = dst;
    context.read_failed_text = bak_text(BakText::kDiskReadFailed);
    context.write_failed_text = bak_text(BakText::kDiskWriteFailed);

    const StepTotal step = restore_step_total(*src, sector_mode);
    channel_->ops->set_sub_progress_total(channel_, step.sub_total, 1.0);
    if (step.lowered != 0) {
      std::lock_guard<std::mutex> lock(channel_->data_mutex);
      // Both values are clamped at zero: for example, a total of 5000 lowered by 200 gives 4800,
      // and a total of 100 gives 0.
      channel_->total = channel_->total > step.lowered ? channel_->total - step.lowered : 0;
      channel_->remaining = channel_->remaining > step.lowered ? channel_->remaining - step.lowered : 0;
    }

    // 1: a frozen view of a live source.
    bool frozen = false;
    bool ready = true;
    if (clone()) {
      info(partition_text(bak_text(BakText::kBakLockInfo), *src) + "\n");
      if (request_.in_winpe == 0) {
        // A clone outside WinPE copies from a snapshot of the live source; in WinPE the source is
        // read as it is. A failed snapshot only counts the error and skips the copy.
        if (tav_vss_part_init(src) != 0) {
          ++channel_->error_count;  // reported by the snapshot provider
          ready = false;
        } else {
          frozen = true;
        }
      }
    }
    // 2.
    prompt(clone() ? partition_text(bak_text(BakText::kClonePrompt), *dst) : bak_text(BakText::k1ClickResPrompt));
    // 3: the table entry stays. The kernel holds no volume of an unmounted partition, and
    // clearing the entry would remove the partition node the copy writes through.
    if (ready) {
      // 4.
      const FILE_SYSTEM_TYPE* handler = src->ops_fs;
      // Without a handler copy function, a file-system copy falls back to copying every sector.
      if (!sector_mode && (handler == nullptr || handler->copy == nullptr)) {
        TAV_TRACE(kTraceWarn, 0, "no file-system copy for %s: copied sector by sector", dev_name(src).c_str());
        sector_mode = true;
      }
      // There are three ways to copy: the file-system handler, a sector copy of a real partition
      // for a clone, or a sector copy out of the image files in the restore directory.
      if (!sector_mode) {
        fs_copy(&context);
      } else if (clone()) {
        copy_real_part_by_sector(&context);
      } else {
        copy_part_by_sector_from_image(&context, restore_image_directory(request_));
      }
      fill_step(channel_);  // the step bar ends at 100 %
    }
    // 5.
    outcome_line();
    // 7.
    if (clone()) {
      // Only a snapshot that this call made is removed, and a failure to remove it is only traced.
      if (frozen && tav_vss_part_uninit(src) != 0) {
        TAV_TRACE(kTraceWarn, 0, "cannot remove the frozen view of %s", dev_name(src).c_str());
      }
      info(partition_text(bak_text(BakText::kBakUnlockInfo), *src) + "\n");
    }
  }

  // The source handler's copy: used data only, through a shrunk temporary copy onto a smaller
  // destination. An image source passes its combined runs.
  void fs_copy(COPY_CONTEXT* context) {
    BACKUP_PARTITION_INFO* src = source();
    const bool image = src->is_image != 0;
    if (image) {
      // An image source must be opened for reading before its combined runs can be fetched.
      if (src->ops == nullptr || src->ops->open == nullptr || src->ops->open(src, disk::kOpenRead) < 0) {
        RES_FAIL(channel_, "copy_partition 22222222222");
        return;
      }
      context->source_runs = libtavimg_get_part_run_vector(src);
    }
    // The shrink path is taken when the destination is smaller and the source is ext, NTFS, FAT16
    // or FAT32.
    const int rc = copy_needs_shrink(*src, *dest())
                       ? copy_onto_smaller_partition(context, shrink_temp_directory(request_.temp_dir))
                       : src->ops_fs->copy(context);
    // A report is added only when nothing has been counted yet, so an error the handler already
    // reported is not reported twice.
    if (rc != 0 && channel_->error_count == 0) {
      RES_FAIL(channel_, "the file system of %s could not be copied to %s", dev_name(src).c_str(), dev_name(dest()).c_str());
    }
    // The runs pointer is cleared before the image source closes, so the context never points at
    // runs of a closed source.
    context->source_runs = nullptr;
    if (image && src->ops->close != nullptr) src->ops->close(src);
  }

  void sync_dest_disk() {
    if (whole() && request_.restore_disk == nullptr) return;
    if (!whole() && dest() == nullptr) return;
    _DISK_INFOMATION* disk = dest_disk();
    const DISK_OPERATIONS* ops = disk_ops(disk);
    if (ops->open(disk, disk::kOpenWrite) < 0) {
      // EBUSY is expected while another partition of the disk is in use; it is traced, not shown.
      if (errno == EBUSY) {
        // Another partition of the disk is in use; the copy flushed its own partition.
        TAV_TRACE(kTraceInfo, 0, "%s is in use: flushed through the partition only", disk->path.c_str());
        return;
      }
      RES_WARN("Warning: Failed to open destination disk!");
      return;
    }
    // flush is optional in an operations table; a failure is traced without changing the run's
    // result.
    if (ops->flush != nullptr && ops->flush(disk) != 0) {
      TAV_TRACE(kTraceWarn, kTraceLastError, "cannot flush %s", disk->path.c_str());
    }
    ops->close(disk);
  }

  void end_success() {
    sync_dest_disk();
    prompt(bak_text(BakText::kFinished));
    info(std::string("\n") + bak_text(clone() ? BakText::kCloneFinish : BakText::kResFinish) + "\n");
    {
      std::lock_guard<std::mutex> lock(channel_->data_mutex);
      // With remaining at 0, the final update_percentage shows the bar full.
      channel_->remaining = 0;
    }
    channel_->ops->update_percentage(channel_);
  }

  void end_failure() {
    const char* text = bak_text(BakText::kErrorOccur);
    prompt(text);
    info(std::string("\n") + text + "\n");
    channel_->ops->update_percentage(channel_);
  }

  // A reference to the caller's request; Run lives only for the duration of run_restore, so the
  // request outlives it.
  RESTORE_REQUEST& request_;
  THREAD_GUI_DATA* channel_;
  // These start as the request's partitions (both null in whole-disk mode) and are replaced for
  // each copy at W7.
  BACKUP_PARTITION_INFO* src_;
  BACKUP_PARTITION_INFO* dst_;
};

}  // namespace

int64_t run_restore(RESTORE_REQUEST* request, THREAD_GUI_DATA* channel) {
  Run run(request, channel);
  return run.execute();
}

}  // namespace tav::engine
