// The drive-letter scripts of a restore: the texts that remove the letters of a destination's
// partitions before it is written and assign letters to the new partitions afterwards, and their
// run through the disk partitioning tool ("diskpart": the program directory first, then PATH).
// Systems without that tool skip the step with a trace; partitions here have no letters unless
// the volume table maps one.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/status.h"
#include "disk/disk.h"

namespace tav::engine {

// One partition named in a script: its number within its disk and its letter (0: none).
struct ScriptPartition {
  uint32_t number = 0;
  char letter = 0;
};

// A letter counts when it lies in C-Z in either case.
bool script_letter_counts(char letter);

// "SELECT DISK d", then per partition "SELECT PARTITION p", "REMOVE LETTER=x NOERR" (when its
// letter counts) and "REMOVE NOERR", then "EXIT"; lines end in CR LF. Whole-disk scripts stop
// growing at 1023 characters (a partition's lines that would pass it are left out).
std::string whole_disk_remove_script(uint32_t disk_number, const std::vector<ScriptPartition>& parts);
// "SELECT DISK d", per partition "SELECT PARTITION p" and "ASSIGN LETTER=x NOERR", "EXIT".
std::string whole_disk_assign_script(uint32_t disk_number, const std::vector<ScriptPartition>& parts);

// The used, non-extended partitions of `disk` in table order with their numbers (dev_num) and
// the letters their records hold.
std::vector<ScriptPartition> script_partitions(const _DISK_INFOMATION& disk);

// The partitioning tool: "<program dir>diskpart" (or bin/diskpart), else the first on PATH;
// empty when there is none.
std::string find_partition_tool();

// Writes `script` to "scripts.txt" in the program directory (replacing it) and runs
// "<tool> /s <file>", waiting for its end. kNotSupported when there is no tool (nothing written);
// an error naming the file or the tool's output when writing or running fails.
Status run_partition_script(const std::string& script);

}  // namespace tav::engine
