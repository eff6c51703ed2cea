// Boot configuration stores as the "bcdedit" tool lists them: the store and entry records, the
// listing parser on the console pipe (which, with parsing off, is the engine's plain command
// runner), and the tool's listing and set commands. Imaging engine; used by boot repair.
//
// The tool belongs to the operating system, which this system does not run on: it is looked for
// in the program directory first, then on PATH, and where there is none every step that needs it
// is skipped with a trace. Tests put a scripted stand-in in the program directory.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/console_pipe.h"

// Entries a store may hold; a listing with more is rejected as a whole.
inline constexpr int kBcdMaxEntries = 30;

// One entry of a listing. Every field is the trimmed text after its key, absent when the entry
// has no such line. `title` is the line above the entry's dashes (the entry's kind).
struct BCD_ENTRY {
  std::optional<std::string> title;
  std::optional<std::string> identifier;
  std::optional<std::string> description;
  std::optional<std::string> device;
  std::optional<std::string> osdevice;
  std::optional<std::string> timeout;
  std::optional<std::string> path;
};

// A listed store. Entry 0 of a usable store is the boot manager (see bcd_store_usable).
struct BCD_STORE {
  std::optional<std::string> store_path;  // absent for the running system's own store
  int32_t count = -1;                      // entries; -1 before the first one while parsing
  std::array<std::unique_ptr<BCD_ENTRY>, kBcdMaxEntries> entries;
};

// The listing parser. With `parse_on` 0 it is a plain runner whose output is dropped.
//
// Threads: the fields are written by FlushOutput on the listener thread while a run is going;
// callers launch with `wait` set (parse_bcd_store, run_plain do) and read them afterwards.
class CParseBcdFile : public CConsolePipe {
 public:
  static constexpr size_t kLastLineSize = 128;

  ~CParseBcdFile() override { Wait(); }

  // Runs argv to its end with parsing off. 1 when the program was started, else 0 (last error
  // as CConsolePipe::Launch). Its exit status is not looked at.
  int run_plain(const std::vector<std::string>& argv);

  // One output line, as the listener hands it over (also for callers that hold the text).
  void parse_line(const char* line);

  int32_t parse_on = 0;
  int32_t parse_error = 0;              // the listing cannot be stored
  char last_line[kLastLineSize] = {};   // the latest non-separator line, cut to 127 bytes
  BCD_STORE* store = nullptr;           // the store being filled; not owned

 protected:
  void FlushOutput(const char* line) override { parse_line(line); }
  void ProcessEnded() override {}
};

namespace tav::engine {

// The bcdedit program: "<program dir>bcdedit" when that is an executable file, else the one found
// on PATH; empty when there is none.
std::string bcdedit_program();

// Lists the store at `store_path` ("bcdedit /store PATH /v"), or the running system's store when
// it is null ("bcdedit /v"), into a new store in *out (an earlier one is freed first). 1 when the
// listing was parsed, else 0 (no bcdedit, it could not be started, or the listing could not be
// stored; *out is then null). A parsed store may still be unusable.
int parse_bcd_store(CParseBcdFile* runner, std::unique_ptr<BCD_STORE>* out, const char* store_path);

// True when the store has at least 2 entries and entry 0 has a timeout.
bool bcd_store_usable(const BCD_STORE& store);

// Device values. "boot" is compared case-insensitively and exactly; a partition value is exactly
// "partition=X:" with X a letter, which is returned upper case (0 for anything else).
bool bcd_is_boot_device(const std::optional<std::string>& value);
char bcd_partition_letter(const std::optional<std::string>& value);

// True when the value ends with `suffix`, compared case-insensitively (a loader path ending in
// "winload.exe" or "ntldr").
bool bcd_path_ends_with(const std::optional<std::string>& value, const char* suffix);

// Sets the entry's `device` or `osdevice` (`field`) to "partition=X:" in the store at
// `store_path`: "bcdedit /store PATH /set IDENTIFIER FIELD partition=X:", run and waited for; its
// result is not checked. Nothing runs when the entry has no identifier or its current value of
// that field is "boot". True when the command was run.
bool bcd_set_partition(const std::string& store_path, const BCD_ENTRY& entry, const char* field, char letter);

}  // namespace tav::engine
