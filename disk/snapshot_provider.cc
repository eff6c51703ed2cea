// Snapshots of live partitions for backup reads: the decision, LVM snapshots through lvm2's
// tools, and the exported init / uninit pair.
#include "disk/snapshot_provider.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <mutex>
#include <new>
#include <set>

#include "core/last_error.h"
#include "core/trace.h"
#include "core/ui_sink.h"
#include "disk/disk_channel.h"
#include "disk/disk_list.h"
#include "disk/tool_run.h"

namespace tav::disk {
namespace {

// Smallest snapshot size in KiB (64 MiB); snapshot_size_kib raises smaller sizes to it unless the
// volume group's free space caps the size lower.
constexpr uint64_t kMinSnapshotKib = 64 * 1024;
// Snapshot names are this prefix, the process id, '-' and a counter, e.g. "tav-snap-1234-1";
// remove only accepts names carrying this process's prefix.
constexpr const char* kSnapshotPrefix = "tav-snap-";

// First line of a small sysfs file, without its newline; empty when unreadable.
std::string read_first_line(const std::string& path) {
  std::ifstream in(path);
  std::string line;
  if (!std::getline(in, line)) return {};
  return line;
}

// Splits a device-mapper name of an LVM volume ("vg-lv", '-' inside a name doubled) into its
// parts. LVM's internal layers add a third part ("vg-lv-real").
std::vector<std::string> split_dm_name(const std::string& name) {
  // Starts with one empty part, so an empty name yields a single empty part, which
  // logical_volume_of rejects. Example: "my--vg-root" gives {"my-vg", "root"}; a lone '-' at the
  // end opens a new empty part.
  std::vector<std::string> parts(1);
  for (size_t i = 0; i < name.size(); ++i) {
    if (name[i] != '-') {
      parts.back() += name[i];
    } else if (i + 1 < name.size() && name[i + 1] == '-') {
      parts.back() += '-';
      ++i;
    } else {
      parts.emplace_back();
    }
  }
  return parts;
}

struct LogicalVolume {
  std::string volume_group;
  std::string name;
};

// The logical volume the partition's own block device is, or an empty volume group with the
// reason it is none.
LogicalVolume logical_volume_of(const BACKUP_PARTITION_INFO& part, const LinuxSnapshotConfig& config,
                                std::string* why_not) {
  if (part.dev_path.empty()) {
    *why_not = "it is read through its disk and has no device of its own";
    return {};
  }
  char resolved[PATH_MAX];
  // Resolving links such as a volume-group path turns the device into its kernel node (e.g.
  // /dev/dm-3), whose last path component names its sysfs directory.
  if (::realpath(part.dev_path.c_str(), resolved) == nullptr) {
    *why_not = "its device cannot be found";
    return {};
  }
  const std::string node = resolved;
  const std::string kernel_name = node.substr(node.find_last_of('/') + 1);
  // The device-mapper attributes live under "<sys_dir>/block/<kernel name>/dm/"; config.sys_dir
  // sets the base.
  const std::string dm_dir = config.sys_dir + "/block/" + kernel_name + "/dm/";
  const std::string uuid = read_first_line(dm_dir + "uuid");
  // Both must hold: a device-mapper node name and a uuid beginning "LVM-"; an unreadable uuid
  // reads as empty and fails.
  if (kernel_name.rfind("dm-", 0) != 0 || uuid.rfind("LVM-", 0) != 0) {
    *why_not = "it is not an LVM logical volume";
    return {};
  }
  const std::vector<std::string> parts = split_dm_name(read_first_line(dm_dir + "name"));
  // Only exactly two non-empty parts name a volume group and a volume; three parts (such as
  // "vg-lv-real") are LVM's internal layers.
  if (parts.size() != 2 || parts[0].empty() || parts[1].empty()) {
    *why_not = "it is an internal LVM device";
    return {};
  }
  return {parts[0], parts[1]};
}

// Snapshots this process made and has not removed yet, as "vg/name".
std::mutex g_created_mu;
// remove refuses any name not listed here, so only snapshots whose lvcreate succeeded in this
// process are ever removed.
std::set<std::string> g_created;  // guarded by g_created_mu
// fetch_add hands each create call its own number, so names stay unique within the process even
// across threads.
std::atomic<uint32_t> g_next_snapshot{1};

std::string own_name_prefix() { return kSnapshotPrefix + std::to_string(::getpid()) + "-"; }

// Free bytes of a volume group from vgs: the line that is a number followed by "B".
bool parse_vg_free(const std::vector<std::string>& lines, uint64_t* bytes) {
  for (const std::string& line : lines) {
    // The line is trimmed of spaces and tabs; the field must be digits followed by 'B'. At most 19
    // digits always fit in 64 bits, so stoull cannot overflow. Example: "  1073741824B" gives
    // 1073741824.
    const size_t first = line.find_first_not_of(" \t");
    if (first == std::string::npos) continue;
    const size_t last = line.find_last_not_of(" \t");
    const std::string field = line.substr(first, last - first + 1);
    if (field.size() < 2 || field.back() != 'B') continue;
    const std::string digits = field.substr(0, field.size() - 1);
    if (digits.find_first_not_of("0123456789") != std::string::npos || digits.size() > 19) continue;
    *bytes = std::stoull(digits);
    return true;
  }
  return false;
}

LinuxSnapshotProvider& default_provider() {
  // Function-local static: constructed on first use and used whenever no provider has been set.
  static LinuxSnapshotProvider provider;
  return provider;
}

std::atomic<SnapshotProvider*> g_provider{nullptr};

}  // namespace

uint64_t snapshot_size_kib(uint64_t origin_sectors, uint64_t vg_free_bytes) {
  // Sectors of 512 bytes rounded up to KiB: 3 sectors give 2 KiB.
  const uint64_t origin_kib = origin_sectors / 2 + origin_sectors % 2;
  // A tenth of the origin, rounded up. Example: 20,971,520 sectors (10 GiB) give 10,485,760 KiB,
  // and a snapshot of 1,048,576 KiB.
  uint64_t kib = origin_kib / 10 + (origin_kib % 10 != 0);
  if (kib < kMinSnapshotKib) kib = kMinSnapshotKib;
  const uint64_t free_kib = vg_free_bytes / 1024;
  // Capped at the free space in whole KiB, even below the 64 MiB floor; under 1 KiB free gives 0,
  // which create reports as no free space.
  return kib < free_kib ? kib : free_kib;
}

SnapshotPlan LinuxSnapshotProvider::decide(const BACKUP_PARTITION_INFO& part) {
  SnapshotPlan plan;
  // The partition's own device path is shown when it has a path but no device name; otherwise
  // partition_name supplies it.
  plan.device = part.dev_name.empty() && !part.dev_path.empty() ? part.dev_path : partition_name(&part);
  // Image partitions return with only a reason set.
  if (part.is_image) {
    plan.reason = "a partition of a snapshot does not change";
    return plan;
  }
  // A mounts function in the config replaces the system's mount table lookup.
  const std::vector<MountEntry> mounts = config_.mounts ? config_.mounts(part) : partition_mounts(&part);
  const MountEntry* writable = nullptr;
  // Only a read-write mount needs a snapshot; the first one found supplies the mount point.
  for (const MountEntry& entry : mounts) {
    if (!entry.read_only) {
      writable = &entry;
      break;
    }
  }
  if (writable == nullptr) {
    plan.reason = mounts.empty() ? "not mounted" : "mounted read-only";
    return plan;
  }
  plan.mount_point = writable->mount_point;

  std::string why_not;
  const LogicalVolume lv = logical_volume_of(part, config_, &why_not);
  if (lv.volume_group.empty()) {
    // why_not says why.
  } else if (find_program("lvcreate").empty() || find_program("lvremove").empty() || find_program("vgs").empty()) {
    why_not = "lvm2's lvcreate, lvremove and vgs are not all installed";
  } else {
    plan.action = SnapshotPlan::Action::kSnapshot;
    plan.volume_group = lv.volume_group;
    plan.logical_volume = lv.name;
    plan.reason = "LVM snapshot of " + lv.volume_group + "/" + lv.name;
    return plan;
  }
  // Reached when the partition is no logical volume or the tools are missing; the refusal message
  // carries why_not and the ways out.
  plan.action = SnapshotPlan::Action::kRefuse;
  plan.reason = plan.device + " is mounted read-write at " + plan.mount_point +
                " and no snapshot of it can be made (" + why_not +
                "). Back it up without a snapshot (--no-snapshot), or unmount the file system or "
                "remount it read-only first.";
  return plan;
}

Status LinuxSnapshotProvider::create(const BACKUP_PARTITION_INFO& part, const SnapshotPlan& plan,
                                     SnapshotState* state) {
  // Rejects any plan that is not a snapshot plan naming both a volume group and a volume.
  if (plan.action != SnapshotPlan::Action::kSnapshot || plan.volume_group.empty() || plan.logical_volume.empty()) {
    return Status::invalid_argument("no logical volume to take a snapshot of");
  }
  const std::string origin = plan.volume_group + "/" + plan.logical_volume;

  ToolRun vgs;
  // With no headings and units of bytes, vgs prints only the free space followed by 'B', which
  // parse_vg_free reads.
  const std::vector<std::string> vgs_argv = {"vgs", "--noheadings", "--units", "b", "-o", "vg_free",
                                             plan.volume_group};
  uint64_t free_bytes = 0;
  if (!vgs.run(vgs_argv) || !parse_vg_free(vgs.lines(), &free_bytes)) {
    return Status::io_error("\"" + describe_command(vgs_argv) + "\" failed: " + vgs.output());
  }
  // Sized from the origin partition's sector count and the group's free bytes.
  const uint64_t size_kib = snapshot_size_kib(part.sector_count, free_bytes);
  if (size_kib == 0) {
    return Status::io_error("volume group " + plan.volume_group + " has no free space for a snapshot of " + origin);
  }

  const std::string name = own_name_prefix() + std::to_string(g_next_snapshot.fetch_add(1));
  // The size is given in KiB, hence the "k" suffix.
  const std::vector<std::string> argv = {"lvcreate", "--snapshot", "--name", name, "--size",
                                         std::to_string(size_kib) + "k", origin};
  ToolRun lvcreate;
  if (!lvcreate.run(argv)) {
    return Status::io_error("\"" + describe_command(argv) + "\" failed: " + lvcreate.output());
  }
  {
    std::lock_guard<std::mutex> lock(g_created_mu);
    // Recorded only after lvcreate succeeded, under the lock that remove also takes.
    g_created.insert(plan.volume_group + "/" + name);
  }
  state->volume_group = plan.volume_group;
  state->name = name;
  // Reads go to the snapshot's device node under config.dev_dir, "<dev_dir>/<vg>/<name>".
  state->read_path = config_.dev_dir + "/" + plan.volume_group + "/" + name;
  return Status::ok();
}

Status LinuxSnapshotProvider::remove(const SnapshotState& state) {
  const std::string volume = state.volume_group + "/" + state.name;
  {
    std::lock_guard<std::mutex> lock(g_created_mu);
    // Both checks must pass: the name has this process's prefix and the volume is recorded. The
    // lock is dropped before lvremove runs so other threads are not held during the tool run.
    if (state.name.rfind(own_name_prefix(), 0) != 0 || g_created.count(volume) == 0) {
      return Status::invalid_argument(volume + " was not made by this process; it is left alone");
    }
  }
  const std::vector<std::string> argv = {"lvremove", "-f", volume};
  ToolRun lvremove;
  if (!lvremove.run(argv)) {
    return Status::io_error("\"" + describe_command(argv) + "\" failed: " + lvremove.output());
  }
  // Erased only after lvremove succeeded, so a snapshot whose removal failed stays recorded.
  std::lock_guard<std::mutex> lock(g_created_mu);
  g_created.erase(volume);
  return Status::ok();
}

SnapshotProvider& snapshot_provider() {
  // A provider set through set_snapshot_provider takes precedence; null means the default.
  SnapshotProvider* provider = g_provider.load();
  return provider != nullptr ? *provider : default_provider();
}

// Returns the previous provider (null when the default was in use) so the caller can put it back.
SnapshotProvider* set_snapshot_provider(SnapshotProvider* provider) { return g_provider.exchange(provider); }

}  // namespace tav::disk

