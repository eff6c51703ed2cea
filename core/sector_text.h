// Sector counts as messages show them.
#pragma once

#include <cstdint>
#include <string>

namespace tav {

// "178700 sectors (87 MiB)"; below a mebibyte "512 sectors (256 KiB)", and "1 sector (0.5 KiB)".
// Sizes are rounded down: a message saying how much room there is never claims more.
std::string sectors_text(uint64_t sectors);

}  // namespace tav
