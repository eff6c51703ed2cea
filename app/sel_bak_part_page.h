// The partition page of the backup wizard: a tree of the disks and their partitions to check,
// the information pane for the selected item. One backup holds partitions of one disk; a disk
// checked as a whole is backed up whole. The main program (TavWin).
#pragma once

#include "ui/tav_page.h"

class QTreeWidget;
class QTreeWidgetItem;

namespace tav::app {

struct BackupWizardData;
class CInfoView;

class CSelBakPartPage : public ui::CTavPage {
  Q_OBJECT
 public:
  explicit CSelBakPartPage(BackupWizardData* data, QWidget* parent = nullptr);

  void OnSetActive() override;
  bool OnEnableNext() override;
  int OnWizardNext() override;

  QTreeWidget* tree() const { return tree_; }
  CInfoView* info_view() const { return info_; }

 private:
  void fill();
  void show_selection();
  // The disk items with a check (full or partial); their count tells whether Next may go on.
  std::vector<QTreeWidgetItem*> checked_disks() const;

  BackupWizardData* data_;
  QTreeWidget* tree_;
  CInfoView* info_;
  bool filled_ = false;
};

}  // namespace tav::app
