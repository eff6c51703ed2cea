// The disk partition picture.
#include "app/partition_picture.h"

#include <QMouseEvent>
#include <QPainter>
#include <algorithm>
#include <cmath>

#include "app/app_texts.h"
#include "disk/disk_list.h"
#include "disk/part_record.h"
#include "ui/skin.h"
#include "ui/ui_texts.h"

namespace tav::app {

namespace {

// Layout constants in pixels: the narrowest box width to start from, the gap between boxes, the
// extra width an extended box adds around its contents, the title strip's height, and how far
// nested boxes sit right of and below their extended box.
constexpr int kStartMinWidth = 12;
constexpr int kSpacing = 2;
constexpr int kExtendedPadding = 10;
constexpr int kTitleHeight = 12;
constexpr int kNestedIndent = 5;
constexpr int kNestedDrop = 17;

// Uses the file system's label first, then its name, then the unknown text.
QString label_of(const BACKUP_PARTITION_INFO& p) {
  const std::string label = disk::part_fs_label(p);
  if (!label.empty()) return QString::fromStdString(label);
  const std::string fs = disk::part_fs_name(p);
  if (!fs.empty()) return QString::fromStdString(fs);
  return app_qtext(AppText::kUnknow);
}

// The entries of one level: the partitions in [lo, hi) that `take` accepts, in disk order, with
// the gaps between them of at least `min_gap` sectors.
std::vector<PicEntry> level_entries(const _DISK_INFOMATION& disk, bool nested, uint64_t lo, uint64_t hi,
                                    uint64_t min_gap) {
  // Takes only active partitions of this level (primary at the top, logical when nested) whose
  // first sector lies in [lo, hi).
  std::vector<const BACKUP_PARTITION_INFO*> parts;
  for (const auto& p : disk.parts) {
    if (!tav_partition_is_active(p.get())) continue;
    if (disk::part_is_logical(*p) != nested) continue;
    if (p->first_sector < lo || p->first_sector >= hi) continue;
    parts.push_back(p.get());
  }
  std::sort(parts.begin(), parts.end(), [](auto* a, auto* b) { return a->first_sector < b->first_sector; });
  // Clamped to at least 1 so a disk with no sectors does not divide by zero. Every share is
  // measured against the whole disk, so nested boxes scale the same way as top-level ones.
  const double total = double(std::max<uint64_t>(disk.total_sectors, 1));
  std::vector<PicEntry> out;
  auto add_gap = [&](uint64_t from, uint64_t to) {
    // Gaps shorter than min_gap are dropped. For example, with min_gap 4096, a 2048-sector
    // alignment gap before the first partition produces no box.
    if (to <= from || to - from < min_gap) return;
    PicEntry e;
    e.first_sector = from;
    e.sector_count = to - from;
    e.share = double(e.sector_count) / total;
    e.label = app_qtext(AppText::kFreeSpace);
    out.push_back(std::move(e));
  };
  uint64_t at = lo;
  for (const BACKUP_PARTITION_INFO* p : parts) {
    add_gap(at, p->first_sector);
    PicEntry e;
    e.part = p;
    e.first_sector = p->first_sector;
    e.sector_count = p->sector_count;
    e.share = double(p->sector_count) / total;
    e.extended = disk::part_is_extended(*p);
    if (e.extended) {
      // An extended partition's own range becomes [lo, hi) for its logical partitions and the free
      // space between them.
      e.nested = level_entries(disk, true, p->first_sector, p->first_sector + p->sector_count, min_gap);
      e.label = app_qtext(AppText::kExtended);
    } else {
      e.label = label_of(*p);
      // Use is known only when the partition has a file system and a nonzero size. The ratio is
      // clamped to 0–1, and the percent is truncated: 0.457 shows as 45% followed by the used
      // text.
      if (p->fs != nullptr && p->sector_count > 0) {
        e.used_ratio = std::clamp(double(disk::part_used_sectors(*p)) / double(p->sector_count), 0.0, 1.0);
        e.used_text = QStringLiteral("%1% %2").arg(long(e.used_ratio * 100)).arg(app_qtext(AppText::kUsed));
      }
    }
    out.push_back(std::move(e));
    // Taking the max keeps `at` from moving back when one partition ends inside an earlier one.
    at = std::max(at, p->first_sector + p->sector_count);
  }
  add_gap(at, hi);
  // Entries past kMaxPicEntries are cut off, which can include the trailing free space.
  if (out.size() > size_t(kMaxPicEntries)) out.resize(kMaxPicEntries);
  return out;
}

// Totals the spacing pixels of a level and of all nested levels. For example, three top boxes, one
// of them extended with two nested boxes, give 2*2 + 2*1 = 6.
int count_spacing(const std::vector<PicEntry>& level) {
  int n = level.empty() ? 0 : kSpacing * (int(level.size()) - 1);
  for (const PicEntry& e : level) n += count_spacing(e.nested);
  return n;
}

// Counts extended boxes at every depth, since each one adds kExtendedPadding.
int count_extended(const std::vector<PicEntry>& level) {
  int n = 0;
  for (const PicEntry& e : level) n += e.extended ? 1 + count_extended(e.nested) : 0;
  return n;
}

// Widths at `scale` with the minimum `min_width`; the level's total width.
int size_level(std::vector<PicEntry>& level, double available, double scale, int min_width) {
  int total = level.empty() ? 0 : kSpacing * (int(level.size()) - 1);
  for (PicEntry& e : level) {
    if (e.extended) {
      e.width = size_level(e.nested, available, scale, min_width) + kExtendedPadding;
    } else {
      // A plain box gets its share of `available` pixels times `scale`, rounded, but never less
      // than min_width. For example, share 0.25 with 400 available at scale 1 gives 100 pixels.
      e.width = std::max(min_width, int(std::lround(e.share * available * scale)));
    }
    total += e.width;
  }
  return total;
}

// True while some plain box at any depth is wider than the minimum, which means that lowering the
// scale can still narrow the picture.
bool any_above(const std::vector<PicEntry>& level, int min_width) {
  for (const PicEntry& e : level) {
    if (e.extended ? any_above(e.nested, min_width) : e.width > min_width) return true;
  }
  return false;
}

// Hands out `left` pixels one at a time: the level's own boxes first, then inside its last
// extended box. Returns what could not be given.
int hand_out(std::vector<PicEntry>& level, int left) {
  // Each round gives one pixel to each plain box in order, then passes what remains to the last
  // extended box's level and widens that box by what it used. The loop stops when nothing is left
  // or when a round gives nothing, as with a level holding only an empty extended box.
  bool gave = true;
  while (left > 0 && gave) {
    gave = false;
    for (PicEntry& e : level) {
      if (left == 0) break;
      if (e.extended) continue;
      ++e.width;
      --left;
      gave = true;
    }
    if (left > 0) {
      for (auto it = level.rbegin(); it != level.rend(); ++it) {
        if (!it->extended) continue;
        const int before = left;
        left = hand_out(it->nested, left);
        it->width += before - left;
        gave |= before != left;
        break;
      }
    }
  }
  return left;
}

// Places boxes left to right starting at x. Nested boxes start kNestedIndent right and kNestedDrop
// lower, and their bodies are shortened so they end 7 pixels above the bottom of the extended
// box's body.
void place_level(std::vector<PicEntry>& level, int x, int y, int body_height) {
  for (PicEntry& e : level) {
    e.title = QRect(x, y, e.width, kTitleHeight);
    e.body = QRect(x, y + kTitleHeight, e.width, std::max(0, body_height));
    if (e.extended) {
      place_level(e.nested, x + kNestedIndent, y + kNestedDrop, body_height - kNestedDrop - 7);
    } else if (e.used_ratio >= 0) {
      // The used and free bars fill the body minus a 5-pixel margin on each side and 4 pixels at
      // top and bottom. For example, a 110-pixel body with ratio 0.5 gives a 50-pixel used bar and
      // a 50-pixel free bar.
      const QRect inner = e.body.adjusted(5, 4, -5, -4);
      const int used = int(std::lround(e.used_ratio * std::max(0, e.body.width() - 10)));
      e.used = QRect(inner.left(), inner.top(), used, inner.height());
      e.free = QRect(inner.left() + used, inner.top(), std::max(0, inner.width() - used), inner.height());
    }
    // The label goes in the body's upper half and the used text in its lower half.
    const int half = e.body.height() / 2;
    e.label_rect = QRect(e.body.left() + 2, e.body.top() + 2, e.body.width() - 4, half - 2);
    e.used_text_rect = QRect(e.body.left() + 2, e.body.top() + half, e.body.width() - 4, half - 2);
    x += e.width + kSpacing;
  }
}

}  // namespace

std::vector<PicEntry> layout_partition_picture(const _DISK_INFOMATION& disk, int width, int height,
                                               uint64_t min_gap_sectors) {
  // A gap must reach both min_gap_sectors and a hundredth of the disk before it gets a box.
  const uint64_t min_gap = std::max<uint64_t>(min_gap_sectors, disk.total_sectors / 100);
  std::vector<PicEntry> level = level_entries(disk, false, 0, disk.total_sectors, min_gap);
  if (level.empty()) return level;
  // Leaves a 2-pixel margin on each side.
  const int room = width - 4;
  const double available =
      std::max(1.0, double(room - count_spacing(level) - kExtendedPadding * count_extended(level)));
  double scale = 1.0;
  int min_width = kStartMinWidth;
  int total = size_level(level, available, scale, min_width);
  // Boxes raised to the minimum width can push the row past `room`. While any box is above the
  // minimum, the scale shrinks by 3% per round; after that, the minimum drops one pixel at a time.
  // At a minimum of 1 the loop stops and the row may still overflow.
  while (total > room) {
    if (any_above(level, min_width)) {
      scale *= 0.97;
    } else if (min_width > 1) {
      --min_width;
    } else {
      break;
    }
    total = size_level(level, available, scale, min_width);
  }
  // Rounding can leave spare pixels; handing them out fills the row to exactly `room` when the
  // boxes can take them.
  if (total < room) hand_out(level, room - total);
  // The body height is the picture's height minus the 2-pixel top margin, the title strip, and a
  // 2-pixel bottom margin.
  place_level(level, 2, 2, height - 2 - kTitleHeight - 2);
  return level;
}

CPartitionPic::CPartitionPic(QWidget* parent) : QWidget(parent) {
  setObjectName("partitionPicture");
  setMinimumHeight(92);
}

void CPartitionPic::show_disk(const _DISK_INFOMATION* disk) {
  disk_ = disk;
  // The selection is cleared because it pointed into the previous disk.
  selected_ = nullptr;
  relayout();
}

void CPartitionPic::relayout() {
  // The layout depends on the widget's current size, so resizeEvent runs it again.
  entries_ = disk_ != nullptr ? layout_partition_picture(*disk_, width(), height()) : std::vector<PicEntry>{};
  update();
}

void CPartitionPic::select(const BACKUP_PARTITION_INFO* part) {
  selected_ = part;
  update();
}

void CPartitionPic::resizeEvent(QResizeEvent*) { relayout(); }

// Draws `text` centred in `room` only when it fits there.
static void draw_fitting(QPainter& p, const QRect& room, const QString& text) {
  const QFontMetrics fm = p.fontMetrics();
  // Text that does not fit in width or height is skipped rather than clipped.
  if (text.isEmpty() || fm.horizontalAdvance(text) > room.width() || fm.height() > room.height()) return;
  p.drawText(room, Qt::AlignCenter | Qt::TextSingleLine, text);
}

void CPartitionPic::paint_entry(QPainter& p, const PicEntry& e) const {
  // Selection compares partition pointers, so it can only match partitions of the disk being
  // shown.
  const bool selected = e.part != nullptr && e.part == selected_;
  const bool logical = e.part != nullptr && disk::part_is_logical(*e.part);
  p.fillRect(e.title, logical || e.extended ? ui::skin::kLogicalTitle : ui::skin::kPrimaryTitle);
  // Free space is drawn in fixed greys, with its title painted over the skin colour.
  if (e.part == nullptr) {
    p.fillRect(e.title, QColor(120, 120, 120));
    p.fillRect(e.body, QColor(220, 220, 220));
  } else if (e.extended) {
    p.fillRect(e.body, selected ? ui::skin::kExtendedBodySelected : ui::skin::kExtendedBody);
    // Nested boxes are painted over the extended body. The early return means an extended box
    // draws no text of its own.
    for (const PicEntry& n : e.nested) paint_entry(p, n);
    return;
  } else {
    p.fillRect(e.body, selected ? ui::skin::kPartitionBodySelected : ui::skin::kPartitionBody);
    if (e.used_ratio >= 0) {
      p.fillRect(e.used, ui::skin::kUsedSpace);
      p.fillRect(e.free, ui::skin::kFreeSpace);
    }
  }
  p.setPen(Qt::black);
  draw_fitting(p, e.label_rect, e.label);
  draw_fitting(p, e.used_text_rect, e.used_text);
}

void CPartitionPic::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.fillRect(rect(), ui::skin::kPictureBackground);
  for (const PicEntry& e : entries_) paint_entry(p, e);
}

void CPartitionPic::mousePressEvent(QMouseEvent* event) {
  const QPoint pos = event->position().toPoint();
  for (const PicEntry& e : entries_) {
    // Top-level boxes are tested first. Inside a hit box, only its direct nested boxes are
    // searched, and the last one containing the point wins. Clicks on free space select nothing
    // and emit nothing.
    if (!e.title.united(e.body).contains(pos)) continue;
    const PicEntry* hit = &e;
    for (const PicEntry& n : e.nested) {
      if (n.title.united(n.body).contains(pos)) hit = &n;
    }
    if (hit->part != nullptr) {
      select(hit->part);
      emit partition_clicked(hit->part);
    }
    return;
  }
}

}  // namespace tav::app
