// The ext2/3/4 browser: directories, inodes, file data and link targets read through libext2fs
// over the partition's own operations (disk/ext_io.h), read-only. Nodes are inode numbers.
#include <ext2fs/ext2fs.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>

#include "disk/ext_io.h"
#include "disk/fs_browse_internal.h"
#include "disk/part_open.h"

namespace tav::disk {
namespace {

// Error codes below this are errno values the partition read passed on; libext2fs's own
// codes are far above.
constexpr errcode_t kLastErrnoCode = 4096;

// Positive codes under 4096 get the partition read's errno wording. Zero, negative and larger
// codes get libext2fs's own text. For example, 5 is shown as errno 5 of the partition read.
std::string error_text(errcode_t code) {
  return code > 0 && code < kLastErrnoCode ? partition_read_error_text(int(code)) : ext_error_text(code);
}

// Seconds and nanoseconds of an inode time: the 32-bit seconds are signed; the extra field, when
// the inode is large enough to hold it, adds two epoch bits above them and the nanoseconds.
void inode_time(uint32_t seconds, const uint32_t* extra, int64_t* sec, uint32_t* nsec) {
  *sec = int32_t(seconds);
  *nsec = 0;
  // Without the extra field the time is the sign-extended 32-bit value, so 0xFFFFFFFF gives -1.
  // With it, extra = 5 adds 1 << 32 seconds (low bits 01) and gives 1 nanosecond (5 >> 2).
  if (extra == nullptr) return;
  *sec += int64_t(*extra & 3) << 32;
  *nsec = *extra >> 2;
  // The upper 30 bits can hold more than 999999999, which is no nanosecond count. Such a value is
  // dropped to 0, not carried into the seconds.
  if (*nsec > 999999999) *nsec = 0;
}

// Holds one libext2fs handle for the partition and the one open file that read() reuses. Every
// method after open() dereferences fs_, so open() must have succeeded first, as open_ext_browser
// ensures.
class ExtBrowser : public FsBrowser {
 public:
  // scope_ is declared before binding_, so it is built first and destroyed last. A failure while
  // building it is reported only by open().
  explicit ExtBrowser(BACKUP_PARTITION_INFO* part) : scope_(part), binding_(part) {}
  // The cached file is closed before the file system it belongs to is freed.
  ~ExtBrowser() override {
    close_file();
    if (fs_ != nullptr) ext2fs_close_free(&fs_);
  }

  Status open() {
    if (!scope_.ok()) return scope_.status();
    // No EXT2_FLAG_RW is given, so libext2fs opens the file system read-only. EXT2_FLAG_64BITS
    // lets it open file systems with 64-bit block numbers.
    const errcode_t err =
        ext2fs_open2(binding_.name().c_str(), nullptr, EXT2_FLAG_64BITS, 0, 0, ext_io_manager(), &fs_);
    if (err != 0) {
      // Reset so the destructor does not call ext2fs_close_free on it.
      fs_ = nullptr;
      return Status::corruption("libext2fs cannot open the file system: " + error_text(err));
    }
    return Status::ok();
  }

  std::string kind_name() const override {
    // Extents or 64-bit mean ext4, else a journal means ext3, else ext2. An ext4 made without both
    // features is named by its journal alone.
    if (ext2fs_has_feature_extents(fs_->super) || ext2fs_has_feature_64bit(fs_->super)) return "ext4";
    return ext2fs_has_feature_journal(fs_->super) ? "ext3" : "ext2";
  }

  Status root(FsNode* out) override {
    *out = FsNode();
    out->name.assign(1, '/');
    return fill_node(EXT2_ROOT_INO, out);
  }

  Status list(const FsNode& dir, std::vector<FsNode>* entries) override {
    entries->clear();
    struct Walk {
      std::vector<std::pair<ext2_ino_t, std::string>> names;
    } walk;
    // Entries with inode 0 are unused slots and are skipped along with "." and "..". The name is
    // not NUL-terminated, so its length comes from the entry. Returning 0 keeps the walk going.
    auto callback = [](ext2_ino_t, int, ext2_dir_entry* dirent, int, int, char*, void* priv) -> int {
      const int length = ext2fs_dirent_name_len(dirent);
      std::string name(dirent->name, size_t(length));
      if (dirent->inode != 0 && name != "." && name != "..") {
        static_cast<Walk*>(priv)->names.emplace_back(dirent->inode, std::move(name));
      }
      return 0;
    };
    const errcode_t err = ext2fs_dir_iterate2(fs_, ext2_ino_t(dir.id), 0, nullptr, callback, &walk);
    if (err != 0) return Status::io_error("cannot read the directory: " + error_text(err));
    for (auto& [ino, name] : walk.names) {
      FsNode node;
      node.name = std::move(name);
      // A failure on any entry fails the whole listing under that entry's name. The entries
      // already filled stay in *entries.
      if (Status st = fill_node(ino, &node); !st) return st.with_prefix(node.name + ": ");
      entries->push_back(std::move(node));
    }
    return Status::ok();
  }

