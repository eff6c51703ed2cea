// What the commands that read a storage (`tav export`, `tav mount`, `tav restore`, `tav validate`)
// share: the arguments DIR, --name BASE, --snapshot N and --partition K, the storage loaded from
// them, and the snapshot and partition picked by their numbers.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "cli/image_session.h"
#include "core/status.h"
#include "services/storage_snapshots.h"

namespace tav::cli {

struct StorageArgs {
  std::string directory;  // set by the command from its operands
  std::string base_name = kDefaultBaseName;
  std::string snapshot;   // as given; empty when not given
  std::string partition;  // as given; empty when not given
  bool help = false;      // --help or -h came (parsing stopped there)
  // The two as numbers, once the command's parser read them; 0 for a snapshot not given.
  uint32_t snapshot_number = 0;
  uint32_t partition_number = 0;
};

struct StorageArgRules {
  bool takes_partition = true;  // --partition K is an option of the command
  // Nonzero: --snapshot and --partition are checked as they are read, numbers from 1 to this;
  // 0: the command checks them.
  uint32_t number_max = 0;
  bool plain_base_name = false;  // --name refuses a path
};

// A command's own option: kTaken when it was one (its value, if it has one, read with `value`,
// which is false with the error set when the value is missing), kFailed when it was one but
// wrong (*error set), kNotOurs otherwise.
enum class OwnOption { kTaken, kFailed, kNotOurs };
using ValueReader = std::function<bool(std::string* into)>;
using OwnOptions = std::function<OwnOption(const std::string& option, const ValueReader& value, std::string* error)>;

// Reads --help/-h, --name, --snapshot, --partition (as `rules` allow) and the options `own` takes
// (may be empty); the other arguments not starting with '-' ("-" alone and everything after "--"
// included) go to *operands in order. False with
// *error on wrong use: an option without a value, an unknown option, a refused value.
bool parse_storage_args(const std::vector<std::string>& args, const StorageArgRules& rules, const OwnOptions& own,
                        StorageArgs* out, std::vector<std::string>* operands, std::string* error);

// The arguments of a command that works on a storage as a whole: the storage options `rules`
// allow, one flag of its own (`flag_name` sets *flag) and the storage directory as the only
// operand (into out->directory unless out->help). False with *error on wrong use.
bool parse_storage_directory_args(const std::vector<std::string>& args, const StorageArgRules& rules,
                                  const char* flag_name, bool* flag, StorageArgs* out, std::string* error);

// The operands of a command that works on one partition of a snapshot: the storage directory
// and one more, `second_name` in the message when they are not two; --snapshot and --partition
// are then required and read as numbers (read_storage_numbers). Sets storage->directory and
// *second; false with *error on wrong use.
bool take_partition_operands(const std::vector<std::string>& operands, const char* second_name, StorageArgs* storage,
                             std::string* second, std::string* error);

// Reads --snapshot and, `with_partition`, --partition as numbers from 1 (to 0xFFFFFFFF) into
// a->snapshot_number and a->partition_number; --snapshot latest reads as 0, the newest. Without
// the partition a snapshot not given stays 0 (the newest) too. False with *error when a number is not one.
bool read_storage_numbers(StorageArgs* a, bool with_partition, std::string* error);

// What --snapshot takes for the newest snapshot.
constexpr char kLatestSnapshot[] = "latest";

// Loads the storage `a` names into `session` and picks snapshot *number (0: the newest; *number
// is then set to its number). not_found when the storage does not load, has no such snapshot
// (the message names the numbers there are) or the snapshot cannot be read (a volume of it or of
// a snapshot it continues is missing; the message names it).
Status load_snapshot(ImageSession* session, const StorageArgs& a, uint32_t* number, SNAP_DATA** snap);
// Picking snapshots and partitions by their numbers, shared with the service.
using services::find_partition;
using services::find_snapshot;
using services::has_operations;
using services::pick_snapshot;

}  // namespace tav::cli
