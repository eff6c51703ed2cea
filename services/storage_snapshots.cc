// Snapshot numbers, parents and readability of a loaded storage.
#include "services/storage_snapshots.h"

#include <algorithm>
#include <cstdio>
#include <set>

#include "disk/part_record.h"
#include "format/image_name.h"

namespace tav::services {

namespace {

namespace pl = img::part_layout;

// v % 100 keeps two digits: 2024 gives "24", and 7 gives "07".
std::string two_digits(unsigned v) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "%02u", v % 100);
  return buf;
}

void add_unique(std::vector<uint32_t>* numbers, uint32_t n) {
  if (std::find(numbers->begin(), numbers->end(), n) == numbers->end()) numbers->push_back(n);
}

// Works out the parents and the readability of the snapshots, each once (state_: 0 not yet,
// 1 being worked out, 2 done).
class ChainCheck {
 public:
  // present_ holds the volume numbers found in the directory, minus those listed as unfinished. If
  // listing fails, present_ stays empty, and each readable snapshot then fails on its first listed
  // volume.
  ChainCheck(const STORAGE_DATA& storage, SnapshotTable* table) : storage_(storage), table_(table) {
    std::vector<img::VolumeFileName> names;
    if (img::list_volume_names(storage.directory, storage.base_name, false, &names)) {
      for (const img::VolumeFileName& n : names) present_.insert(n.number);
    }
    for (const std::string& path : storage.unfinished) {
      // With no slash, npos + 1 wraps to 0 and the whole path is used as the name.
      const size_t slash = path.find_last_of('/');
      if (auto v = img::volume_number_in_name(path.substr(slash + 1), storage.base_name)) present_.erase(*v);
    }
    state_.assign(table->snaps.size(), 0);
  }

  void check(size_t i) {
    if (state_[i] != 0) return;  // done, or a loop through forged records: taken as it stands
    state_[i] = 1;
    SnapshotFacts& f = table_->snaps[i];
    const SNAP_DATA& s = *f.snap;
    // A snapshot whose first volume did not load fails with first_vol2, before its volume list is
    // checked.
    if (s.from_first_vol == 0) {
      fail(&f, s.first_vol2, "its first volume " + name(s.first_vol2) + " is missing or does not load");
    }
    // Once `readable` is false the loop checks nothing more, so only the first missing volume is
    // recorded.
    for (uint32_t v : f.volumes) {
      if (f.readable && present_.count(v) == 0) fail(&f, v, "its volume " + name(v) + " is missing");
    }
    // Full backups continue nothing, so they get no parents.
    if (s.backup_type != img::kBackupFull) {
      for (const auto& data : s.part_data) {
        const BACKUP_PARTITION_INFO& part = *data->part;
        // The extended container (a record the reader makes up) holds no data of its own.
        if (data->full != 0 || disk::part_is_extended(part)) continue;
        // A parent is the snapshot whose snap_seq and create_time both match the values recorded
        // for this partition.
        const int parent = find_parent(data->parent_seq, data->parent_time);
        if (parent < 0) {
          const uint32_t vol = disk::rec_u32(part, pl::kParentVol2);
          if (f.readable) fail(&f, vol, "the snapshot it continues (first volume " + name(vol) + ") is missing");
          continue;
        }
        SnapshotFacts& p = table_->snaps[size_t(parent)];
        // Records the parent's number for this partition record, for the callers that use
        // part_parent.
        table_->part_parent[&part] = p.number;
        add_unique(&f.parents, p.number);
        add_unique(&p.dependents, f.number);
        // Checking the parent first makes p.readable final before it is read, except inside a
        // loop, where a parent still in state 1 is taken as it stands.
        check(size_t(parent));
        if (!f.readable) continue;
        // Unreadability passes down a chain. If snapshot 1 misses a volume, then 2, which
        // continues 1, and 3, which continues 2, are unreadable too, and each names the same
        // missing file.
        if (!p.readable) {
          f.readable = false;
          f.missing = p.missing;
          f.why = "it continues snapshot " + std::to_string(p.number) + ", which cannot be read: " + p.why;
        } else if (!has_signature(*p.snap, data->signature)) {
          f.readable = false;
          f.why = "a partition it continues is not in snapshot " + std::to_string(p.number);
        }
      }
    }
    // Sorted once all of this snapshot's partitions have added their parents.
    std::sort(f.parents.begin(), f.parents.end());
    state_[i] = 2;
  }

 private:
  std::string name(uint64_t vol) const { return volume_file_name(storage_.base_name, vol); }

