// The bcdedit listing parser and the tool's listing and set commands.
#include "engine/bcd_store.h"

#include <strings.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <string_view>

#include "core/program_dir.h"
#include "core/trace.h"

namespace {

// Looked up next to the program's own files first, then through find_program.
constexpr char kBcdeditName[] = "bcdedit";
// Identifiers longer than this are cut before they are passed on.
constexpr size_t kMaxIdentifierChars = 256;
// A line that starts with these opens a new entry.
constexpr std::string_view kEntrySeparator = "-------";

// Keys of an entry and where their values start in the line.
struct EntryKey {
  // Matched against the start of a line, ignoring case; "Identifier " keeps its space in the
  // match.
  const char* key;
  // The offset where the value begins, which is the key's length plus one for most keys. For
  // example, "path" is 4 characters and its value starts at 5.
  size_t value_at;
  std::optional<std::string> BCD_ENTRY::*field;
};
// Searched in order, and the first key that matches wins. No key here is a prefix of another's
// line, so the order does not change the result.
constexpr EntryKey kEntryKeys[] = {
    {"Identifier ", 11, &BCD_ENTRY::identifier}, {"description", 12, &BCD_ENTRY::description},
    {"device", 7, &BCD_ENTRY::device},           {"osdevice", 9, &BCD_ENTRY::osdevice},
    {"timeout", 8, &BCD_ENTRY::timeout},         {"path", 5, &BCD_ENTRY::path},
};

bool is_blank(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }

// Removes leading and trailing whitespace, as decided by isspace on the char taken as unsigned.
std::string trimmed(std::string_view text) {
  while (!text.empty() && is_blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_blank(text.back())) text.remove_suffix(1);
  return std::string(text);
}

bool starts_with_nocase(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && strncasecmp(text.data(), prefix.data(), prefix.size()) == 0;
}

}  // namespace

// Runs a command without parsing: with parse_on cleared, parse_line ignores every output line. A
// zero return means the program did not start.
int CParseBcdFile::run_plain(const std::vector<std::string>& argv) {
  parse_on = 0;
  const int started = Launch(argv, true);
  if (started == 0) {
    TAV_TRACE(tav::kTraceWarn, tav::kTraceLastError, "cannot run %s", argv.empty() ? "" : argv[0].c_str());
  }
  return started;
}

// Takes one output line at a time while parse_on is set. Parsing stops at the first overflow, and
// after that parse_error stays set.
void CParseBcdFile::parse_line(const char* line) {
  if (parse_on == 0 || parse_error != 0 || store == nullptr || line == nullptr) return;
  const std::string_view text(line);
  // A separator line opens the next entry. The entry's title is the line that came just before it.
  if (text.starts_with(kEntrySeparator)) {
    store->count += 1;
    // Past the limit, the whole listing is refused rather than cut short.
    if (store->count >= kBcdMaxEntries) {
      parse_error = 1;
      return;
    }
    auto entry = std::make_unique<BCD_ENTRY>();
    entry->title = std::string(last_line);
    store->entries[size_t(store->count)] = std::move(entry);
    return;
  }
  // The line is cut to fit the buffer, so a long line still leaves it NUL-terminated.
  const size_t kept = std::min(text.size(), kLastLineSize - 1);
  std::memcpy(last_line, text.data(), kept);
  last_line[kept] = '\0';
  // Lines before the first separator have no entry to fill, so they only update last_line.
  if (store->count < 0) return;
  BCD_ENTRY& entry = *store->entries[size_t(store->count)];
  for (const EntryKey& key : kEntryKeys) {
    if (!starts_with_nocase(text, key.key)) continue;
    // Clamping the offset keeps substr from throwing when the line is just the key. For example, a
    // "path" line with nothing after it gives an empty value.
    entry.*key.field = trimmed(text.substr(std::min(key.value_at, text.size())));
    return;
  }
}

