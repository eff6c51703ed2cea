// GUID partition table: the reader, the writer of a planned table and the GPT type GUID to MBR
// type mapping.
#include "disk/gpt_table.h"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <random>
#include <span>

#include "core/byte_order.h"
#include "core/crc32.h"
#include "core/text_convert.h"
#include "core/trace.h"
#include "disk/fat_boot_sector.h"
#include "disk/part_table.h"

namespace tav::disk::gpt {
namespace {

namespace hl = header_layout;
namespace el = entry_layout;

struct GuidType {
  const char* guid;
  uint8_t type;
};

// Type GUIDs with an MBR counterpart. Basic data is handled apart (FAT32 or not).
constexpr GuidType kGuidTypes[] = {
    {"C12A7328-F81F-11D2-BA4B-00A0C93EC93B", 0xEF},  // EFI system
    {"0FC63DAF-8483-4772-8E79-3D69D8477DE4", 0x83},  // Linux file system
    {"4F68BCE3-E8CD-4DB1-96E7-FBCAF984B709", 0x83},  // Linux root (x86-64)
    {"44479540-F297-41B2-9AF7-D131D5F0458A", 0x83},  // Linux root (x86)
    {"933AC7E1-2EB4-4F13-B844-0E14E2AEF915", 0x83},  // Linux home
    {"3B8F8425-20E0-4F3B-907F-1A25A76F98E8", 0x83},  // Linux server data
    {"BC13C2FF-59E6-4262-A352-B275FD6F7172", 0xEA},  // Linux extended boot
    {"0657FD6D-A4AB-43C4-84E5-0933C84B4F4F", 0x82},  // Linux swap
    {"E6D6D379-F507-44C2-A23C-238F2A3DF928", 0x8E},  // Linux LVM
    {"A19D880F-05FC-4D3B-A006-743F0F84911E", 0xFD},  // Linux RAID
    {"DE94BBA4-06D1-4D40-A16A-BFD50179D6AC", 0x27},  // Windows recovery environment
};
// This GUID is kept outside kGuidTypes because its MBR type depends on whether the partition holds
// FAT32.
constexpr const char* kBasicDataGuid = "EBD0A0A2-B9E5-4433-87C0-68B6B72699C7";

uint32_t crc32_of(const uint8_t* data, size_t bytes) { return libtavpub_crc32_calc(data, bytes); }

// Any non-hex character yields 0, so malformed GUID text produces zero bytes rather than an error.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return 0;
}

// Always eight uppercase digits, so 0x1F becomes "0x0000001F".
std::string hex32(uint32_t v) {
  static const char kDigits[] = "0123456789ABCDEF";
  std::string s = "0x";
  for (int shift = 28; shift >= 0; shift -= 4) s += kDigits[(v >> shift) & 15];
  return s;
}

// Both ends are inclusive, matching the last-LBA fields.
std::string range_text(uint64_t first, uint64_t last) {
  return "sectors " + std::to_string(first) + "-" + std::to_string(last);
}

bool is_zero(const uint8_t* p, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    if (p[i] != 0) return false;
  }
  return true;
}

// A FAT32 boot sector: its file-system type text and the boot signature.
bool holds_fat32(_DISK_INFOMATION* disk, uint64_t first_sector) {
  // A failed read returns false, so the partition is simply classed as non-FAT32.
  std::array<uint8_t, kSectorSize> sector{};
  if (!read_open_disk(disk, first_sector, 1, sector.data())) return false;
  return std::memcmp(sector.data() + fat::boot_layout::kFat32FsType, "FAT32   ", 8) == 0 &&
         fat::has_boot_signature(sector.data());
}

// One copy of the table: its header at `lba` and its entry array, both verified.
Status read_copy(_DISK_INFOMATION* disk, uint64_t lba, Header* header, std::vector<uint8_t>* entries) {
  // A header position past the disk end fails before any read.
  if (lba >= disk->total_sectors) return Status::corruption("the disk is too small to hold it");
  std::array<uint8_t, kSectorSize> sector{};
  Status st = read_open_disk(disk, lba, 1, sector.data());
  if (!st) return st;
  st = decode_header(sector.data(), lba, disk->total_sectors, header);
  if (!st) return st;
  // The buffer is rounded up to whole sectors, but the CRC covers only count times size bytes. The
  // padding stays zero and is excluded.
  const size_t bytes = size_t(header->entry_count) * header->entry_size;
  entries->assign(size_t(header->entry_sectors()) * kSectorSize, 0);
  // With no entries, nothing is read and the CRC is taken over zero bytes.
  if (header->entry_count > 0) {
    st = read_open_disk(disk, header->entries_lba, header->entry_sectors(), entries->data());
    if (!st) return st;
  }
  const uint32_t crc = crc32_of(entries->data(), bytes);
  if (crc != header->entries_crc) {
    return Status::corruption("the entry array CRC does not match (stored " + hex32(header->entries_crc) + ", computed " +
                              hex32(crc) + ")");
  }
  return Status::ok();
}

}  // namespace