  // The first reason wins; later failures of the same snapshot change nothing.
  void fail(SnapshotFacts* f, uint64_t vol, const std::string& why) const {
    if (!f->readable) return;
    f->readable = false;
    f->missing = name(vol);
    f->why = why;
  }

  // With duplicate seq/time pairs, the earliest snapshot in the table is taken.
  int find_parent(uint32_t seq, int64_t time) const {
    for (size_t i = 0; i < table_->snaps.size(); ++i) {
      const SNAP_DATA& s = *table_->snaps[i].snap;
      if (s.snap_seq == seq && s.create_time == time) return int(i);
    }
    return -1;
  }

  static bool has_signature(const SNAP_DATA& snap, uint32_t signature) {
    for (const auto& data : snap.part_data) {
      if (data->signature == signature) return true;
    }
    return false;
  }

  const STORAGE_DATA& storage_;
  SnapshotTable* table_;
  std::set<uint64_t> present_;
  std::vector<int> state_;
};

}  // namespace

// A linear search by displayed number, which need not be contiguous when numbering goes by first
// volume.
const SnapshotFacts* SnapshotTable::find(uint32_t number) const {
  for (const SnapshotFacts& f : snaps) {
    if (f.number == number) return &f;
  }
  return nullptr;
}

const SnapshotFacts* SnapshotTable::of(const SNAP_DATA* snap) const {
  for (const SnapshotFacts& f : snaps) {
    if (f.snap == snap) return &f;
  }
  return nullptr;
}

// Walks the dependents transitively, leaving out `number` itself even if a loop leads back to it.
// For 2 and 4 continuing 1, and 3 continuing 2, all_dependents(1) is {2, 3, 4}, sorted by the set.
std::vector<uint32_t> SnapshotTable::all_dependents(uint32_t number) const {
  std::set<uint32_t> found;
  std::vector<uint32_t> todo = {number};
  while (!todo.empty()) {
    const SnapshotFacts* f = find(todo.back());
    todo.pop_back();
    if (f == nullptr) continue;
    for (uint32_t d : f->dependents) {
      if (d != number && found.insert(d).second) todo.push_back(d);
    }
  }
  return {found.begin(), found.end()};
}

SnapshotTable snapshot_table(const STORAGE_DATA& storage) {
  SnapshotTable table;
  std::set<uint32_t> firsts;
  for (const auto& s : storage.snaps) {
    // Numbering by first volume is turned off when any snapshot is older than format 3.0, when two
    // share a first_vol2, or when one has first_vol2 UINT32_MAX (whose + 1 would wrap to 0, the
    // number meaning the newest).
    if (!s->version().at_least(3, 0) || !firsts.insert(s->first_vol2).second || s->first_vol2 == UINT32_MAX) {
      table.by_first_volume = false;
    }
  }
  for (size_t i = 0; i < storage.snaps.size(); ++i) {
    SnapshotFacts f;
    f.snap = storage.snaps[i].get();
    // With first_vol2 0, 4 and 9, the numbers are 1, 5 and 10. When numbering by first volume is
    // off, they are the positions 1, 2 and 3.
    f.number = table.by_first_volume ? f.snap->first_vol2 + 1 : uint32_t(i + 1);
    // total_vol volumes from first_vol; with no count, only first_vol2 is listed.
    if (f.snap->total_vol > 0) {
      for (uint32_t v = 0; v < f.snap->total_vol; ++v) f.volumes.push_back(f.snap->first_vol + v);
    } else {
      f.volumes.push_back(f.snap->first_vol2);
    }
    table.snaps.push_back(std::move(f));
  }
  ChainCheck check(storage, &table);
  // A snapshot already finished by a dependent's recursion returns at once.
  for (size_t i = 0; i < table.snaps.size(); ++i) check.check(i);
  // Sorted only after every check, because each dependent is added while its own snapshot is
  // checked.
  for (SnapshotFacts& f : table.snaps) std::sort(f.dependents.begin(), f.dependents.end());
  return table;
}

std::string volume_file_name(const std::string& base_name, uint64_t vol) {
  // Base "imbackup" and volume 3 give "imbackup3.ego".
  return base_name + std::to_string(vol) + ".ego";
}

std::string number_list(const std::vector<uint32_t>& numbers) {
  std::string out;
  for (size_t i = 0; i < numbers.size(); ++i) {
    // {1, 2, 3} gives "1, 2 and 3", {4} gives "4", and an empty list gives "".
    if (i > 0) out += i + 1 == numbers.size() ? " and " : ", ";
    out += std::to_string(numbers[i]);
  }
  return out;
}

