// Parsing the volume size.
#include "app/split_size.h"

#include <cctype>
#include <cmath>
#include <cstdlib>
#include <string>

namespace tav::app {

std::optional<uint64_t> parse_split_size(std::string_view text) {
  size_t i = 0;
  while (i < text.size() && (text[i] == '\t' || text[i] == ' ' || text[i] == '-' || text[i] == '+')) ++i;
  size_t end = i;
  bool digits = false;
  while (end < text.size() && std::isdigit(static_cast<unsigned char>(text[end]))) ++end, digits = true;
  if (end < text.size() && text[end] == '.') {
    ++end;
    while (end < text.size() && std::isdigit(static_cast<unsigned char>(text[end]))) ++end, digits = true;
  }
  if (!digits) return std::nullopt;
  const double number = std::strtod(std::string(text.substr(i, end - i)).c_str(), nullptr);
  size_t u = end;
  while (u < text.size() && text[u] == ' ') ++u;
  double factor = 1;
  // A unit needs a letter followed by B or b. "4.0GB DVD" gives factor 1073741824 and 4294967296
  // bytes; "100M" has no B, so it reads as 100 bytes.
  if (u + 1 < text.size() && (text[u + 1] == 'B' || text[u + 1] == 'b')) {
    switch (text[u]) {
      case 'K': case 'k': factor = 1024.0; break;
      case 'M': case 'm': factor = 1048576.0; break;
      case 'G': case 'g': factor = 1073741824.0; break;
      default: break;
    }
  }
  const double bytes = number * factor;
  // !(bytes >= 0) also rejects NaN; values at or above 2^64 are refused so the conversion to
  // uint64_t cannot overflow.
  if (!(bytes >= 0) || bytes >= 18446744073709551615.0) return std::nullopt;
  return uint64_t(bytes);
}

}  // namespace tav::app