// Parses up to 32 hex digits, skipping dashes, into bytes in text order, then reorders them to the
// stored form. For example, "C12A7328-F81F-..." gives C1 2A 73 28 F8 1F in text order and is
// stored as 28 73 2A C1 1F F8; the last eight bytes keep their order. Characters that are not hex
// digits count as zero, and a short string leaves the remaining bytes zero.
std::array<uint8_t, 16> guid_from_text(const char* text) {
  // Groups of 8, 4, 4, 4 and 12 hex digits; the first three are stored little-endian.
  std::array<uint8_t, 16> digits_order{};
  size_t n = 0;
  for (const char* p = text; *p != 0 && n < 32; ++p) {
    if (*p == '-') continue;
    const int v = hex_value(*p);
    if (n % 2 == 0) {
      digits_order[n / 2] = uint8_t(v << 4);
    } else {
      digits_order[n / 2] |= uint8_t(v);
    }
    ++n;
  }
  std::array<uint8_t, 16> out{};
  static constexpr uint8_t kOrder[16] = {3, 2, 1, 0, 5, 4, 7, 6, 8, 9, 10, 11, 12, 13, 14, 15};
  for (size_t i = 0; i < 16; ++i) out[i] = digits_order[kOrder[i]];
  return out;
}

// The mutex serialises use of the one shared random_device. Each of the four 32-bit draws is
// stored little-endian, and then the version and variant bits are forced. Byte 7 is the high byte
// of the third group because that group is stored little-endian.
std::array<uint8_t, 16> new_guid() {
  static std::mutex mutex;
  static std::random_device device;
  std::lock_guard<std::mutex> lock(mutex);
  std::array<uint8_t, 16> g{};
  for (size_t i = 0; i < g.size(); i += 4) put_le32(&g[i], device());
  g[7] = uint8_t((g[7] & 0x0F) | 0x40);  // version 4 (the third group is stored little-endian)
  g[8] = uint8_t((g[8] & 0x3F) | 0x80);  // variant 1
  return g;
}