int tav_vss_part_init(BACKUP_PARTITION_INFO* part) {
  using tav::disk::SnapshotPlan;
  if (part == nullptr) {
    tav::set_last_error(EINVAL);
    return -1;
  }
  // A partition that already has a snapshot is left as it is and counts as success.
  if (part->snapshot != nullptr) return 0;
  // Only std::bad_alloc is caught; it becomes ENOMEM in the last error.
  try {
    tav::disk::SnapshotProvider& provider = tav::disk::snapshot_provider();
    const SnapshotPlan plan = provider.decide(*part);
    switch (plan.action) {
      case SnapshotPlan::Action::kNone:
        TAV_TRACE(tav::kTraceInfo, 0, "%s: no snapshot needed (%s)", plan.device.c_str(), plan.reason.c_str());
        return 0;
      case SnapshotPlan::Action::kRefuse:
        // A refusal is reported as an error and leaves EBUSY in the thread's last error, which the
        // backup run turns into text.
        TAV_ENGINE_REPORT(tav::disk::disk_report(), true, tav::kIconError, "%s", plan.reason.c_str());
        tav::set_last_error(EBUSY);
        return -1;
      case SnapshotPlan::Action::kSnapshot:
        break;
    }
    // The unique_ptr frees the state on every failure path; only success hands it to the
    // partition.
    auto state = std::make_unique<tav::disk::SnapshotState>();
    const tav::Status status = provider.create(*part, plan, state.get());
    if (!status) {
      TAV_ENGINE_REPORT(tav::disk::disk_report(), true, tav::kIconError,
                        "Making a snapshot of %s (mounted at %s) failed: %s", plan.device.c_str(),
                        plan.mount_point.c_str(), status.message().c_str());
      tav::set_last_error(EIO);
      return -1;
    }
    TAV_TRACE(tav::kTraceInfo, 0, "%s: reading snapshot %s", plan.device.c_str(), state->read_path.c_str());
    // A descriptor opened before reads the live device; the next open reads the snapshot.
    if (part->fd >= 0 && part->ops != nullptr && part->ops->close != nullptr) part->ops->close(part);
    part->read_path = state->read_path;
    // Ownership passes to the partition; tav_vss_part_uninit takes it back and frees it.
    part->snapshot = state.release();
    return 0;
  } catch (const std::bad_alloc&) {
    tav::set_last_error(ENOMEM);
    return -1;
  }
}

