// The command line's link to the image library for the commands that read a storage (`tav list`,
// `tav export`): the progress record, message buffer and error flag the library reports through,
// a terminal face that prints those reports and asks the reader's questions, and the process's
// storage loaded from a directory and base name.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "cli/cli_options.h"
#include "cli/terminal_sink.h"
#include "image/image_storage.h"
#include "core/status.h"
#include "services/partition_names.h"
#include "services/storage_snapshots.h"

namespace tav::cli {

// Base name of the volume files when none is given.
constexpr char kDefaultBaseName[] = "imbackup";

struct ImageSessionOptions {
  AnswerMode answer_mode = current_global_options().answer_mode;
  bool can_ask = true;  // false: questions get the safe answer without a terminal being opened
  // Progress and information boxes (-1: none); errors always go to stderr.
  int output_fd = progress_output_fd(current_global_options());
  Verbosity verbosity = current_global_options().verbosity;
  // A load that passes over unfinished volumes says so in one line on stderr.
  bool note_unfinished = true;
};

// One per command run, on the main thread; at most one alive at a time (the record, buffer and
// flag it hands to the image library are the process's own). While it lives the image library's
// reports are printed on stderr by the face, and the questions of the sector reader (asked from
// the thread that reads) are answered by the face as the answer mode says.
class ImageSession {
 public:
  explicit ImageSession(const ImageSessionOptions& options);
  // Unloads the storage, then removes the face from the record and stops it.
  ~ImageSession();
  ImageSession(const ImageSession&) = delete;
  ImageSession& operator=(const ImageSession&) = delete;

  // Loads every snapshot of `base_name` in `directory` (with or without a trailing "/") into the
  // process's storage. not_found when the directory does not exist or holds no snapshot of the
  // base name (the catalogue's own report, if any, has been printed then; when the directory
  // holds volume files of other base names, the message names them and how to pick one).
  // Volumes of a backup that did not finish are passed over (storage()->unfinished), with a
  // one-line note on stderr unless the options say otherwise.
  Status load(const std::string& directory, const std::string& base_name);
  // After a load that found nothing: true when the directory exists and holds no volume file of
  // the base name but unfinished ones (an empty storage, not a damaged one).
  bool empty_storage() const { return empty_; }

  STORAGE_DATA* storage() const { return storage_; }
  THREAD_GUI_DATA* record() const;
  TerminalSink* sink() const { return sink_.get(); }

  // Lets the next report of the image library be shown again (only the first of an operation is).
  void reset_reports();
  // Abort/Retry/Ignore questions answered with anything but Retry or Abort since construction.
  uint32_t ignored_answers() const;

 private:
  class Face;
  std::unique_ptr<TerminalSink> sink_;
  std::unique_ptr<Face> face_;
  STORAGE_DATA* storage_ = nullptr;
  bool loaded_ = false;
  bool empty_ = false;
  bool note_unfinished_ = true;
};

// The base names of the volume files in `directory` other than `base_name`, sorted.
std::vector<std::string> other_base_names(const std::string& directory, const std::string& base_name);

// Snapshot numbering and texts shared with the programs with windows and the service.
using services::backup_kind_name;
using services::NumberedPartition;
using services::numbered_as_disk;
using services::numbered_partitions;
using services::systime_text;

// ISO 8601 of a stored local time with the zone offset it had on this machine (the machine's
// zone rules for that date): "YYYY-MM-DDTHH:MM:SS+hh:mm". The times of every --json output.
std::string systime_iso8601(const SYSTIME& time);

using services::parse_index;

}  // namespace tav::cli