// Output order is the backup array, the backup header, the primary array, the primary header, then
// sector 0. On a 2000-sector disk the usable area is 34-1966, the primary array is 2-33 and the
// backup array is 1967-1998. Nothing is written to `out` when the layout is refused, because
// validation of every entry finishes before the first push.
Status plan_table(const std::vector<PlannedEntry>& entries, uint64_t disk_sectors,
                  const std::array<uint8_t, 16>& disk_guid, const uint8_t* boot_code,
                  std::vector<mbr::SectorImage>* out) {
  out->clear();
  const uint64_t first_usable = written_first_usable();
  // The smallest disk accepted is 68 sectors, which leaves exactly one usable sector, 34.
  if (disk_sectors < first_usable + kWrittenEntrySectors + 2) {
    return Status::invalid_argument("a disk of " + std::to_string(disk_sectors) + " sectors cannot hold a GPT");
  }
  const uint64_t last_usable = written_last_usable(disk_sectors);
  std::vector<uint8_t> array(size_t(kWrittenEntrySectors) * kSectorSize, 0);
  std::vector<NamedRange> ranges;
  std::vector<bool> taken(kWrittenEntryCount, false);
  for (const PlannedEntry& p : entries) {
    const std::string what = "partition " + std::to_string(p.index + 1);
    if (p.index >= kWrittenEntryCount) {
      return Status::invalid_argument(what + " lies beyond the " + std::to_string(kWrittenEntryCount) + " entries written");
    }
    // Duplicates are caught by slot, so two entries with the same index fail even if their ranges
    // are disjoint.
    if (taken[p.index]) return Status::invalid_argument("the layout has two partitions in entry " + std::to_string(p.index + 1));
    taken[p.index] = true;
    // The end is tested as count-1 against last_usable-first, so first+count cannot overflow. With
    // usable area 34-1966, an entry at 34 may hold at most 1933 sectors.
    if (p.sector_count == 0 || p.first_sector < first_usable || p.first_sector > last_usable ||
        p.sector_count - 1 > last_usable - p.first_sector) {
      return Status::invalid_argument(what + " (" + range_text(p.first_sector, p.first_sector + p.sector_count - 1) +
                                      ") does not fit the usable area of the disk (" +
                                      range_text(first_usable, last_usable) + ")");
    }
    // Slots are packed at 128 bytes. Slots with no planned entry stay all zero, which readers
    // treat as unused.
    uint8_t* e = array.data() + size_t(p.index) * kMinEntrySize;
    std::memcpy(e + el::kTypeGuid, p.type_guid.data(), 16);
    std::memcpy(e + el::kUniqueGuid, p.unique_guid.data(), 16);
    put_le64(e + el::kFirstLba, p.first_sector);
    put_le64(e + el::kLastLba, p.first_sector + p.sector_count - 1);
    put_le64(e + el::kAttributes, p.attributes);
    const std::vector<unsigned char> name = utf8_to_utf16le_bytes_z(p.name);
    // Whole UTF-16 units only; the zero terminator is dropped when the name fills the field.
    std::memcpy(e + el::kName, name.data(), std::min(name.size(), el::kNameBytes) & ~size_t{1});
    ranges.push_back({p.first_sector, p.sector_count, what});
  }
  Status st = check_no_overlap(std::move(ranges));
  if (!st) return Status::invalid_argument("the layout overlaps: " + st.message());
  // The CRC covers all 128 slots (16384 bytes), which equals entry count times entry size as
  // read_copy computes it. Both headers share this value because both arrays are identical.
  const uint32_t entries_crc = crc32_of(array.data(), array.size());

  const uint64_t backup_header = disk_sectors - 1;
  // The backup array ends in the sector just before the last one, directly after last_usable, so
  // it never touches the usable area.
  const uint64_t backup_entries = backup_header - kWrittenEntrySectors;
  // The header CRC is computed last, so it covers every field written before it. Only the first 92
  // bytes are covered, matching the header size field.
  auto header = [&](uint64_t my_lba, uint64_t alternate, uint64_t entries_lba) {
    mbr::SectorImage img;
    img.sector = my_lba;
    uint8_t* h = img.bytes.data();
    std::memcpy(h + hl::kSignature, kSignature, 8);
    put_le32(h + hl::kRevision, 0x00010000);
    put_le32(h + hl::kHeaderSize, kMinHeaderSize);
    put_le64(h + hl::kMyLba, my_lba);
    put_le64(h + hl::kAlternateLba, alternate);
    put_le64(h + hl::kFirstUsable, first_usable);
    put_le64(h + hl::kLastUsable, last_usable);
    std::memcpy(h + hl::kDiskGuid, disk_guid.data(), 16);
    put_le64(h + hl::kEntriesLba, entries_lba);
    put_le32(h + hl::kEntryCount, kWrittenEntryCount);
    put_le32(h + hl::kEntrySize, kMinEntrySize);
    put_le32(h + hl::kEntriesCrc, entries_crc);
    put_le32(h + hl::kHeaderCrc, crc32_of(h, kMinHeaderSize));
    return img;
  };
  auto array_sectors = [&](uint64_t first) {
    for (uint32_t i = 0; i < kWrittenEntrySectors; ++i) {
      mbr::SectorImage img;
      img.sector = first + i;
      std::memcpy(img.bytes.data(), array.data() + size_t(i) * kSectorSize, kSectorSize);
      out->push_back(img);
    }
  };
  // The backup first: a table cut short keeps the old primary or none, never a primary that
  // points to a missing backup.
  array_sectors(backup_entries);
  out->push_back(header(backup_header, kPrimaryHeaderSector, backup_entries));
  array_sectors(kPrimaryHeaderSector + 1);
  out->push_back(header(kPrimaryHeaderSector, backup_header, kPrimaryHeaderSector + 1));

  mbr::SectorImage protective;
  protective.sector = 0;
  // Only the boot code area up to the disk signature offset is taken from `boot_code`, and the
  // partition entries are then written on top of the image.
  if (boot_code != nullptr) std::memcpy(protective.bytes.data(), boot_code, mbr::kDiskSignatureOffset);
  mbr::Entry e;
  e.type = mbr::kTypeGptProtective;
  e.first_sector = uint32_t(kPrimaryHeaderSector);
  // The protective entry spans from sector 1 to the end of the disk, capped at the 32-bit limit of
  // an MBR field on larger disks.
  e.sector_count = uint32_t(std::min<uint64_t>(disk_sectors - 1, UINT32_MAX));
  mbr::encode_entry(protective.bytes.data(), 0, e, 0, mbr::Geometry{});
  protective.bytes[mbr::kBootSignatureOffset] = 0x55;
  protective.bytes[mbr::kBootSignatureOffset + 1] = 0xAA;
  out->push_back(protective);
  return Status::ok();
}

