// Whether a disk is the one a storage's snapshots were taken of: size, MBR disk signature, GPT
// disk GUID, and the name only when the table carries no identifier.
#include "services/disk_identity.h"

#include <gtest/gtest.h>

#include <cstring>

#include "disk/disk.h"

namespace tav::services {
namespace {

// A disk whose saved boot sectors hold a GPT header with `guid_byte` throughout its disk GUID
// (0: no GPT).
_DISK_INFOMATION make_disk(uint64_t sectors, uint32_t signature, uint8_t guid_byte, const char* name) {
  _DISK_INFOMATION d;
  d.total_sectors = sectors;
  d.disk_signature = signature;
  d.name = name;
  d.mbr.assign(2048 * 512, 0);
  if (guid_byte != 0) {
    std::memcpy(&d.mbr[512], "EFI PART", 8);
    std::memset(&d.mbr[512 + 56], guid_byte, 16);
  }
  return d;
}

TEST(SameDiskIdentity, TellsDisksApartByWhatTheirTablesCarry) {
  const _DISK_INFOMATION mbr = make_disk(81920, 0x11111111, 0, "ext.img");
  const _DISK_INFOMATION gpt = make_disk(81920, 0, 0xAB, "gpt.img");
  const _DISK_INFOMATION bare = make_disk(81920, 0, 0, "bare.img");
  const struct {
    const char* what;
    const _DISK_INFOMATION* base;
    _DISK_INFOMATION other;
    bool same;
  } cases[] = {
      {"the same MBR disk under another name", &mbr, make_disk(81920, 0x11111111, 0, "copy.img"), true},
      {"another MBR signature", &mbr, make_disk(81920, 0x22222222, 0, "ext.img"), false},
      {"another size", &mbr, make_disk(81921, 0x11111111, 0, "ext.img"), false},
      {"the same GPT disk", &gpt, make_disk(81920, 0, 0xAB, "sdb"), true},
      {"another GPT disk GUID", &gpt, make_disk(81920, 0, 0xCD, "gpt.img"), false},
      {"a GPT against a bare disk", &gpt, make_disk(81920, 0, 0, "gpt.img"), false},
      {"no identifier, same name", &bare, make_disk(81920, 0, 0, "bare.img"), true},
      {"no identifier, another name", &bare, make_disk(81920, 0, 0, "other.img"), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(same_disk_identity(*c.base, c.other), c.same);
    EXPECT_EQ(same_disk_identity(c.other, *c.base), c.same);
  }
}

}  // namespace
}  // namespace tav::services