  Status read(const FsNode& file, uint64_t offset, size_t bytes, uint8_t* out) override {
    if (Status st = open_file(ext2_ino_t(file.id)); !st) return st;
    // The seek runs on every call because the open file is reused across calls and keeps the
    // position the last read left.
    errcode_t err = ext2fs_file_llseek(file_, offset, EXT2_SEEK_SET, nullptr);
    while (err == 0 && bytes > 0) {
      // Each pass asks for at most 1 GiB so the count fits an unsigned int. A 3 GiB request takes
      // three passes.
      const unsigned int want = unsigned(std::min<size_t>(bytes, 1u << 30));
      unsigned int got = 0;
      err = ext2fs_file_read(file_, out, want, &got);
      // A successful read that returns nothing means the data ran out before the range ended. The
      // file stays open in this case.
      if (err == 0 && got == 0) return Status::corruption("the file ends before its size");
      out += got;
      bytes -= got;
    }
    if (err != 0) {
      // After an error the file is closed, so the next read opens it again.
      close_file();
      return Status::io_error("cannot read: " + error_text(err));
    }
    return Status::ok();
  }

  Status read_link(const FsNode& link, std::string* target) override {
    ext2_inode inode{};
    const errcode_t err = ext2fs_read_inode(fs_, ext2_ino_t(link.id), &inode);
    if (err != 0) return Status::io_error("cannot read the inode: " + error_text(err));
    const uint64_t size = EXT2_I_SIZE(&inode);
    // Sizes of 0 or over 64 KiB are refused before any buffer is sized from them.
    if (size == 0 || size > 65536) return Status::corruption("a link target of " + std::to_string(size) + " bytes");
    // A fast symlink keeps its target inside i_block, which is 60 bytes. strnlen stops at a NUL or
    // at the smaller of the size and i_block, so nothing past the inode is read.
    if (ext2fs_is_fast_symlink(&inode)) {
      const char* stored = reinterpret_cast<const char*>(inode.i_block);
      target->assign(stored, strnlen(stored, std::min<size_t>(size, sizeof inode.i_block)));
      return Status::ok();
    }
    // A slow symlink is read as file data through read(), which leaves it as the cached open file.
    target->assign(size, '\0');
    return read(link, 0, size, reinterpret_cast<uint8_t*>(target->data()));
  }

 private:
  Status fill_node(ext2_ino_t ino, FsNode* node) {
    // The buffer is at least as big as ext2_inode_large, so the extra fields can be addressed even
    // on 128-byte inodes.
    std::vector<uint8_t> raw(std::max<size_t>(EXT2_INODE_SIZE(fs_->super), sizeof(ext2_inode_large)));
    auto* inode = reinterpret_cast<ext2_inode_large*>(raw.data());
    const errcode_t err = ext2fs_read_inode_full(fs_, ino, reinterpret_cast<ext2_inode*>(inode), int(raw.size()));
    if (err != 0) return Status::io_error("cannot read inode " + std::to_string(ino) + ": " + error_text(err));
    node->id = ino;
    const uint32_t mode = inode->i_mode;
    node->mode = mode & 07777;
    switch (mode & S_IFMT) {
      case S_IFREG: node->kind = NodeKind::kFile; break;
      case S_IFDIR: node->kind = NodeKind::kDirectory; break;
      case S_IFLNK: node->kind = NodeKind::kSymlink; break;
      // Devices, fifos and sockets keep their S_IFMT bits in file_type.
      default: node->kind = NodeKind::kOther; node->file_type = mode & S_IFMT; break;
    }
    node->has_owner = true;
    node->uid = inode_uid(*inode);
    node->gid = inode_gid(*inode);
    node->size_bytes = EXT2_I_SIZE(inode);
    // The extra time fields exist only in inodes larger than 128 bytes whose extra size reaches them.
    const size_t extra_end = EXT2_GOOD_OLD_INODE_SIZE + inode->i_extra_isize;
    const bool large = EXT2_INODE_SIZE(fs_->super) > EXT2_GOOD_OLD_INODE_SIZE;
    // A field is used only if it ends within extra_end. For example, with i_extra_isize 0,
    // extra_end is 128 and every *_extra field lies past it, so the times stay plain 32-bit
    // seconds.
    auto extra = [&](const uint32_t* field) -> const uint32_t* {
      const size_t end = size_t(reinterpret_cast<const uint8_t*>(field) - raw.data()) + sizeof(uint32_t);
      return large && end <= extra_end ? field : nullptr;
    };
    inode_time(inode->i_mtime, extra(&inode->i_mtime_extra), &node->mtime_sec, &node->mtime_nsec);
    inode_time(inode->i_atime, extra(&inode->i_atime_extra), &node->atime_sec, &node->atime_nsec);
    return Status::ok();
  }

  // Keeps the last file opened: a file is read in many ranges one after the other.
  Status open_file(ext2_ino_t ino) {
    // A second range of the same inode reuses the open file without reopening it.
    if (file_ != nullptr && file_ino_ == ino) return Status::ok();
    close_file();
    const errcode_t err = ext2fs_file_open(fs_, ino, 0, &file_);
    if (err != 0) {
      file_ = nullptr;
      return Status::io_error("cannot open the file: " + error_text(err));
    }
    file_ino_ = ino;
    return Status::ok();
  }
  void close_file() {
    if (file_ != nullptr) ext2fs_file_close(file_);
    file_ = nullptr;
  }

  PartitionReadScope scope_;
  ExtIoBinding binding_;
  ext2_filsys fs_ = nullptr;
  ext2_file_t file_ = nullptr;
  ext2_ino_t file_ino_ = 0;
};

}  // namespace

Status open_ext_browser(BACKUP_PARTITION_INFO* part, std::unique_ptr<FsBrowser>* out) {
  auto browser = std::make_unique<ExtBrowser>(part);
  if (Status st = browser->open(); !st) return st;
  *out = std::move(browser);
  return Status::ok();
}

}  // namespace tav::disk
