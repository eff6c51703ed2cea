// The disk partition picture: a whole disk as a row of partition boxes, the logical partitions
// nested inside their extended partition, unallocated space as boxes of its own; each box shows
// how much of it is used. A click selects a partition. The main program (TavWin).
#pragma once

#include <QRect>
#include <QString>
#include <QWidget>
#include <vector>

#include "disk/disk.h"
#include "ui/painted_texts.h"

namespace tav::app {

// One box of the picture.
struct PicEntry {
  const BACKUP_PARTITION_INFO* part = nullptr;  // null for unallocated space
  uint64_t first_sector = 0;
  uint64_t sector_count = 0;
  double share = 0;        // sectors / the disk's sectors
  double used_ratio = -1;  // used / size; -1 for extended partitions, free space and unknown use
  bool extended = false;
  int width = 0;
  QRect title;
  QRect body;
  QRect used;
  QRect free;
  QRect label_rect;
  QRect used_text_rect;
  QString label;      // the file system's label, else its name, else "unknown"
  QString used_text;  // "NN% used"
  std::vector<PicEntry> nested;  // an extended partition's logical partitions and free space
};

// At most this many boxes per level; the rest are not shown.
inline constexpr int kMaxPicEntries = 64;

// The boxes of `disk` laid out in a picture `width` x `height` pixels. Unallocated gaps of at
// least `min_gap_sectors` and of a hundredth of the disk become boxes (the alignment gaps
// around partitions do not).
std::vector<PicEntry> layout_partition_picture(const _DISK_INFOMATION& disk, int width, int height,
                                               uint64_t min_gap_sectors = 4096);

class CPartitionPic : public QWidget, public ui::PaintedTexts {
  Q_OBJECT
 public:
  explicit CPartitionPic(QWidget* parent = nullptr);

  // Shows `disk` (null: nothing); the disk must outlive its showing.
  void show_disk(const _DISK_INFOMATION* disk);
  void select(const BACKUP_PARTITION_INFO* part);
  const BACKUP_PARTITION_INFO* selected() const { return selected_; }
  const std::vector<PicEntry>& entries() const { return entries_; }

  QSize sizeHint() const override { return QSize(400, 92); }
  QSize minimumSizeHint() const override { return QSize(120, 92); }
  std::vector<ui::PaintedText> painted_texts() const override { return {}; }

 signals:
  void partition_clicked(const BACKUP_PARTITION_INFO* part);

 protected:
  void paintEvent(QPaintEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;

 private:
  void paint_entry(class QPainter& p, const PicEntry& e) const;
  void relayout();

  const _DISK_INFOMATION* disk_ = nullptr;
  const BACKUP_PARTITION_INFO* selected_ = nullptr;
  std::vector<PicEntry> entries_;
};

}  // namespace tav::app
