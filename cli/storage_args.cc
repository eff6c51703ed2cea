// The storage arguments of the commands and the storage, snapshot and partition they name.
#include "cli/storage_args.h"

#include <algorithm>

#include "services/storage_snapshots.h"

namespace tav::cli {

// Reads the arguments in one pass; the `value` reader below takes an option's value by moving `i`
// past it, so the loop never sees a value as an option or operand.
bool parse_storage_args(const std::vector<std::string>& args, const StorageArgRules& rules, const OwnOptions& own,
                        StorageArgs* out, std::vector<std::string>* operands, std::string* error) {
  bool options_done = false;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    // "-" alone is an operand, not an unknown option, and after "--" every argument is an operand
    // even if it starts with '-'.
    if (options_done || a == "-") {
      operands->push_back(a);
      continue;
    }
    // An empty next argument counts as missing: ["--name", ""] fails with "--name needs a value",
    // and `i` only moves when a value is taken.
    const ValueReader value = [&](std::string* into) {
      if (i + 1 >= args.size() || args[i + 1].empty()) {
        *error = a + " needs a value";
        return false;
      }
      *into = args[++i];
      return true;
    };
    auto number = [&](std::string* into) {
      if (!value(into)) return false;
      uint32_t n = 0;
      // The check runs only when the rules give a maximum; "latest" passes for --snapshot only, so
      // "--partition latest" is refused.
      if (rules.number_max != 0 && !(a == "--snapshot" && *into == kLatestSnapshot) &&
          !parse_index(*into, rules.number_max, &n)) {
        *error = a + (a == "--snapshot" ? " takes a number from 1 or \"latest\"" : " takes a number from 1") +
                 ", not '" + *into + "'";
        return false;
      }
      return true;
    };
    if (a == "--") {
      options_done = true;
    } else if (a == "--help" || a == "-h") {
      out->help = true;
      // Parsing stops at --help: the arguments after it are not read, even wrong ones.
      return true;
    } else if (a == "--name") {
      if (!value(&out->base_name)) return false;
      if (rules.plain_base_name && out->base_name.find('/') != std::string::npos) {
        *error = "--name takes a base name, not a path";
        return false;
      }
    } else if (a == "--snapshot") {
      if (!number(&out->snapshot)) return false;
    } else if (a == "--partition" && rules.takes_partition) {
      if (!number(&out->partition)) return false;
    } else if (const OwnOption taken = own ? own(a, value, error) : OwnOption::kNotOurs;
               taken != OwnOption::kNotOurs) {
      // A kTaken option has already read its value, if any, through `value`, so the loop just goes
      // on.
      if (taken == OwnOption::kFailed) return false;
    } else if (!a.empty() && a[0] == '-') {
      *error = "unknown option '" + a + "'";
      return false;
    } else {
      operands->push_back(a);
    }
  }
  return true;
}

bool parse_storage_directory_args(const std::vector<std::string>& args, const StorageArgRules& rules,
                                  const char* flag_name, bool* flag, StorageArgs* out, std::string* error) {
  // The flag takes no value and matches only by its exact name.
  const OwnOptions own = [flag_name, flag](const std::string& option, const ValueReader&, std::string*) {
    if (option != flag_name) return OwnOption::kNotOurs;
    *flag = true;
    return OwnOption::kTaken;
  };
  std::vector<std::string> positional;
  if (!parse_storage_args(args, rules, own, out, &positional, error)) return false;
  // With --help the operand count is not checked.
  if (out->help) return true;
  if (positional.size() != 1) {
    *error = positional.empty() ? "no storage directory given" : "one storage directory only";
    return false;
  }
  out->directory = positional[0];
  return true;
}

bool take_partition_operands(const std::vector<std::string>& operands, const char* second_name, StorageArgs* storage,
                             std::string* second, std::string* error) {
  if (operands.size() != 2) {
    *error = std::string("give the storage directory and the ") + second_name;
    return false;
  }
  // Both options must be given as text before read_storage_numbers turns them into numbers.
  if (storage->snapshot.empty() || storage->partition.empty()) {
    *error = "--snapshot and --partition are required";
    return false;
  }
  storage->directory = operands[0];
  *second = operands[1];
  return read_storage_numbers(storage, true, error);
}

bool read_storage_numbers(StorageArgs* a, bool with_partition, std::string* error) {
  // "latest" gives 0, the number that stands for the newest snapshot.
  const bool latest = a->snapshot == kLatestSnapshot;
  if (latest) a->snapshot_number = 0;
  if (!with_partition) {
    // Without the partition, an empty --snapshot keeps its number as it is, which StorageArgs
    // starts at 0.
    if (a->snapshot.empty() || latest || parse_index(a->snapshot, 0xFFFFFFFFu, &a->snapshot_number)) return true;
    *error = "--snapshot takes a number from 1 or \"latest\"";
    return false;
  }
  // "latest" skips the number parse of --snapshot; the partition always needs a number.
  if ((latest || parse_index(a->snapshot, 0xFFFFFFFFu, &a->snapshot_number)) &&
      parse_index(a->partition, 0xFFFFFFFFu, &a->partition_number)) {
    return true;
  }
  *error = "--snapshot takes a number from 1 or \"latest\", --partition a number from 1";
  return false;
}

Status load_snapshot(ImageSession* session, const StorageArgs& a, uint32_t* number, SNAP_DATA** snap) {
  // A storage that does not load ends here with the session's status, before any snapshot is
  // picked.
  if (Status st = session->load(a.directory, a.base_name); !st.is_ok()) return st;
  return pick_snapshot(*session->storage(), a.directory, number, snap);
}

}  // namespace tav::cli
