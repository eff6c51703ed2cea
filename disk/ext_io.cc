// The read-only libext2fs io_manager over partition operations (see ext_io.h).
#include "disk/ext_io.h"

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>

namespace tav::disk {
namespace {

// A read-only libext2fs I/O manager whose channels read through a bound partition's pos_read.
// ExtIoBinding registers the partition in a mutex-guarded multiset and names it "tavpart:" plus
// its address in hex. io_open parses that name back, accepts it only while the address is
// registered, and keeps the partition in the channel's private data. Reads are split into pieces
// of at most 2^30 bytes, each write-side entry fails, and a channel is freed when its reference
// count reaches zero. One static manager object serves every channel.
constexpr char kNamePrefix[] = "tavpart:";

// Guards bindings(). partition_for_name and each binding's constructor and destructor take it.
std::mutex& bindings_mutex() {
  static std::mutex m;
  return m;
}

// Partitions with a live binding; a multiset because nested operations may bind one twice.
std::multiset<const BACKUP_PARTITION_INFO*>& bindings() {
  static std::multiset<const BACKUP_PARTITION_INFO*> set;
  return set;
}

// The bound partition a channel name stands for, or null.
BACKUP_PARTITION_INFO* partition_for_name(const char* name) {
  // A null name, or one without the prefix, is rejected before any parsing.
  if (name == nullptr || std::strncmp(name, kNamePrefix, sizeof(kNamePrefix) - 1) != 0) return nullptr;
  const char* digits = name + sizeof(kNamePrefix) - 1;
  char* end = nullptr;
  errno = 0;
  // The rest must be hex digits only, the form the binding writes. Empty, overflowing or trailing
  // text gives null.
  const unsigned long long value = std::strtoull(digits, &end, 16);
  if (errno != 0 || end == digits || *end != '\0') return nullptr;
  std::lock_guard<std::mutex> lock(bindings_mutex());
  // The number becomes a pointer only if it equals a live binding's address. The lock is held for
  // the whole search.
  for (const BACKUP_PARTITION_INFO* p : bindings()) {
    if (reinterpret_cast<uintptr_t>(p) == uintptr_t(value)) return const_cast<BACKUP_PARTITION_INFO*>(p);
  }
  return nullptr;
}

// Kept in channel->private_data: the partition every read of the channel goes to.
struct ChannelData {
  BACKUP_PARTITION_INFO* part;
};

BACKUP_PARTITION_INFO* channel_part(io_channel channel) {
  // A channel with the wrong magic or no private data yields null, and callers fail with the magic
  // error.
  if (channel == nullptr || channel->magic != EXT2_ET_MAGIC_IO_CHANNEL || channel->private_data == nullptr) {
    return nullptr;
  }
  return static_cast<ChannelData*>(channel->private_data)->part;
}

errcode_t io_open(const char* name, int flags, io_channel* channel);

errcode_t io_close(io_channel channel) {
  if (channel == nullptr || channel->magic != EXT2_ET_MAGIC_IO_CHANNEL) return EXT2_ET_MAGIC_IO_CHANNEL;
  // Each close drops one reference; the channel and its name are freed only when the last one
  // goes.
  if (--channel->refcount > 0) return 0;
  delete static_cast<ChannelData*>(channel->private_data);
  ext2fs_free_mem(&channel->name);
  ext2fs_free_mem(&channel);
  return 0;
}

errcode_t io_set_blksize(io_channel channel, int block_size) {
  if (channel_part(channel) == nullptr) return EXT2_ET_MAGIC_IO_CHANNEL;
  // Refusing 0 and negatives keeps the block size in io_read_blk64 nonzero.
  if (block_size <= 0) return EXT2_ET_INVALID_ARGUMENT;
  channel->block_size = block_size;
  return 0;
}

// Reads `count` blocks (or -count bytes when count is negative, libext2fs's convention) at
// `block`; everything or an error.
errcode_t io_read_blk64(io_channel channel, unsigned long long block, int count, void* data) {
  BACKUP_PARTITION_INFO* part = channel_part(channel);
  if (part == nullptr) return EXT2_ET_MAGIC_IO_CHANNEL;
  if (data == nullptr || part->ops == nullptr || part->ops->pos_read == nullptr) return EXT2_ET_INVALID_ARGUMENT;
  const uint64_t block_size = uint64_t(channel->block_size);
  // A negative count means bytes: count -1024 reads 1024 bytes, while count 3 with 4096-byte
  // blocks reads 12288.
  const uint64_t bytes = count < 0 ? uint64_t(-int64_t(count)) : uint64_t(count) * block_size;
  // Both overflow checks come before the multiply and the add, so a huge block number becomes an
  // error and not a wrapped offset.
  if (block > UINT64_MAX / block_size) return EXT2_ET_INVALID_ARGUMENT;  // corrupt block number
  const uint64_t offset = block * block_size;
  if (offset > UINT64_MAX - bytes) return EXT2_ET_INVALID_ARGUMENT;
  // pos_read takes 32-bit lengths; read in pieces that always fit.
  constexpr uint64_t kPieceBytes = 1u << 30;
  auto* out = static_cast<uint8_t*>(data);
  errcode_t error = 0;
  uint64_t done = 0;
  while (done < bytes && error == 0) {
    // A 3 GiB request takes three calls, and uint32_t(piece) never truncates.
    const uint64_t piece = std::min(bytes - done, kPieceBytes);
    errno = 0;
    const int64_t got = part->ops->pos_read(part, offset + done, uint32_t(piece), out + done);
    // A negative result reports errno, or EIO when pos_read left errno at 0.
    if (got < 0) {
      error = errno != 0 ? errcode_t(errno) : errcode_t(EIO);
    } else if (uint64_t(got) != piece) {
      // A short piece ends the loop, and done still counts the bytes it returned.
      error = EXT2_ET_SHORT_READ;
      done += std::min(uint64_t(got), piece);
    } else {
      done += piece;
    }
  }
  if (error == 0) return 0;
  // What was not read is not left as stale bytes for a caller that ignores the error.
  std::memset(data, 0, size_t(bytes));
  // When libext2fs has set a read_error hook, it decides the result. It receives the zeroed buffer
  // and the bytes read before the failure, capped to int range.
  if (channel->read_error != nullptr) {
    return channel->read_error(channel, (unsigned long)block, count, data, size_t(bytes),
                               int(std::min<uint64_t>(done, INT32_MAX)), error);
  }
  return error;
}

errcode_t io_read_blk(io_channel channel, unsigned long block, int count, void* data) {
  // The block number widens into the 64-bit reader without loss.
  return io_read_blk64(channel, block, count, data);
}

// All five write-side entries return EXT2_ET_RO_FILSYS, so nothing opened through this manager can
// be changed.
errcode_t io_write_blk(io_channel, unsigned long, int, const void*) { return EXT2_ET_RO_FILSYS; }
errcode_t io_write_blk64(io_channel, unsigned long long, int, const void*) { return EXT2_ET_RO_FILSYS; }
errcode_t io_write_byte(io_channel, unsigned long, int, const void*) { return EXT2_ET_RO_FILSYS; }
errcode_t io_discard(io_channel, unsigned long long, unsigned long long) { return EXT2_ET_RO_FILSYS; }
errcode_t io_zeroout(io_channel, unsigned long long, unsigned long long) { return EXT2_ET_RO_FILSYS; }
// Nothing is buffered, so flush only validates the channel.
errcode_t io_flush(io_channel channel) { return channel_part(channel) != nullptr ? 0 : EXT2_ET_MAGIC_IO_CHANNEL; }
errcode_t io_set_option(io_channel, const char*, const char*) { return EXT2_ET_INVALID_ARGUMENT; }

// Zeroed first so every entry not set here is null.
struct struct_io_manager make_manager() {
  struct struct_io_manager m;
  std::memset(&m, 0, sizeof(m));
  m.magic = EXT2_ET_MAGIC_IO_MANAGER;
  m.name = "tav partition I/O manager";
  m.open = io_open;
  m.close = io_close;
  m.set_blksize = io_set_blksize;
  m.read_blk = io_read_blk;
  m.write_blk = io_write_blk;
  m.flush = io_flush;
  m.write_byte = io_write_byte;
  m.set_option = io_set_option;
  m.read_blk64 = io_read_blk64;
  m.write_blk64 = io_write_blk64;
  m.discard = io_discard;
  m.zeroout = io_zeroout;
  return m;
}

// Every channel's manager pointer refers to this one object.
struct struct_io_manager g_manager = make_manager();

errcode_t io_open(const char* name, int flags, io_channel* channel) {
  if (channel == nullptr) return EXT2_ET_INVALID_ARGUMENT;
  *channel = nullptr;
  // A read-write open is refused before the name is parsed.
  if (flags & IO_FLAG_RW) return EXT2_ET_RO_FILSYS;
  BACKUP_PARTITION_INFO* part = partition_for_name(name);
  // An unknown, malformed or unbound name fails as a bad device name.
  if (part == nullptr) return EXT2_ET_BAD_DEVICE_NAME;

  io_channel io = nullptr;
  // Channel and name come from libext2fs's allocator because io_close frees them with
  // ext2fs_free_mem. Each failure path frees what was already taken.
  errcode_t error = ext2fs_get_memzero(sizeof(struct struct_io_channel), &io);
  if (error != 0) return error;
  const size_t name_bytes = std::strlen(name) + 1;
  error = ext2fs_get_mem(name_bytes, &io->name);
  if (error != 0) {
    ext2fs_free_mem(&io);
    return error;
  }
  std::memcpy(io->name, name, name_bytes);
  io->private_data = new (std::nothrow) ChannelData{part};
  if (io->private_data == nullptr) {
    ext2fs_free_mem(&io->name);
    ext2fs_free_mem(&io);
    return EXT2_ET_NO_MEMORY;
  }
  io->magic = EXT2_ET_MAGIC_IO_CHANNEL;
  io->manager = &g_manager;
  // Reads use 1024-byte blocks until set_blksize changes the size.
  io->block_size = 1024;
  io->refcount = 1;
  *channel = io;
  return 0;
}

}  // namespace

io_manager ext_io_manager() { return &g_manager; }

// A partition at address 0x5a10 is bound as "tavpart:5a10". Sixty-four bytes hold the prefix and
// any pointer in hex.
ExtIoBinding::ExtIoBinding(BACKUP_PARTITION_INFO* part) : part_(part) {
  char text[64];
  std::snprintf(text, sizeof(text), "%s%" PRIxPTR, kNamePrefix, reinterpret_cast<uintptr_t>(part));
  name_ = text;
  std::lock_guard<std::mutex> lock(bindings_mutex());
  // From here on io_open accepts name_.
  bindings().insert(part_);
}

ExtIoBinding::~ExtIoBinding() {
  std::lock_guard<std::mutex> lock(bindings_mutex());
  // Erases a single copy, so with two bindings of one partition the name stays valid until the
  // last one is destroyed.
  auto it = bindings().find(part_);
  if (it != bindings().end()) bindings().erase(it);
}

std::string ext_error_text(errcode_t code) {
  static std::once_flag once;
  // The ext2 error table is registered once per process before the first lookup, even with
  // concurrent callers.
  std::call_once(once, [] { initialize_ext2_error_table(); });
  const char* text = error_message(code);
  // Falls back to "error <code>" when error_message gives null.
  return text != nullptr ? text : "error " + std::to_string(code);
}

}  // namespace tav::disk