// The CRC is recomputed over a copy with its CRC field zeroed, covering exactly header_size bytes
// (92..512). All other checks come after the CRC check, so a torn header is reported as a CRC
// mismatch.
Status decode_header(const uint8_t* sector, uint64_t lba, uint64_t disk_sectors, Header* out) {
  if (std::memcmp(sector + hl::kSignature, kSignature, 8) != 0) return Status::corruption("no GPT signature");
  const uint32_t header_size = get_le32(sector + hl::kHeaderSize);
  if (header_size < kMinHeaderSize || header_size > kSectorSize) {
    return Status::corruption("header size " + std::to_string(header_size) + " is out of range");
  }
  std::array<uint8_t, kSectorSize> copy{};
  std::memcpy(copy.data(), sector, header_size);
  put_le32(copy.data() + hl::kHeaderCrc, 0);
  const uint32_t stored_crc = get_le32(sector + hl::kHeaderCrc);
  const uint32_t crc = crc32_of(copy.data(), header_size);
  if (crc != stored_crc) {
    return Status::corruption("header CRC does not match (stored " + hex32(stored_crc) + ", computed " + hex32(crc) + ")");
  }
  Header h;
  h.my_lba = get_le64(sector + hl::kMyLba);
  h.alternate_lba = get_le64(sector + hl::kAlternateLba);
  h.first_usable = get_le64(sector + hl::kFirstUsable);
  h.last_usable = get_le64(sector + hl::kLastUsable);
  h.entries_lba = get_le64(sector + hl::kEntriesLba);
  h.entry_count = get_le32(sector + hl::kEntryCount);
  h.entry_size = get_le32(sector + hl::kEntrySize);
  h.entries_crc = get_le32(sector + hl::kEntriesCrc);
  // This check rejects a valid header found in the wrong sector, for example a backup header read
  // as the primary.
  if (h.my_lba != lba) {
    return Status::corruption("the header read from sector " + std::to_string(lba) + " says it lies at sector " +
                              std::to_string(h.my_lba));
  }
  if (h.entry_size < kMinEntrySize || h.entry_size > kMaxEntrySize || h.entry_size % 8 != 0) {
    return Status::corruption("entry size " + std::to_string(h.entry_size) + " is not supported");
  }
  if (h.entry_count > kMaxEntryCount) {
    return Status::corruption("entry count " + std::to_string(h.entry_count) + " exceeds " +
                              std::to_string(kMaxEntryCount));
  }
  // The usable area must be non-empty and inside the disk, and must not start at sector 0.
  if (h.first_usable > h.last_usable || h.last_usable >= disk_sectors || h.first_usable == 0) {
    return Status::corruption("the usable area (" + range_text(h.first_usable, h.last_usable) +
                              ") does not fit the disk (" + std::to_string(disk_sectors) + " sectors)");
  }
  const uint64_t entries_end = h.entries_lba + h.entry_sectors();  // exclusive
  // The size is compared against the room left after entries_lba rather than by adding to it, so
  // huge LBAs cannot wrap around.
  const bool array_inside = h.entries_lba >= 1 && h.entries_lba < disk_sectors &&
                            h.entry_sectors() <= disk_sectors - h.entries_lba;
  // The array must avoid the header's own sector and lie wholly before or wholly after the usable
  // area. A written primary (sectors 2-33, end 34 <= first usable 34) and backup (start d-33 >
  // last usable d-34) both pass.
  const bool array_clear = (lba < h.entries_lba || lba >= entries_end) &&
                           (entries_end <= h.first_usable || h.entries_lba > h.last_usable);
  // An empty array (count 0) is accepted wherever it claims to be.
  if (h.entry_count > 0 && (!array_inside || !array_clear)) {
    return Status::corruption("the entry array (" + std::to_string(h.entry_sectors()) + " sectors at sector " +
                              std::to_string(h.entries_lba) + ") lies outside the disk or over its header or usable area");
  }
  *out = h;
  return Status::ok();
}