Status find_snapshot(const SnapshotTable& table, const std::string& directory, uint32_t number,
                     const SnapshotFacts** found) {
  *found = number == 0 ? table.newest() : table.find(number);
  if (*found != nullptr) return Status::ok();
  std::vector<uint32_t> numbers;
  for (const SnapshotFacts& g : table.snaps) numbers.push_back(g.number);
  return Status::not_found("no snapshot " + std::to_string(number) + " in " + directory + " (it has " +
                           (numbers.size() == 1 ? "snapshot " : "snapshots ") + number_list(numbers) +
                           "; see `tav list " + directory + "`)");
}

Status pick_snapshot(const STORAGE_DATA& storage, const std::string& directory, uint32_t* number,
                     SNAP_DATA** snap) {
  const SnapshotTable table = snapshot_table(storage);
  const SnapshotFacts* f = nullptr;
  if (Status st = find_snapshot(table, directory, *number, &f); !st.is_ok()) return st;
  *number = f->number;
  if (!f->readable) {
    return Status::not_found("snapshot " + std::to_string(f->number) + " cannot be read: " + f->why);
  }
  *snap = f->snap;
  return Status::ok();
}

// A `usable` predicate for find_partition: only partition records that carry operations count.
bool has_operations(const BACKUP_PARTITION_INFO* part) { return part->ops != nullptr; }

Status find_partition(const SNAP_DATA& snap, uint32_t snap_number, uint32_t number, NumberedPartition* out,
                      bool (*usable)(const BACKUP_PARTITION_INFO*)) {
  NumberedPartition found;
  std::vector<uint32_t> numbers;
  // If several partitions share a number, the last one wins. Only nonzero numbers that pass
  // `usable` appear in the list shown on failure.
  for (const NumberedPartition& np : numbered_partitions(snap)) {
    if (np.number == number) found = np;
    if (np.number != 0 && usable(np.part)) numbers.push_back(np.number);
  }
  if (found.part == nullptr || !usable(found.part)) {
    return Status::not_found("snapshot " + std::to_string(snap_number) + " has no partition " + std::to_string(number) +
                             " (it has " + number_list(numbers) + ")");
  }
  *out = found;
  return Status::ok();
}

// True only when every non-extended partition on every disk has a positive part_number and no two
// share one. Records 1, 2 and 5 keep those numbers; two records numbered 1 on different disks
// switch to counting.
bool numbered_as_disk(const SNAP_DATA& snap) {
  std::set<int32_t> seen;
  for (_DISK_INFOMATION* d = snap.disks; d != nullptr; d = d->next) {
    for (const auto& up : d->parts) {
      if (disk::part_is_extended(*up)) continue;
      const int32_t n = disk::part_number(*up);
      if (n <= 0 || !seen.insert(n).second) return false;
    }
  }
  return true;
}

std::vector<NumberedPartition> numbered_partitions(const SNAP_DATA& snap) {
  const bool as_disk = numbered_as_disk(snap);
  std::vector<NumberedPartition> out;
  uint32_t number = 0;
  uint32_t disk_index = 0;
  for (_DISK_INFOMATION* d = snap.disks; d != nullptr; d = d->next, ++disk_index) {
    for (const auto& up : d->parts) {
      NumberedPartition np;
      np.disk_index = disk_index;
      np.disk = d;
      np.part = up.get();
      // Extended containers keep number 0 but stay in the list, so each disk's partitions keep
      // their record order.
      if (!disk::part_is_extended(*up)) {
        ++number;
        np.number = as_disk ? uint32_t(disk::part_number(*up)) : number;
      }
      out.push_back(np);
    }
  }
  return out;
}

const char* backup_kind_name(uint32_t backup_type) {
  switch (backup_type) {
    case img::kBackupFull: return "full";
    case img::kBackupIncremental: return "incremental";
    case img::kBackupDifferential: return "differential";
    default: return "unknown";
  }
}

std::string systime_text(const SYSTIME& t) {
  // The year is century * 100 + year without padding: century 20, year 24 gives "2024-03-05
  // 07:09:00" for the matching fields.
  return std::to_string(t.century * 100u + t.year) + "-" + two_digits(t.month) + "-" + two_digits(t.day) + " " +
         two_digits(t.hour) + ":" + two_digits(t.minute) + ":" + two_digits(t.second);
}


}  // namespace tav::services
