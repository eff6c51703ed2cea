/*
 * Formats a sector count for messages: whole MiB, rounded down, once the count reaches a mebibyte;
 * otherwise KiB, with ".5" added when the bytes leave a remainder.
 */
#include "core/sector_text.h"

#include "core/sector.h"

namespace tav {

std::string sectors_text(uint64_t sectors) {
  std::string text = std::to_string(sectors) + (sectors == 1 ? " sector (" : " sectors (");
  const uint64_t per_mib = (uint64_t(1) << 20) / kSectorSize;
  if (sectors >= per_mib) return text + std::to_string(sectors / per_mib) + " MiB)";
  const uint64_t bytes = sectors * kSectorSize;
  text += std::to_string(bytes / 1024);
  if (bytes % 1024 != 0) text += ".5";
  return text + " KiB)";
}

}  // namespace tav
