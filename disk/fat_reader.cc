// FAT volume reader: boot sector validation, FAT entries, chains and directories. Layout notes
// are in fat_reader.h.
#include "disk/fat_reader.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>

#include "core/byte_order.h"
#include "core/text_convert.h"
#include "disk/fat_boot_sector.h"
#include "disk/ntfs_boot_sector.h"

namespace tav::disk::fat {
// Values below this mark, other than zero, are links to the next cluster, and values above it are
// end-of-chain marks; classify relies on that order.
uint32_t bad_cluster_mark(FatKind kind) {
  switch (kind) {
    case FatKind::kFat12: return 0xFF7;
    case FatKind::kFat16: return 0xFFF7;
    case FatKind::kFat32: break;
  }
  return 0x0FFFFFF7;
}

namespace {

// FAT32 reads its table through a window of this many bytes (a multiple of 512 and of 4, so an
// entry never straddles two windows). FAT12 and FAT16 tables, at most 128 KiB, are read whole.
constexpr uint64_t kFatWindowBytes = 128 * 1024;

// Largest read handed to the partition in one call.
constexpr size_t kMaxReadBytes = 1024 * 1024;

// Long-name entries: attribute value, most parts of one name, UTF-16 units per part.
constexpr uint8_t kAttrLongName = 0x0F;
// parse_directory and label test this bit with a mask, so an entry counts as a label whatever its
// other attribute bits are.
constexpr uint8_t kAttrVolumeLabel = 0x08;
// Twenty parts of 13 units allow a long name of at most 260 UTF-16 units.
constexpr uint32_t kMaxLongNameParts = 20;
constexpr uint32_t kLongNameUnitsPerPart = 13;

// kNext is a link to a cluster the volume has; kInvalid is any other nonzero value below the
// bad-cluster mark.
enum class EntryClass { kFree, kBad, kEnd, kNext, kInvalid };

// The order of the tests matters: zero is free, the exact mark is bad, anything above it ends a
// chain, and only the rest goes to valid_cluster. For FAT16, 0xFFF8 gives kEnd and 0xFFF7 gives
// kBad.
EntryClass classify(const Geometry& geo, uint32_t value) {
  const uint32_t bad = bad_cluster_mark(geo.kind);
  if (value == 0) return EntryClass::kFree;
  if (value == bad) return EntryClass::kBad;
  if (value > bad) return EntryClass::kEnd;  // 0x?FF8 .. 0x?FFF
  return geo.valid_cluster(value) ? EntryClass::kNext : EntryClass::kInvalid;
}

// v & (v - 1) clears the lowest set bit, so it is zero only for a single bit: 8 & 7 is 0, but 6 &
// 5 is 4. Zero is excluded first because 0 & (0 - 1) is also 0.
bool is_power_of_two(uint32_t v) { return v != 0 && (v & (v - 1)) == 0; }

// Eleven padded OEM bytes, trailing spaces cut, non-ASCII shown as '?'.
std::string label_text(const uint8_t* bytes) {
  std::string s;
  for (int i = 0; i < 11; ++i) {
    const uint8_t c = bytes[i];
    // Only bytes 0x20 to 0x7E are kept as they are.
    s += (c >= 0x20 && c < 0x7F) ? char(c) : '?';
  }
  while (!s.empty() && s.back() == ' ') s.pop_back();
  // The placeholder counts as no label, so the result is empty, the same as for eleven spaces.
  if (s == "NO NAME") s.clear();
  return s;
}

// Each step rotates the sum right by one bit and adds the next name byte. Long-name entries store
// this value at byte 13, and parse_directory compares the two to tie a long name to its short
// entry.
uint8_t short_name_checksum(const uint8_t* name11) {
  uint8_t sum = 0;
  for (int i = 0; i < 11; ++i) sum = uint8_t(((sum & 1) ? 0x80 : 0) + (sum >> 1) + name11[i]);
  return sum;
}

// Splits the 8-byte base from the 3-byte extension, trims the space padding of each, and adds the
// dot only when an extension is left: "README  TXT" gives "README.TXT", and "FOO" padded to eleven
// bytes gives "FOO".
std::string short_name_text(const uint8_t* name11) {
  std::string base(reinterpret_cast<const char*>(name11), 8);
  std::string ext(reinterpret_cast<const char*>(name11 + 8), 3);
  if (!base.empty() && uint8_t(base[0]) == 0x05) base[0] = char(0xE5);  // stored escape of 0xE5
  while (!base.empty() && base.back() == ' ') base.pop_back();
  while (!ext.empty() && ext.back() == ' ') ext.pop_back();
  return ext.empty() ? base : base + "." + ext;
}

// Both the query and each candidate name go through this in find, so names compare without regard
// to case.
std::u16string folded(std::u16string units) {
  for (char16_t& u : units) u = fold_name_unit(u);
  return units;
}

// OEM bytes of a short name as UTF-16 units (only their ASCII part can match a query).
std::u16string short_name_units(const std::string& name) {
  // Each byte is widened as it is, so bytes 0x80 and up become units 0x80 to 0xFF rather than the
  // code-page characters display_name shows.
  std::u16string units;
  for (char c : name) units += char16_t(uint8_t(c));
  return units;
}

// Decodes the raw bytes of a directory into its file and directory entries. Long names are
// taken only when their parts come in order and their checksum matches the short entry.
void parse_directory(const std::vector<uint8_t>& raw, bool fat32, std::vector<DirEntry>* entries) {
  // Holds the whole long name. Parts arrive from the highest number down and are placed by their
  // number; units no part writes stay 0xFFFF.
  std::u16string parts;
  uint32_t next_part = 0;  // the part number the next long-name entry must carry; 0: none pending
  // Taken from the entry that starts a name; every later part and the short entry must match it.
  uint8_t checksum = 0;
  // True while a long name is being collected without a break; a deleted entry, a mismatch or any
  // short entry clears it.
  bool pending = false;
  // Only whole 32-byte entries are read; a shorter tail of the buffer is ignored.
  for (size_t off = 0; off + kDirEntryBytes <= raw.size(); off += kDirEntryBytes) {
    const uint8_t* e = raw.data() + off;
    if (e[0] == 0x00) break;  // end of the directory
    if (e[0] == 0xE5) {       // deleted
      pending = false;
      continue;
    }
    const uint8_t attributes = e[11];
    // Long-name entries are recognised by their low six attribute bits alone.
    if ((attributes & 0x3F) == kAttrLongName) {
      const uint32_t number = e[0] & 0x1F;
      // Bit 0x40 marks the entry that starts a name (its highest part). It begins a new collection
      // and drops any unfinished one.
      if ((e[0] & 0x40) != 0) {
        pending = number >= 1 && number <= kMaxLongNameParts;
        if (!pending) continue;
        // With number 3 the buffer holds 39 units, and part 3 fills units 26 to 38.
        parts.assign(number * kLongNameUnitsPerPart, char16_t(0xFFFF));
        checksum = e[13];
        next_part = number;
      }
      // The starting entry passes this test because next_part and checksum were just taken from
      // it. Later entries must count down (3, 2, 1) with the same checksum; anything else drops
      // the name.
      if (!pending || number != next_part || e[13] != checksum) {
        pending = false;
        continue;
      }
      char16_t* dst = parts.data() + (number - 1) * kLongNameUnitsPerPart;
      // The 13 units of a part sit at five offsets from 1 to 9, six from 14 to 24 and two at 28
      // and 30 within the entry.
      static constexpr int kUnitOffsets[kLongNameUnitsPerPart] = {1, 3, 5, 7, 9, 14, 16, 18, 20, 22, 24, 28, 30};
      for (uint32_t i = 0; i < kLongNameUnitsPerPart; ++i) dst[i] = char16_t(get_le16(e + kUnitOffsets[i]));
      --next_part;
      continue;
    }
    // The long name is used only when every part from N down to 1 arrived in order and the
    // checksum they carry equals that of this entry's eleven name bytes.
    const bool long_name_ready = pending && next_part == 0 && checksum == short_name_checksum(e);
    // Cleared here so that no long name carries past the short entry that follows it.
    pending = false;
    if ((attributes & kAttrVolumeLabel) != 0) continue;
    if (e[0] == '.') continue;  // "." and ".."
    DirEntry entry;
    entry.short_name = short_name_text(e);
    entry.attributes = attributes;
    // The low 16 bits of the first cluster are at byte 26, and the high 16 bits at byte 20 only on
    // FAT32; FAT12/16 ignore that word.
    entry.first_cluster = get_le16(e + 26) | (fat32 ? uint32_t(get_le16(e + 20)) << 16 : 0u);
    entry.size_bytes = get_le32(e + 28);
    entry.case_flags = e[12];
    entry.access_date = get_le16(e + 18);
    entry.write_time = get_le16(e + 22);
    entry.write_date = get_le16(e + 24);
    if (long_name_ready) {
      // The name ends at its first zero unit. When the name fills its parts exactly there is none,
      // find returns npos, and substr keeps the whole buffer.
      const size_t end = parts.find(char16_t(0));
      entry.long_name = utf16_to_utf8(std::u16string_view(parts).substr(0, end));
    }
    entries->push_back(std::move(entry));
  }
}

// Callers set errno to 0 before each read_sectors call, so a zero here means the read came up
// short without setting errno, and the message then shows EIO.
Status read_error(uint64_t byte_offset) {
  return Status::io_error("cannot read the FAT volume at byte " + std::to_string(byte_offset) + ": " +
                          std::strerror(errno != 0 ? errno : EIO));
}

}  // namespace

namespace {

// Code page 437, bytes 0x80-0xFF: the code page a volume's short names are read in when
// nothing says otherwise (the volume does not record its own).
constexpr char16_t kCp437High[128] = {
    0x00C7, 0x00FC, 0x00E9, 0x00E2, 0x00E4, 0x00E0, 0x00E5, 0x00E7, 0x00EA, 0x00EB, 0x00E8, 0x00EF, 0x00EE, 0x00EC,
    0x00C4, 0x00C5, 0x00C9, 0x00E6, 0x00C6, 0x00F4, 0x00F6, 0x00F2, 0x00FB, 0x00F9, 0x00FF, 0x00D6, 0x00DC, 0x00A2,
    0x00A3, 0x00A5, 0x20A7, 0x0192, 0x00E1, 0x00ED, 0x00F3, 0x00FA, 0x00F1, 0x00D1, 0x00AA, 0x00BA, 0x00BF, 0x2310,
    0x00AC, 0x00BD, 0x00BC, 0x00A1, 0x00AB, 0x00BB, 0x2591, 0x2592, 0x2593, 0x2502, 0x2524, 0x2561, 0x2562, 0x2556,
    0x2555, 0x2563, 0x2551, 0x2557, 0x255D, 0x255C, 0x255B, 0x2510, 0x2514, 0x2534, 0x252C, 0x251C, 0x2500, 0x253C,
    0x255E, 0x255F, 0x255A, 0x2554, 0x2569, 0x2566, 0x2560, 0x2550, 0x256C, 0x2567, 0x2568, 0x2564, 0x2565, 0x2559,
    0x2558, 0x2552, 0x2553, 0x256B, 0x256A, 0x2518, 0x250C, 0x2588, 0x2584, 0x258C, 0x2590, 0x2580, 0x03B1, 0x00DF,
    0x0393, 0x03C0, 0x03A3, 0x03C3, 0x00B5, 0x03C4, 0x03A6, 0x0398, 0x03A9, 0x03B4, 0x221E, 0x03C6, 0x03B5, 0x2229,
    0x2261, 0x00B1, 0x2265, 0x2264, 0x2320, 0x2321, 0x00F7, 0x2248, 0x00B0, 0x2219, 0x00B7, 0x221A, 0x207F, 0x00B2,
    0x25A0, 0x00A0,
};

// Lower case of the upper-case letters short names hold (ASCII and Latin-1).
char16_t lower_unit(char16_t u) {
  // Shifts A to Z and Latin-1 0xC0 to 0xDE by 0x20, except 0xD7, which has no lower-case pair.
  if ((u >= u'A' && u <= u'Z') || (u >= 0x00C0 && u <= 0x00DE && u != 0x00D7)) return char16_t(u + 0x20);
  return u;
}

}  // namespace

// Without a long name, the short name's bytes below 0x80 are taken as ASCII and the others through
// the code-page table. Flag 0x08 lowers the base and 0x10 the extension, so "README.TXT" with
// flags 0x08 shows as "readme.TXT".
std::string DirEntry::display_name() const {
  if (!long_name.empty()) return long_name;
  const size_t dot = short_name.find('.');
  std::u16string units;
  for (size_t i = 0; i < short_name.size(); ++i) {
    const uint8_t byte = uint8_t(short_name[i]);
    char16_t u = byte < 0x80 ? char16_t(byte) : kCp437High[byte - 0x80];
    const bool in_ext = dot != std::string::npos && i > dot;
    if ((case_flags & (in_ext ? 0x10 : 0x08)) != 0) u = lower_unit(u);
    units += u;
  }
  return utf16_to_utf8(units);
}

// The date holds years since 1980 in bits 9 to 15, the month in bits 5 to 8 and the day in bits 0
// to 4. The time holds hours in bits 11 to 15, minutes in bits 5 to 10 and two-second units in
// bits 0 to 4, so 0x6000 is 12:00:00. mktime reads the result as local time, and tm_isdst of -1
// lets it choose daylight saving. A zero date yields 0.
int64_t dos_time_to_unix(uint16_t date, uint16_t time) {
  if (date == 0) return 0;
  std::tm tm{};
  tm.tm_year = 80 + (date >> 9);
  tm.tm_mon = ((date >> 5) & 0x0F) - 1;
  tm.tm_mday = date & 0x1F;
  tm.tm_hour = time >> 11;
  tm.tm_min = (time >> 5) & 0x3F;
  tm.tm_sec = (time & 0x1F) * 2;
  tm.tm_isdst = -1;
  return int64_t(std::mktime(&tm));
}

const char* kind_name(FatKind kind) {
  switch (kind) {
    case FatKind::kFat12: return "FAT12";
    case FatKind::kFat16: return "FAT16";
    case FatKind::kFat32: break;
  }
  return "FAT32";
}

// Entry widths in bits. Sizes are computed as entries times width divided by 8, so two FAT12
// entries share three bytes.
uint32_t bits_per_entry(FatKind kind) {
  switch (kind) {
    case FatKind::kFat12: return 12;
    case FatKind::kFat16: return 16;
    case FatKind::kFat32: break;
  }
  return 32;
}

// Folds to upper case for name comparison. It covers ASCII, Latin-1 (except 0xF7), 0xFF to 0x178,
// the Latin Extended-A pairs (even upper in 0x100 to 0x137 and 0x14A to 0x177, odd upper in 0x139
// to 0x148), Greek except final sigma, and Cyrillic. 0x101 gives 0x100, and 0x451 gives 0x401;
// other units are unchanged.
char16_t fold_name_unit(char16_t u) {
  if (u >= u'a' && u <= u'z') return char16_t(u - 0x20);
  if (u >= 0xE0 && u <= 0xFE && u != 0xF7) return char16_t(u - 0x20);  // Latin-1
  if (u == 0xFF) return 0x178;
  if (u >= 0x100 && u <= 0x137) return char16_t(u & ~1u);               // Latin Extended-A pairs
  if (u >= 0x139 && u <= 0x148) return char16_t((u & 1) ? u : u - 1);
  if (u >= 0x14A && u <= 0x177) return char16_t(u & ~1u);
  if (u >= 0x3B1 && u <= 0x3C9 && u != 0x3C2) return char16_t(u - 0x20);  // Greek
  if (u >= 0x430 && u <= 0x44F) return char16_t(u - 0x20);                 // Cyrillic
  if (u >= 0x450 && u <= 0x45F) return char16_t(u - 0x50);
  return u;
}

// The checks run in order and stop at the first failure; *out is written only at the end, so the
// caller's Geometry is untouched on any error.
Status decode_boot_sector(std::span<const uint8_t> sector, Geometry* out) {
  if (sector.size() < kSectorSize) return Status::corruption("boot sector shorter than 512 bytes");
  using namespace boot_layout;
  const uint8_t* b = sector.data();
  if (!has_boot_signature(b)) return Status::corruption("no boot sector signature");
  // The first byte must be an x86 short (0xEB) or near (0xE9) jump.
  if (b[0] != 0xEB && b[0] != 0xE9) return Status::corruption("no jump instruction");
  // NTFS and exFAT boot sectors also pass the signature and jump checks, so their OEM names are
  // rejected here.
  if (std::memcmp(b + kOemName, ntfs::kOemId, kOemNameBytes) == 0 ||
      std::memcmp(b + kOemName, "EXFAT   ", kOemNameBytes) == 0) {
    return Status::corruption("boot sector of another file system");
  }
  Geometry geo;
  geo.bytes_per_sector = get_le16(b + kBytesPerSector);
  if (geo.bytes_per_sector != 512 && geo.bytes_per_sector != 1024 && geo.bytes_per_sector != 2048 &&
      geo.bytes_per_sector != 4096) {
    return Status::corruption("bad bytes per sector " + std::to_string(geo.bytes_per_sector));
  }
  // A power of two held in one byte, so 1 to 128.
  geo.sectors_per_cluster = b[kSectorsPerCluster];
  if (!is_power_of_two(geo.sectors_per_cluster)) {
    return Status::corruption("bad sectors per cluster " + std::to_string(geo.sectors_per_cluster));
  }
  geo.reserved_sectors = get_le16(b + kReservedSectors);
  if (geo.reserved_sectors == 0) return Status::corruption("no reserved sectors");
  geo.fat_count = b[kFatCount];
  if (geo.fat_count < 1 || geo.fat_count > 2) return Status::corruption("bad number of FATs");
  geo.root_entries = get_le16(b + kRootEntries);
  const uint8_t media = b[kMedia];
  // Accepts 0xF0 and 0xF8 to 0xFF.
  if (media != 0xF0 && media < 0xF8) return Status::corruption("bad media descriptor");
  const uint32_t total16 = get_le16(b + kTotalSectors16);
  geo.total_sectors = total16 != 0 ? total16 : get_le32(b + kTotalSectors32);
  if (geo.total_sectors == 0) return Status::corruption("no sector count");
  const uint32_t fat16_sectors = get_le16(b + kFatSize16);
  geo.fat_sectors = fat16_sectors != 0 ? fat16_sectors : get_le32(b + kFat32FatSize);
  if (geo.fat_sectors == 0) return Status::corruption("no FAT size");

  // Rounded up to whole sectors: 512 entries of 32 bytes in 512-byte sectors give 32 sectors.
  // FAT32, with no root entries, gets 0.
  geo.root_dir_sectors = (geo.root_entries * kDirEntryBytes + geo.bytes_per_sector - 1) / geo.bytes_per_sector;
  geo.first_data_sector = geo.root_dir_first_sector() + geo.root_dir_sectors;
  if (geo.first_data_sector >= geo.total_sectors) return Status::corruption("no data area inside the volume");
  // Only whole clusters count, so sectors past the last cluster are unused. For example, 100000
  // sectors with data starting at 600 and 4 sectors per cluster hold 24850 clusters.
  const uint64_t clusters = (geo.total_sectors - geo.first_data_sector) / geo.sectors_per_cluster;
  // Cluster numbers run up to 0x0FFFFFF6; 0x0FFFFFF7 is the bad-cluster mark.
  if (clusters == 0 || clusters > 0x0FFFFFF5) return Status::corruption("bad number of clusters");
  geo.cluster_count = uint32_t(clusters);

  // The type follows from the layout. FAT32 has no 16-bit FAT size and no root entries; a FAT12/16
  // layout needs both fields set and fewer clusters than the FAT32 minimum, and its cluster count
  // then picks 12 or 16.
  const bool fat32_layout = fat16_sectors == 0 && geo.root_entries == 0;
  if (fat32_layout) {
    geo.kind = FatKind::kFat32;
  } else if (fat16_sectors != 0 && geo.root_entries != 0 && clusters < kMinFat32Clusters) {
    geo.kind = clusters < kMinFat16Clusters ? FatKind::kFat12 : FatKind::kFat16;
  } else {
    return Status::corruption("FAT12/16 layout with a FAT32 number of clusters, or the reverse");
  }
  // Every data cluster needs its entry, and so do the two reserved entries before them.
  const uint64_t needed_bytes = ((clusters + 2) * bits_per_entry(geo.kind) + 7) / 8;
  if (needed_bytes > uint64_t{geo.fat_sectors} * geo.bytes_per_sector) {
    return Status::corruption("FAT too small for the number of clusters");
  }
  // The label and the extended signature sit at different offsets in FAT12/16 and FAT32 boot
  // sectors.
  size_t label_offset = kFat16Label;
  uint8_t extended_signature = b[kFat16ExtSignature];
  if (geo.kind == FatKind::kFat32) {
    if (get_le16(b + kFat32Version) != 0) return Status::corruption("unknown FAT32 version");
    geo.root_cluster = get_le32(b + kFat32RootCluster);
    if (!geo.valid_cluster(geo.root_cluster)) return Status::corruption("root directory cluster out of range");
    label_offset = kFat32Label;
    extended_signature = b[kFat32ExtSignature];
  }
  // Without the extended signature, boot_label keeps its default.
  if (extended_signature == kExtendedBootSignature) geo.boot_label = label_text(b + label_offset);
  *out = std::move(geo);
  return Status::ok();
}

// ---- Volume ----

Status Volume::open(BACKUP_PARTITION_INFO* part, std::unique_ptr<Volume>* out) {
  if (part == nullptr || part->ops == nullptr || part->ops->read_sectors == nullptr) {
    return Status::invalid_argument("partition without read operations");
  }
  std::vector<uint8_t> sector(kSectorSize);
  // Cleared so that read_error reports only what this read set.
  errno = 0;
  if (part->ops->read_sectors(part, 0, 1, sector.data()) != 1) return read_error(0);
  Geometry geo;
  Status st = decode_boot_sector(sector, &geo);
  if (!st) return st;
  // Compared in bytes because the volume's sectors may be larger than the partition's 512-byte
  // ones.
  if (geo.volume_bytes() > part->sector_count * kSectorSize) {
    return Status::corruption("the volume (" + std::to_string(geo.volume_sectors512()) +
                              " sectors) is larger than its partition (" + std::to_string(part->sector_count) +
                              " sectors)");
  }
  out->reset(new Volume(part, geo));
  return Status::ok();
}

// Splits the read into calls of at most 1 MiB (2048 sectors), each of which must return exactly
// its count: 3 MiB plus 512 bytes takes three calls of 2048 sectors and one of 1.
Status Volume::read_bytes(uint64_t byte_offset, size_t bytes, uint8_t* out) {
  // Callers keep offsets and lengths in whole sectors of the volume, hence of 512 bytes.
  if (byte_offset % kSectorSize != 0 || bytes % kSectorSize != 0) {
    return Status::invalid_argument("unaligned read");
  }
  while (bytes > 0) {
    const size_t chunk = std::min(bytes, kMaxReadBytes);
    const uint32_t count = uint32_t(chunk / kSectorSize);
    errno = 0;
    if (part_->ops->read_sectors(part_, byte_offset / kSectorSize, count, out) != int64_t{count}) {
      return read_error(byte_offset);
    }
    byte_offset += chunk;
    out += chunk;
    bytes -= chunk;
  }
  return Status::ok();
}

// FAT12/16 load every byte that holds entries at once. FAT32 loads the 128 KiB-aligned window
// holding the offset, shorter at the table's end: offset 300000 loads from 262144. The valid flag
// is cleared first, so a failed read leaves no stale window in use.
Status Volume::load_fat_window(uint64_t byte_offset) {
  // Bytes of the first FAT that hold entries, rounded up to whole sectors; decode_boot_sector
  // made sure they lie inside the FAT.
  const uint64_t entry_bytes = ((uint64_t{geo_.cluster_count} + 2) * bits_per_entry(geo_.kind) + 7) / 8;
  const uint64_t used_bytes = (entry_bytes + kSectorSize - 1) / kSectorSize * kSectorSize;
  uint64_t start = 0;
  uint64_t length = used_bytes;
  if (geo_.kind == FatKind::kFat32) {
    start = byte_offset / kFatWindowBytes * kFatWindowBytes;
    length = std::min(kFatWindowBytes, used_bytes - start);
  }
  fat_window_valid_ = false;
  fat_window_.resize(length);
  const uint64_t fat_start = uint64_t{geo_.reserved_sectors} * geo_.bytes_per_sector;
  Status st = read_bytes(fat_start + start, length, fat_window_.data());
  if (!st) return st;
  fat_window_offset_ = start;
  fat_window_valid_ = true;
  return Status::ok();
}

// A FAT12 entry starts at byte cluster × 1.5. Cluster 5 reads bytes 7 and 8 and keeps the high 12
// bits; cluster 4 reads bytes 6 and 7 and keeps the low 12. FAT32 drops the top four bits.
Status Volume::fat_entry(uint32_t cluster, uint32_t* value) {
  if (!geo_.valid_cluster(cluster)) return Status::invalid_argument("cluster out of range");
  uint64_t offset = 0;
  uint32_t width = 0;
  switch (geo_.kind) {
    case FatKind::kFat12: offset = cluster + cluster / 2; width = 2; break;
    case FatKind::kFat16: offset = uint64_t{cluster} * 2; width = 2; break;
    case FatKind::kFat32: offset = uint64_t{cluster} * 4; width = 4; break;
  }
  // The window is reloaded whenever the entry is not wholly inside it; for FAT12/16 it spans the
  // whole table, so this happens once.
  if (!fat_window_valid_ || offset < fat_window_offset_ || offset + width > fat_window_offset_ + fat_window_.size()) {
    Status st = load_fat_window(offset);
    if (!st) return st;
  }
  const uint8_t* p = fat_window_.data() + (offset - fat_window_offset_);
  switch (geo_.kind) {
    case FatKind::kFat12: {
      const uint32_t pair = get_le16(p);
      *value = (cluster & 1) ? pair >> 4 : pair & 0xFFF;
      break;
    }
    case FatKind::kFat16: *value = get_le16(p); break;
    case FatKind::kFat32: *value = get_le32(p) & 0x0FFFFFFF; break;
  }
  return Status::ok();
}

// Checks every entry from cluster 2 to cluster_count + 1. Entries that link or end a chain count
// as used, and consecutive used clusters are passed to the callback as runs in ascending order:
// used clusters 2, 3, 4 and 7 give {2, 3} and {7, 1}. The walk stops at the first invalid entry or
// callback error, and the outputs are written only on success, with last 0 when no cluster is
// used.
Status Volume::scan_used_clusters(const std::function<Status(const ClusterRun&)>& run, uint64_t* used_clusters,
                                  uint32_t* last_used_cluster) {
  uint64_t used = 0;
  uint32_t last = 0;
  ClusterRun current;
  const uint64_t end = uint64_t{geo_.cluster_count} + 2;
  for (uint64_t c = 2; c < end; ++c) {
    const uint32_t cluster = uint32_t(c);
    uint32_t value = 0;
    Status st = fat_entry(cluster, &value);
    if (!st) return st;
    const EntryClass cls = classify(geo_, value);
    if (cls == EntryClass::kInvalid) {
      return Status::corruption("FAT entry of cluster " + std::to_string(cluster) + " points outside the volume (" +
                                std::to_string(value) + ")");
    }
    if (cls == EntryClass::kNext || cls == EntryClass::kEnd) {
      ++used;
      last = cluster;
      if (current.count > 0 && current.first_cluster + current.count == cluster) {
        ++current.count;
        continue;
      }
      if (current.count > 0) {
        st = run(current);
        if (!st) return st;
      }
      current = ClusterRun{cluster, 1};
    }
  }
  if (current.count > 0) {
    Status st = run(current);
    if (!st) return st;
  }
  *used_clusters = used;
  *last_used_cluster = last;
  return Status::ok();
}

namespace {

// Merges the next chain cluster into the last run when it follows it directly; a chain that jumps
// backward starts a new run.
void add_cluster(std::vector<ClusterRun>* runs, uint32_t cluster) {
  if (!runs->empty() && runs->back().first_cluster + runs->back().count == cluster) {
    ++runs->back().count;
  } else {
    runs->push_back(ClusterRun{cluster, 1});
  }
}

}  // namespace

// Walks from first_cluster to an end mark, recording only the first keep_clusters clusters but
// counting them all. A free, bad or invalid link, a loop, or more than max_clusters clusters is an
// error; *length is set only on success.
Status Volume::walk_chain(uint32_t first_cluster, uint64_t keep_clusters, uint64_t max_clusters,
                          std::vector<ClusterRun>* runs, uint64_t* length) {
  runs->clear();
  *length = 0;
  if (!geo_.valid_cluster(first_cluster)) {
    return Status::corruption("chain starts outside the volume (cluster " + std::to_string(first_cluster) + ")");
  }
  // A chain without a loop has at most cluster_count clusters, so the length limit alone ends
  // every walk. Loops are found early with Brent's method: `tortoise` jumps to the current
  // cluster after 1, 2, 4, ... steps, and the chain has a loop exactly when a later step comes
  // back to it.
  uint64_t steps = 0;
  uint32_t cluster = first_cluster;
  uint32_t tortoise = first_cluster;
  uint64_t power = 1;
  uint64_t since_jump = 0;
  for (;;) {
    if (steps < keep_clusters) add_cluster(runs, cluster);
    ++steps;
    uint32_t value = 0;
    Status st = fat_entry(cluster, &value);
    if (!st) return st;
    const EntryClass cls = classify(geo_, value);
    if (cls == EntryClass::kEnd) break;
    if (cls != EntryClass::kNext) {
      return Status::corruption("chain broken at cluster " + std::to_string(cluster) + " (entry " +
                                std::to_string(value) + ")");
    }
    // Reaching the saved cluster again means the walk is going around a loop.
    if (value == tortoise) {
      return Status::corruption("loop in the chain starting at cluster " + std::to_string(first_cluster));
    }
    // Checked only after a link is found, so a chain of exactly max_clusters clusters passes,
    // while one more cluster fails.
    if (steps >= max_clusters) {
      return Status::corruption("chain starting at cluster " + std::to_string(first_cluster) + " is longer than " +
                                std::to_string(max_clusters) + " clusters");
    }
    if (++since_jump == power) {
      tortoise = value;
      power *= 2;
      since_jump = 0;
    }
    cluster = value;
  }
  *length = steps;
  return Status::ok();
}

// Longer chains are accepted, and only their first wanted_clusters are recorded; the limit of
// cluster_count still catches loops.
Status Volume::chain_runs(uint32_t first_cluster, uint64_t wanted_clusters, std::vector<ClusterRun>* runs) {
  uint64_t length = 0;
  Status st = walk_chain(first_cluster, wanted_clusters, geo_.cluster_count, runs, &length);
  if (!st) return st;
  if (length < wanted_clusters) {
    return Status::corruption("chain starting at cluster " + std::to_string(first_cluster) + " has " +
                              std::to_string(length) + " clusters, fewer than its size needs");
  }
  return Status::ok();
}

// FAT32 has no fixed root region, and its root_dir_sectors of 0 give an empty buffer.
Status Volume::read_root_region(std::vector<uint8_t>* raw) {
  raw->resize(size_t{geo_.root_dir_sectors} * geo_.bytes_per_sector);
  return read_bytes(geo_.root_dir_first_sector() * geo_.bytes_per_sector, raw->size(), raw->data());
}

// The limit is at least one cluster, and a chain longer than it is an error: 2 MiB of 4 KiB
// clusters allows 512. The runs are read in chain order into one contiguous buffer.
Status Volume::read_chain_bytes(uint32_t first_cluster, uint64_t max_bytes, std::vector<uint8_t>* raw) {
  const uint64_t max_clusters = std::max<uint64_t>(1, max_bytes / geo_.cluster_bytes());
  std::vector<ClusterRun> runs;
  uint64_t clusters = 0;
  Status st = walk_chain(first_cluster, max_clusters, max_clusters, &runs, &clusters);
  if (!st) return st;
  raw->resize(clusters * geo_.cluster_bytes());
  uint8_t* out = raw->data();
  for (const ClusterRun& r : runs) {
    const uint64_t bytes = uint64_t{r.count} * geo_.cluster_bytes();
    st = read_bytes(geo_.cluster_sector512(r.first_cluster) * kSectorSize, bytes, out);
    if (!st) return st;
    out += bytes;
  }
  return Status::ok();
}

Status Volume::read_directory(uint32_t first_cluster, std::vector<DirEntry>* entries) {
  entries->clear();
  std::vector<uint8_t> raw;
  Status st;
  // Cluster 0 means the root: the fixed region on FAT12/16, or the chain at root_cluster on FAT32.
  if (first_cluster == 0 && geo_.kind != FatKind::kFat32) {
    st = read_root_region(&raw);
  } else {
    st = read_chain_bytes(first_cluster == 0 ? geo_.root_cluster : first_cluster,
                          uint64_t{kMaxDirEntries} * kDirEntryBytes, &raw);
  }
  if (!st) return st;
  parse_directory(raw, geo_.kind == FatKind::kFat32, entries);
  return Status::ok();
}

// Empty components are skipped, so extra slashes do no harm, and "" or "/" finds the root itself.
// A missing name, or a file in the middle of the path, returns ok with *found still false. The
// first entry whose long or short name matches wins.
Status Volume::find(std::string_view path, DirEntry* entry, bool* found) {
  *found = false;
  DirEntry current;
  current.attributes = 0x10;  // the root directory
  bool at_root = true;
  std::vector<DirEntry> listing;
  size_t pos = 0;
  while (pos < path.size()) {
    size_t end = path.find('/', pos);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view component = path.substr(pos, end - pos);
    pos = end + 1;
    if (component.empty()) continue;
    if (!current.is_directory()) return Status::ok();
    // read_directory would take cluster 0 as the root, so a subdirectory that points there is
    // refused.
    if (!at_root && current.first_cluster == 0) {
      return Status::corruption("directory \"" + current.short_name + "\" has no clusters");
    }
    Status st = read_directory(current.first_cluster, &listing);
    if (!st) return st;
    const std::u16string wanted = folded(utf8_to_utf16(component));
    auto match = std::find_if(listing.begin(), listing.end(), [&](const DirEntry& e) {
      return (!e.long_name.empty() && folded(utf8_to_utf16(e.long_name)) == wanted) ||
             folded(short_name_units(e.short_name)) == wanted;
    });
    if (match == listing.end()) return Status::ok();
    current = std::move(*match);
    at_root = false;
  }
  *entry = std::move(current);
  *found = true;
  return Status::ok();
}

// The first live entry in the root directory with the label bit, not a long-name part, gives the
// label; if the read fails or there is no such entry, the boot sector's label is used.
std::string Volume::label() {
  std::vector<uint8_t> raw;
  Status st = geo_.kind == FatKind::kFat32
                  ? read_chain_bytes(geo_.root_cluster, uint64_t{kMaxDirEntries} * kDirEntryBytes, &raw)
                  : read_root_region(&raw);
  if (st) {
    for (size_t off = 0; off + kDirEntryBytes <= raw.size(); off += kDirEntryBytes) {
      const uint8_t* e = raw.data() + off;
      if (e[0] == 0x00) break;
      if (e[0] == 0xE5 || (e[11] & 0x3F) == kAttrLongName || (e[11] & kAttrVolumeLabel) == 0) continue;
      return label_text(e);
    }
  }
  return geo_.boot_label;
}

}  // namespace tav::disk::fat
