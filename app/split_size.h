// The volume size a user types on the backup options page: a decimal number and a unit ("KB",
// "MB" or "GB" in any case, anything else counts as bytes), with text after it allowed, so the
// offered sizes "100MB Zip disk" and "4.0GB DVD" read as sizes. The main program (TavWin).
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace tav::app {

// Leading tabs, blanks, "-" and "+" are skipped; blanks between the number and the unit too.
// The product is truncated to whole bytes. nullopt when there is no number.
std::optional<uint64_t> parse_split_size(std::string_view text);

// The smallest volume of a disk backup (10 MB).
inline constexpr uint64_t kMinDiskVolumeBytes = 10485760;

}  // namespace tav::app