namespace tav::engine {

std::string bcdedit_program() {
  const std::string local = program_file(kBcdeditName);
  if (::access(local.c_str(), X_OK) == 0) return local;
  return find_program(kBcdeditName);
}

// Returns 1 with *out holding the store, or 0 with *out empty. The system's store is listed when
// store_path is null.
int parse_bcd_store(CParseBcdFile* runner, std::unique_ptr<BCD_STORE>* out, const char* store_path) {
  out->reset();
  const std::string program = bcdedit_program();
  if (program.empty()) {
    TAV_TRACE(kTraceInfo, 0, "no bcdedit in the program directory or on PATH: boot configuration step skipped");
    return 0;
  }
  std::vector<std::string> argv{program};
  if (store_path != nullptr) argv.insert(argv.end(), {"/store", store_path});
  argv.emplace_back("/v");

  auto store = std::make_unique<BCD_STORE>();
  if (store_path != nullptr) store->store_path = std::string(store_path);
  // The runner points at the store only while the listing runs, and is cleared before the store is
  // handed out or dropped.
  runner->store = store.get();
  runner->parse_on = 1;
  runner->parse_error = 0;
  runner->last_line[0] = '\0';
  const int started = runner->Launch(argv, true);
  runner->parse_on = 0;
  runner->store = nullptr;
  if (started == 0) {
    TAV_TRACE(kTraceWarn, kTraceLastError, "cannot run %s", program.c_str());
    return 0;
  }
  if (runner->parse_error != 0) {
    TAV_TRACE(kTraceWarn, 0, "the listing of %s holds more than %d entries: not used",
              store_path != nullptr ? store_path : "the system's store", kBcdMaxEntries);
    return 0;
  }
  // count held the index of the last entry, so adding one turns it into the number of entries.
  store->count += 1;
  *out = std::move(store);
  return 1;
}

// The first entry must carry a timeout, and at least one other entry must follow it.
bool bcd_store_usable(const BCD_STORE& store) {
  return store.count >= 2 && store.entries[0] != nullptr && store.entries[0]->timeout.has_value();
}

bool bcd_is_boot_device(const std::optional<std::string>& value) {
  return value.has_value() && value->size() == 4 && strncasecmp(value->c_str(), "boot", 4) == 0;
}

// Accepts exactly "partition=X:" in any case and returns the upper-case letter. For example,
// "partition=c:" gives 'C', while "partition=C:\" is one character too long and gives 0.
char bcd_partition_letter(const std::optional<std::string>& value) {
  constexpr std::string_view kPrefix = "partition=";
  if (!value.has_value() || value->size() != kPrefix.size() + 2) return 0;
  if (!starts_with_nocase(*value, kPrefix) || (*value)[kPrefix.size() + 1] != ':') return 0;
  const unsigned char letter = static_cast<unsigned char>((*value)[kPrefix.size()]);
  return std::isalpha(letter) != 0 ? char(std::toupper(letter)) : 0;
}

bool bcd_path_ends_with(const std::optional<std::string>& value, const char* suffix) {
  const size_t n = std::strlen(suffix);
  return value.has_value() && value->size() >= n && strncasecmp(value->c_str() + value->size() - n, suffix, n) == 0;
}

// Any field other than "osdevice" is checked against device. An entry without an identifier, or
// whose value is "boot", is left alone.
bool bcd_set_partition(const std::string& store_path, const BCD_ENTRY& entry, const char* field, char letter) {
  const std::optional<std::string>& current = std::strcmp(field, "osdevice") == 0 ? entry.osdevice : entry.device;
  if (!entry.identifier.has_value() || bcd_is_boot_device(current)) return false;
  const std::string program = bcdedit_program();
  if (program.empty()) {
    TAV_TRACE(kTraceInfo, 0, "no bcdedit: %s of %s not set", field, entry.identifier->c_str());
    return false;
  }
  const std::string value = std::string("partition=") + letter + ":";
  CParseBcdFile runner;
  // The identifier is cut to kMaxIdentifierChars before it is passed on.
  runner.run_plain({program, "/store", store_path, "/set", entry.identifier->substr(0, kMaxIdentifierChars), field, value});
  TAV_TRACE(kTraceInfo, 0, "boot configuration %s: %s %s = %s (exit %d)", store_path.c_str(),
            entry.identifier->c_str(), field, value.c_str(), runner.ExitStatus());
  // True once the command has been launched. Its exit status only reaches the trace.
  return true;
}

}  // namespace tav::engine