// The primary copy is tried first, and the backup copy only if the primary fails. Entries are then
// validated against whichever header was accepted. Partitions are appended to `out` as they pass,
// and overlaps are checked only after the loop.
Status read_table(_DISK_INFOMATION* disk, FoundTable* out) {
  out->kind = TableKind::kGpt;
  out->parts.clear();
  out->ext_start = out->ext_length = 0;
  Header header;
  std::vector<uint8_t> entries;
  Status primary = read_copy(disk, kPrimaryHeaderSector, &header, &entries);
  if (!primary) {
    // A backup at sector 0 or 1 would collide with the MBR or the primary, so a disk of two
    // sectors or fewer reports both failures.
    const uint64_t backup_lba = disk->total_sectors > 0 ? disk->total_sectors - 1 : 0;
    // read_copy overwrites `header` and `entries`, so any partial values left by the failed
    // primary are replaced.
    Status backup = backup_lba > kPrimaryHeaderSector ? read_copy(disk, backup_lba, &header, &entries)
                                                      : Status::corruption("the disk has no room for it");
    if (!backup) {
      return Status::corruption("the GPT is damaged: primary header: " + primary.message() +
                                "; backup header: " + backup.message());
    }
    TAV_TRACE(kTraceWarn, 0, "%s: primary GPT unusable (%s); reading the backup at sector %llu", disk->path.c_str(),
              primary.message().c_str(), static_cast<unsigned long long>(backup_lba));
  }

  static const std::array<uint8_t, 16> basic_data = guid_from_text(kBasicDataGuid);
  std::vector<NamedRange> ranges;
  for (uint32_t i = 0; i < header.entry_count; ++i) {
    const uint8_t* e = entries.data() + size_t(i) * header.entry_size;
    // Unused slots are skipped, but numbering still follows the slot, so slot 3 is always
    // partition 4 even if slots 0-2 are empty.
    if (is_zero(e + el::kTypeGuid, 16)) continue;
    const std::string what = "partition " + std::to_string(i + 1);
    const uint64_t first = get_le64(e + el::kFirstLba);
    const uint64_t last = get_le64(e + el::kLastLba);
    if (first > last) {
      return Status::corruption(what + " ends (sector " + std::to_string(last) + ") before it starts (sector " +
                                std::to_string(first) + ")");
    }
    if (last >= disk->total_sectors) {
      return Status::corruption(what + " (" + range_text(first, last) + ") lies beyond the end of the disk (" +
                                std::to_string(disk->total_sectors) + " sectors)");
    }
    if (first < header.first_usable || last > header.last_usable) {
      return Status::corruption(what + " (" + range_text(first, last) + ") lies outside the usable area (" +
                                range_text(header.first_usable, header.last_usable) + ")");
    }
    FoundPartition p;
    p.first_sector = first;
    p.sector_count = last - first + 1;
    p.number = int32_t(i + 1);
    p.table_index = i;
    // This is the sector holding the start of the entry. For example, slot 5 of size 128 at
    // entries_lba 2 gives 2 + 640/512 = 3. After a backup read, it points into the backup array.
    p.table_sector = header.entries_lba + uint64_t(i) * header.entry_size / kSectorSize;
    std::memcpy(p.type_guid.data(), e + el::kTypeGuid, 16);
    std::memcpy(p.unique_guid.data(), e + el::kUniqueGuid, 16);
    p.attributes = get_le64(e + el::kAttributes);
    p.name = utf16le_bytes_to_utf8(std::span<const unsigned char>(e + el::kName, el::kNameBytes));
    // The short-circuit means the partition's first sector is read only for basic data partitions.
    // A failed read counts as not FAT32.
    const bool fat32 = p.type_guid == basic_data && holds_fat32(disk, first);
    p.type = mbr_type_for_gpt_guid(p.type_guid.data(), fat32);
    ranges.push_back({p.first_sector, p.sector_count, what});
    out->parts.push_back(std::move(p));
  }
  return check_no_overlap(std::move(ranges));
}

}  // namespace tav::disk::gpt

namespace tav::disk {

// Basic data is checked first, and the FAT32 hint only matters for it. Every other GUID is matched
// against the table, and unlisted GUIDs fall back to 0xDA.
uint8_t mbr_type_for_gpt_guid(const uint8_t guid[16], bool fat32_hint) {
  struct Known {
    std::array<uint8_t, 16> guid;
    uint8_t type;
  };
  // The binary table is built once from the text GUIDs on first call. Later calls only compare
  // 16-byte arrays.
  static const std::vector<Known> known = [] {
    std::vector<Known> v;
    for (const auto& g : gpt::kGuidTypes) v.push_back({gpt::guid_from_text(g.guid), g.type});
    return v;
  }();
  static const std::array<uint8_t, 16> basic_data = gpt::guid_from_text(gpt::kBasicDataGuid);
  if (std::memcmp(guid, basic_data.data(), 16) == 0) return fat32_hint ? 0x0C : 0x07;
  for (const Known& k : known) {
    if (std::memcmp(guid, k.guid.data(), 16) == 0) return k.type;
  }
  return 0xDA;
}

}  // namespace tav::disk
