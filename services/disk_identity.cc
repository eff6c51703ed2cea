// Stable disk names from /dev/disk/by-id.
#include "services/disk_identity.h"

#include <algorithm>
#include <filesystem>
#include <vector>

#include "disk/disk.h"

namespace tav::services {

std::string stable_disk_id(const _DISK_INFOMATION& disk, const std::string& by_id_dir) {
  if (disk.is_file != 0) return "file:" + disk.path;
  std::error_code ec;
  const std::filesystem::path device = std::filesystem::canonical(disk.path, ec);
  if (!ec) {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(by_id_dir, ec)) {
      const std::string name = e.path().filename().string();
      if (name.find("-part") != std::string::npos) continue;
      std::error_code link_ec;
      if (std::filesystem::canonical(e.path(), link_ec) == device && !link_ec) names.push_back(name);
    }
    if (!names.empty()) return "by-id:" + *std::min_element(names.begin(), names.end());
  }
  return "dev:" + disk.path;
}

}  // namespace tav::services

namespace tav::services {

namespace {

// The disk GUID of a GPT among the saved boot sectors ("EFI PART" header at sector 1); empty
// when there is none.
std::string gpt_disk_guid(const _DISK_INFOMATION& disk) {
  constexpr size_t kHeader = 512, kGuidAt = kHeader + 56, kGuidSize = 16;
  if (disk.mbr.size() < kGuidAt + kGuidSize) return {};
  if (std::string(reinterpret_cast<const char*>(disk.mbr.data()) + kHeader, 8) != "EFI PART") return {};
  return std::string(reinterpret_cast<const char*>(disk.mbr.data()) + kGuidAt, kGuidSize);
}

}  // namespace

bool same_disk_identity(const _DISK_INFOMATION& a, const _DISK_INFOMATION& b) {
  if (a.total_sectors != b.total_sectors || a.disk_signature != b.disk_signature) return false;
  const std::string guid_a = gpt_disk_guid(a);
  if (guid_a != gpt_disk_guid(b)) return false;
  // Without any identifier in the table the name is the last hint there is.
  if (a.disk_signature == 0 && guid_a.empty()) return a.name == b.name;
  return true;
}

}  // namespace tav::services
