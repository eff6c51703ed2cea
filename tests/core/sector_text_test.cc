// Sector counts in messages: whole mebibytes, or kibibytes below one, never rounded up.
#include "core/sector_text.h"

#include <gtest/gtest.h>

namespace tav {
namespace {

TEST(SectorText, CountsAndSizesRoundedDown) {
  const struct {
    uint64_t sectors;
    const char* text;
  } cases[] = {
      {0, "0 sectors (0 KiB)"},
      {1, "1 sector (0.5 KiB)"},
      {512, "512 sectors (256 KiB)"},
      {2047, "2047 sectors (1023.5 KiB)"},
      {2048, "2048 sectors (1 MiB)"},
      {4095, "4095 sectors (1 MiB)"},
      {178700, "178700 sectors (87 MiB)"},
      {UINT64_MAX, "18446744073709551615 sectors (9007199254740991 MiB)"},
  };
  for (const auto& c : cases) EXPECT_EQ(sectors_text(c.sectors), c.text) << c.sectors;
}

}  // namespace
}  // namespace tav
