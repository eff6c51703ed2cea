// The NTFS browser: the volume mounted read-only by libntfs-3g over a device that reads through
// the partition's own operations (disk/ntfs_device.h). Nodes are MFT references. NTFS keeps no
// Unix owners or modes: directories show 0755, files 0644, links 0777, without an owner.
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "core/text_convert.h"
#include "disk/fs_browse_internal.h"
#include "disk/ntfs_device.h"

extern "C" {
#include <ntfs-3g/ntfstime.h>
#include <ntfs-3g/reparse.h>
}

namespace tav::disk {
namespace {

std::string errno_text(int e) { return partition_read_error_text(e); }

// ntfs2timespec turns NTFS time, counted in 100-nanosecond units since 1601, into Unix seconds and
// nanoseconds.
void set_time(ntfs_time t, int64_t* sec, uint32_t* nsec) {
  const timespec ts = ntfs2timespec(t);
  *sec = ts.tv_sec;
  *nsec = uint32_t(ts.tv_nsec);
}

// Holds ntfs_library_mutex() from construction to destruction, so the mount, every read and the
// unmount run under it.
class NtfsBrowser : public FsBrowser {
 public:
  NtfsBrowser() : lock_(ntfs_library_mutex()) {}
  // The cached attribute and inode are closed before the unmount. If the mount failed, only the
  // device is freed.
  ~NtfsBrowser() override {
    close_file();
    if (vol_ != nullptr) {
      ntfs_umount(vol_, FALSE);  // also frees the device
    } else if (dev_ != nullptr) {
      ntfs_device_free(dev_);
    }
  }

  // The device gets state_'s address, so state_ lives as long as the browser.
  Status mount(BACKUP_PARTITION_INFO* part) {
    route_ntfs_log_to_trace();
    state_.part = part;
    dev_ = alloc_part_ntfs_device(&state_);
    if (dev_ == nullptr) return Status::out_of_memory("cannot allocate an NTFS device");
    // errno is cleared so the mount failure shows only the reason this call set.
    errno = 0;
    vol_ = ntfs_device_mount(dev_, NTFS_MNT_RDONLY);
    if (vol_ == nullptr) return Status::corruption("the NTFS volume does not mount: " + errno_text(errno));
    return Status::ok();
  }

  std::string kind_name() const override { return "NTFS"; }

  Status root(FsNode* out) override {
    *out = FsNode();
    out->name.assign(1, '/');
    return fill_node(FILE_root, out);
  }

  Status list(const FsNode& dir, std::vector<FsNode>* entries) override {
    entries->clear();
    ntfs_inode* ni = ntfs_inode_open(vol_, MFT_REF(dir.id));
    if (ni == nullptr) return Status::io_error("cannot open the directory: " + errno_text(errno));
    struct Walk {
      std::vector<std::pair<uint64_t, std::string>> names;
    } walk;
    auto filldir = [](void* priv, const ntfschar* name, const int length, const int name_type, const s64,
                      const MFT_REF mref, const unsigned) -> int {
      // The 8.3 alias of a long name is a second entry of the same file.
      if (name_type == FILE_NAME_DOS) return 0;
      // The volume's own metadata files ($MFT, $Bitmap, ..., and the root's entry for itself).
      if (MREF(mref) < FILE_first_user) return 0;
      // The full MFT reference, sequence number included, becomes the node id. MREF strips the
      // sequence only for the metadata test.
      std::u16string units(size_t(length), u'\0');
      for (int i = 0; i < length; ++i) units[size_t(i)] = char16_t(le16_to_cpu(name[i]));
      static_cast<Walk*>(priv)->names.emplace_back(uint64_t(mref), utf16_to_utf8(units));
      return 0;
    };
    s64 pos = 0;
    errno = 0;
    const int rc = ntfs_readdir(ni, &pos, &walk, filldir);
    // errno is saved before ntfs_inode_close can change it.
    const int e = errno;
    ntfs_inode_close(ni);
    if (rc != 0) return Status::io_error("cannot read the directory: " + errno_text(e));
    // Nodes are filled after the directory inode is closed. A failure on any entry fails the
    // listing under its name.
    for (auto& [mref, name] : walk.names) {
      FsNode node;
      node.name = std::move(name);
      if (Status st = fill_node(mref, &node); !st) return st.with_prefix(node.name + ": ");
      entries->push_back(std::move(node));
    }
    return Status::ok();
  }