int tav_vss_part_uninit(BACKUP_PARTITION_INFO* part) {
  // Without a snapshot there is nothing to undo; success.
  if (part == nullptr || part->snapshot == nullptr) return 0;
  std::unique_ptr<tav::disk::SnapshotState> state(static_cast<tav::disk::SnapshotState*>(part->snapshot));
  // Cleared before removal so a second call returns 0 at once, even when this removal fails.
  part->snapshot = nullptr;
  // A descriptor on the snapshot would keep it busy, and it is about to go away.
  if (part->fd >= 0 && part->open_mode == tav::disk::kOpenRead && part->ops != nullptr &&
      part->ops->close != nullptr) {
    part->ops->close(part);
  }
  // Later opens read the live device again.
  part->read_path.clear();
  try {
    // On failure the state is still freed, so the partition loses track of the snapshot while
    // g_created still lists it.
    const tav::Status status = tav::disk::snapshot_provider().remove(*state);
    if (!status) {
      TAV_ENGINE_REPORT(tav::disk::disk_report(), false, tav::kIconWarning, "Removing snapshot %s/%s failed: %s",
                        state->volume_group.c_str(), state->name.c_str(), status.message().c_str());
      tav::set_last_error(EIO);
      return -1;
    }
  } catch (const std::bad_alloc&) {
    tav::set_last_error(ENOMEM);
    return -1;
  }
  return 0;
}
