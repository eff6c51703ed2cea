// Restore and clone onto a partition smaller than the source: the file system is copied into a
// sparse temporary file, shrunk there by its own tool (ext: resize2fs, NTFS: ntfsresize) or by
// the FAT shrink (disk/fat_shrink.h), and its used sectors are then copied onto the
// destination, which is written only once the shrunk file system is known to fit. The
// destination's first sectors are held back and written last, as in every copy.
//
// The temporary file lives in a directory the caller chooses (RESTORE_REQUEST::temp_dir), else
// $TMPDIR, else /var/tmp. It is made without a name (O_TMPFILE), so it goes away in every
// outcome, a crash included; it has one only while the shrink's tools run (they look their
// device up by path), and where the directory's file system makes no unnamed files.
#pragma once

#include <cstdint>
#include <string>

#include "core/status.h"
#include "disk/disk.h"
#include "disk/fs_copy.h"

namespace tav::engine {

// The directory of the temporary copy: `chosen` when not empty, else $TMPDIR when set and not
// empty, else /var/tmp.
std::string shrink_temp_directory(const std::string& chosen);

// True when the file-system-aware copy of `source` onto `dest` goes through the shrink: `dest`
// is smaller and the source's file system is one the shrink handles (ext, NTFS, FAT16/32).
bool copy_needs_shrink(const BACKUP_PARTITION_INFO& source, const BACKUP_PARTITION_INFO& dest);

// The check made before anything is written: a sector copy or a source file system the shrink
// does not handle needs a destination of the source's size (destination_too_small_text); else
// the source's used data (its used_sectors) must fit the destination: invalid_argument with
// the sectors needed and available otherwise. Ok for a destination not smaller than the source.
Status check_shrink_fits(const BACKUP_PARTITION_INFO& source, const BACKUP_PARTITION_INFO& dest, bool sector_mode);

// Copies context->source onto the smaller context->dest through a temporary file in
// `temp_dir` (already resolved by shrink_temp_directory). The context is as for the handler's
// copy (an image source open for reading with its runs in source_runs). Refused before the
// destination is written, with the error counted and reported: used data larger than the
// destination, a temporary directory without room for the used data (its free space and the
// space needed in the message), a shrunk size that still does not fit (the sectors needed and
// available), a failed tool. Progress: the copy into the file and the copy out of it each fill
// the step bar once (half the run's weight each); the prompt names the shrink between them.
// Cancel is honoured between pieces and between the steps. Returns 0 (also after a cancel) or
// -1.
int copy_onto_smaller_partition(COPY_CONTEXT* context, const std::string& temp_dir);

}  // namespace tav::engine