  Status read(const FsNode& file, uint64_t offset, size_t bytes, uint8_t* out) override {
    if (Status st = open_file(file.id); !st) return st;
    while (bytes > 0) {
      errno = 0;
      // The position is passed on each call, so the cached attribute needs no seek. A short count
      // loops for the rest.
      const s64 got = ntfs_attr_pread(na_, s64(offset), s64(bytes), out);
      // 0 means the data ended early and negative means an error. Either way the cached file is
      // closed.
      if (got <= 0) {
        const int e = errno;
        close_file();
        if (got == 0) return Status::corruption("the file ends before its size");
        return Status::io_error("cannot read: " + errno_text(e));
      }
      out += got;
      offset += uint64_t(got);
      bytes -= size_t(got);
    }
    return Status::ok();
  }

  Status read_link(const FsNode& link, std::string* target) override {
    ntfs_inode* ni = ntfs_inode_open(vol_, MFT_REF(link.id));
    if (ni == nullptr) return Status::io_error("cannot open the link: " + errno_text(errno));
    errno = 0;
    // Absolute targets (junctions to a drive) are shown below "/", where the volume would be.
    char* made = ntfs_make_symlink(ni, "");
    // Saved before ntfs_inode_close can change errno.
    const int e = errno;
    ntfs_inode_close(ni);
    if (made == nullptr) return Status::not_supported("a reparse point that is no symbolic link: " + errno_text(e));
    target->assign(made);
    // The library allocates the string and the caller frees it.
    std::free(made);
    return Status::ok();
  }

 private:
  Status fill_node(uint64_t mref, FsNode* node) {
    ntfs_inode* ni = ntfs_inode_open(vol_, MFT_REF(mref));
    if (ni == nullptr) return Status::io_error("cannot open MFT record " + std::to_string(MREF(mref)) + ": " +
                                               errno_text(errno));
    node->id = mref;
    set_time(ni->last_data_change_time, &node->mtime_sec, &node->mtime_nsec);
    set_time(ni->last_access_time, &node->atime_sec, &node->atime_nsec);
    // Stays OK unless the data stream fails to open for a reason other than ENOENT.
    Status result;
    if ((ni->mrec->flags & MFT_RECORD_IS_DIRECTORY) != 0) {
      node->kind = NodeKind::kDirectory;
      node->mode = 0755;
    } else if ((ni->flags & FILE_ATTR_REPARSE_POINT) != 0 && ntfs_possible_symlink(ni)) {
      node->kind = NodeKind::kSymlink;
      node->mode = 0777;
    } else {
      node->kind = NodeKind::kFile;
      node->mode = 0644;
      // The unnamed $DATA stream's data_size is the file size, with negative values taken as 0.
      ntfs_attr* na = ntfs_attr_open(ni, AT_DATA, AT_UNNAMED, 0);
      if (na != nullptr) {
        node->size_bytes = uint64_t(std::max<s64>(na->data_size, 0));
        ntfs_attr_close(na);
      } else if (errno != ENOENT) {
        result = Status::io_error("cannot open the data of MFT record " + std::to_string(MREF(mref)) + ": " +
                                  errno_text(errno));
      }
    }
    ntfs_inode_close(ni);
    return result;
  }

  // Keeps the last file opened: a file is read in many ranges one after the other.
  Status open_file(uint64_t mref) {
    // A second range of the same record reuses the open attribute.
    if (na_ != nullptr && file_mref_ == mref) return Status::ok();
    close_file();
    ni_ = ntfs_inode_open(vol_, MFT_REF(mref));
    if (ni_ == nullptr) return Status::io_error("cannot open the file: " + errno_text(errno));
    na_ = ntfs_attr_open(ni_, AT_DATA, AT_UNNAMED, 0);
    if (na_ == nullptr) {
      const int e = errno;
      // close_file also closes ni_, which opened above.
      close_file();
      return Status::io_error("cannot open the file's data: " + errno_text(e));
    }
    file_mref_ = mref;
    return Status::ok();
  }
  void close_file() {
    if (na_ != nullptr) ntfs_attr_close(na_);
    if (ni_ != nullptr) ntfs_inode_close(ni_);
    na_ = nullptr;
    ni_ = nullptr;
  }

  std::unique_lock<std::mutex> lock_;  // first member: released after the unmount
  NtfsPartDeviceState state_;
  ntfs_device* dev_ = nullptr;
  ntfs_volume* vol_ = nullptr;
  ntfs_inode* ni_ = nullptr;
  ntfs_attr* na_ = nullptr;
  uint64_t file_mref_ = 0;
};

}  // namespace

Status open_ntfs_browser(BACKUP_PARTITION_INFO* part, std::unique_ptr<FsBrowser>* out) {
  auto browser = std::make_unique<NtfsBrowser>();
  if (Status st = browser->mount(part); !st) return st;
  *out = std::move(browser);
  return Status::ok();
}

}  // namespace tav::disk
