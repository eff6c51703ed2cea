// The information pane right of a wizard page's tree: what the selected disk, partition or file
// is, its facts as name/value rows, the disk's partition picture, and at the bottom the tip that
// says how to go on. The main program (TavWin).
#pragma once

#include <QIcon>
#include <QWidget>

#include "disk/disk.h"

class QLabel;

namespace tav::ui {
class CTavInfo;
}

namespace tav::app {

class CPartitionPic;

class CInfoView : public QWidget {
  Q_OBJECT
 public:
  explicit CInfoView(QWidget* parent = nullptr);

  // What is shown: an icon, a caption and a description; the facts are added to info().
  void show_item(const QIcon& icon, const QString& caption, const QString& description);
  void clear_item();
  ui::CTavInfo* info() const { return info_; }
  void show_disk(const _DISK_INFOMATION& disk);
  void show_partition(const BACKUP_PARTITION_INFO& part);

  void set_tip(const QString& tip);
  QString tip() const;
  QString caption() const;

 private:
  QLabel* icon_;
  QLabel* caption_;
  QLabel* description_;
  ui::CTavInfo* info_;
  CPartitionPic* picture_;
  QLabel* tip_;
};

// How a disk and a partition are named in lists: "Disk 1: sda (16.0 GB)", "Partition 2: sda2".
QString disk_title(const _DISK_INFOMATION& disk);
QString partition_title(const BACKUP_PARTITION_INFO& part);
QString size_text(uint64_t bytes);

}  // namespace tav::app
