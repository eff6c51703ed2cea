// Finding a partition's boot configuration store and the loader files on it, through the
// partition's drive letter and the mount point of that letter.
#include <dirent.h>
#include <strings.h>
#include <unistd.h>

#include <string>
#include <string_view>

#include "core/file_utils.h"
#include "core/trace.h"
#include "disk/mount_table.h"
#include "engine/boot_repair.h"
#include "engine/boot_repair_internal.h"
#include "engine/restore_checks.h"

namespace tav::engine {

namespace {

// The entry of `dir` ("" for the root) named `name`, compared case-insensitively when there is no
// exact match (Windows names are not case-sensitive); empty when there is none.
std::string find_entry(const std::string& dir, std::string_view name) {
  const std::string exact = dir + "/" + std::string(name);
  if (::access(exact.c_str(), F_OK) == 0) return exact;
  DIR* d = ::opendir(dir.empty() ? "/" : dir.c_str());
  if (d == nullptr) return {};
  std::string found;
  while (const dirent* e = ::readdir(d)) {
    if (std::string_view(e->d_name).size() == name.size() && strncasecmp(e->d_name, name.data(), name.size()) == 0) {
      found = dir + "/" + e->d_name;
      break;
    }
  }
  ::closedir(d);
  return found;
}

}  // namespace

std::string partition_file(char letter, const char* windows_path) {
  if (letter == 0) return {};
  std::string path = disk::volume_table().mount_point(letter);
  if (path.empty()) return {};
  if (path.size() > 1 && path.back() == '/') path.pop_back();
  std::string_view rest(windows_path);
  while (!rest.empty()) {
    const size_t sep = rest.find('\\');
    const std::string_view name = rest.substr(0, sep);
    rest = sep == std::string_view::npos ? std::string_view() : rest.substr(sep + 1);
    if (name.empty()) continue;
    path = find_entry(path == "/" ? std::string() : path, name);
    if (path.empty()) return {};
  }
  return TavIsFile(path.c_str()) != 0 ? path : std::string();
}

std::string find_partition_store(const BACKUP_PARTITION_INFO* part, bool* system_store) {
  if (system_store != nullptr) *system_store = false;
  const char letter = part != nullptr ? boot::letter_of(*part) : 0;
  if (letter == 0) return {};
  std::string path = partition_file(letter, "\\Boot\\BCD");
  if (path.empty() || TavIsFileReadable(path.c_str()) != 0) return path;

  // A store that cannot be read is held open by the running system's boot manager.
  CParseBcdFile runner;
  std::unique_ptr<BCD_STORE> running;
  if (parse_bcd_store(&runner, &running, nullptr) == 0 || running->count < 1 || running->entries[0] == nullptr) {
    return path;
  }
  const BCD_ENTRY& manager = *running->entries[0];
  bool own = false;
  if (bcd_is_boot_device(manager.device)) {
    const BACKUP_PARTITION_INFO* root = tav_path_to_part("/");
    own = root != nullptr && same_disk(root->disk, part->disk);
  } else {
    own = bcd_partition_letter(manager.device) == letter;
  }
  if (system_store != nullptr) *system_store = own;
  return path;
}

int open_partition_store(const BACKUP_PARTITION_INFO* part, std::string* path, std::unique_ptr<BCD_STORE>* store) {
  bool system_store = false;
  *path = find_partition_store(part, &system_store);
  if (path->empty()) return 0;
  CParseBcdFile runner;
  if (parse_bcd_store(&runner, store, system_store ? nullptr : path->c_str()) == 0) return 0;
  if (!bcd_store_usable(**store)) {
    TAV_TRACE(kTraceInfo, 0, "the boot configuration store %s is not usable (%d entries)", path->c_str(), (*store)->count);
    return 0;
  }
  return 1;
}

}  // namespace tav::engine
