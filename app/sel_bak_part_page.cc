// The partition page.
#include "app/sel_bak_part_page.h"

#include <QHBoxLayout>
#include <QHeaderView>
#include <QSplitter>
#include <QTreeWidget>

#include "app/app_texts.h"
#include "app/backup_wizard_data.h"
#include "app/disk_catalog.h"
#include "app/info_view.h"
#include "core/trace.h"
#include "disk/part_record.h"
#include "ui/skin.h"

namespace tav::app {

namespace {

// Each item keeps raw pointers into the catalog as quintptr in column 0: disk items set only
// kDiskRole, partition items set both, so part_of on a disk item finds no data and yields a null
// pointer.
constexpr int kDiskRole = Qt::UserRole + 1;
constexpr int kPartRole = Qt::UserRole + 2;

// Turns the stored quintptr back into the disk record pointer set by fill; an item without the
// role gives null.
_DISK_INFOMATION* disk_of(const QTreeWidgetItem* item) {
  return reinterpret_cast<_DISK_INFOMATION*>(item->data(0, kDiskRole).value<quintptr>());
}
BACKUP_PARTITION_INFO* part_of(const QTreeWidgetItem* item) {
  return reinterpret_cast<BACKUP_PARTITION_INFO*>(item->data(0, kPartRole).value<quintptr>());
}

}  // namespace

// Both current-item and check changes refresh the pane and the tip, so ticking a box updates the
// one-disk hint at once even when the current item stays the same.
CSelBakPartPage::CSelBakPartPage(BackupWizardData* data, QWidget* parent) : CTavPage(parent), data_(data) {
  SetHeader(app_qtext(AppText::kSelbakpartTitle), app_qtext(AppText::kSelbakpartSubtitle));
  auto* layout = new QHBoxLayout(this);
  layout->setContentsMargins(12, 10, 12, 10);
  auto* split = new QSplitter(Qt::Horizontal, this);
  tree_ = new QTreeWidget(split);
  tree_->setObjectName("partitionTree");
  tree_->setColumnCount(3);
  tree_->setHeaderLabels({app_qtext(AppText::kName), app_qtext(AppText::kFilesys), app_qtext(AppText::kSize)});
  tree_->header()->setStretchLastSection(false);
  tree_->header()->setSectionResizeMode(0, QHeaderView::Stretch);
  tree_->header()->setSectionResizeMode(1, QHeaderView::ResizeToContents);
  tree_->header()->setSectionResizeMode(2, QHeaderView::ResizeToContents);
  info_ = new CInfoView(split);
  split->addWidget(tree_);
  split->addWidget(info_);
  split->setStretchFactor(0, 3);
  split->setStretchFactor(1, 2);
  split->setChildrenCollapsible(false);
  layout->addWidget(split);
  connect(tree_, &QTreeWidget::currentItemChanged, this, [this] { show_selection(); });
  connect(tree_, &QTreeWidget::itemChanged, this, [this] { show_selection(); });
}

// Runs once per page, guarded by filled_; it resets whole_disk and selected on every listed record
// so the records start out matching the all-unchecked tree. Excluded disks get no row, and a null
// catalog leaves the tree empty, so Next never enables.
void CSelBakPartPage::fill() {
  filled_ = true;
  tree_->clear();
  if (data_->catalog == nullptr) return;
  for (_DISK_INFOMATION* d : data_->catalog->disks()) {
    if (d->excluded) continue;
    d->whole_disk = 0;
    auto* root = new QTreeWidgetItem(tree_);
    root->setText(0, disk_title(*d));
    root->setText(1, d->is_file ? app_qtext(AppText::kImageFile) : QString());
    root->setText(2, size_text(d->total_sectors * kSectorSize));
    root->setIcon(0, ui::skin::icon("disk"));
    root->setData(0, kDiskRole, QVariant::fromValue(quintptr(d)));
    // With auto-tristate the disk's check follows its partitions: all checked gives Checked, some
    // give PartiallyChecked, and checking the disk checks every partition under it.
    root->setFlags(root->flags() | Qt::ItemIsUserCheckable | Qt::ItemIsAutoTristate);
    root->setCheckState(0, Qt::Unchecked);
    for (BACKUP_PARTITION_INFO* p : backup_candidates(*d)) {
      p->selected = 0;
      auto* item = new QTreeWidgetItem(root);
      item->setText(0, partition_title(*p));
      const std::string fs = disk::part_fs_name(*p);
      item->setText(1, fs.empty() ? app_qtext(AppText::kUnknow) : QString::fromStdString(fs));
      item->setText(2, size_text(p->sector_count * kSectorSize));
      item->setIcon(0, ui::skin::icon("partition"));
      item->setData(0, kDiskRole, QVariant::fromValue(quintptr(d)));
      item->setData(0, kPartRole, QVariant::fromValue(quintptr(p)));
      item->setFlags(item->flags() | Qt::ItemIsUserCheckable);
      item->setCheckState(0, Qt::Unchecked);
    }
    root->setExpanded(true);
  }
  // Starts with the first disk current so the information pane is not empty on first show.
  if (tree_->topLevelItemCount() > 0) tree_->setCurrentItem(tree_->topLevelItem(0));
}

void CSelBakPartPage::OnSetActive() {
  if (!filled_) fill();
  show_selection();
}

std::vector<QTreeWidgetItem*> CSelBakPartPage::checked_disks() const {
  std::vector<QTreeWidgetItem*> out;
  for (int i = 0; i < tree_->topLevelItemCount(); ++i) {
    QTreeWidgetItem* root = tree_->topLevelItem(i);
    if (root->checkState(0) != Qt::Unchecked) out.push_back(root);
  }
  return out;
}

void CSelBakPartPage::show_selection() {
  QTreeWidgetItem* item = tree_->currentItem();
  if (item == nullptr) {
    info_->clear_item();
  } else if (BACKUP_PARTITION_INFO* p = part_of(item)) {
    info_->show_partition(*p);
  } else if (_DISK_INFOMATION* d = disk_of(item)) {
    info_->show_disk(*d);
  }
  // The tip follows the count of disks with any check: 0 asks for a selection, 2 or more asks for
  // one disk, exactly 1 invites Next.
  const size_t disks = checked_disks().size();
  if (disks == 0) {
    info_->set_tip(app_qtext(AppText::kTipSelPartBak));
  } else if (disks > 1) {
    info_->set_tip(app_qtext(AppText::kTipOneDisk));
  } else {
    info_->set_tip(app_qtext(AppText::kClickNextContinue));
  }
}

// Same test OnWizardNext repeats: exactly one disk carrying a full or partial check.
bool CSelBakPartPage::OnEnableNext() { return checked_disks().size() == 1; }

int CSelBakPartPage::OnWizardNext() {
  // The catalog's selection is cleared before the flags are set anew from the tree below.
  if (data_->catalog != nullptr) data_->catalog->clear_selection();
  const std::vector<QTreeWidgetItem*> disks = checked_disks();
  if (disks.size() != 1) {
    TAV_TRACE(1, 0, "No partition has been selected to backup!");
    return -1;
  }
  QTreeWidgetItem* root = disks.front();
  _DISK_INFOMATION* d = disk_of(root);
  // Checked as a whole: the whole disk, its table and boot sectors with every partition.
  if (root->checkState(0) == Qt::Checked) d->whole_disk = 1;
  // A whole disk counts as a selection by itself; otherwise at least one checked partition is
  // needed. A Checked root also has every child Checked through auto-tristate, so those partitions
  // get selected too.
  bool any = d->whole_disk != 0;
  for (int i = 0; i < root->childCount(); ++i) {
    QTreeWidgetItem* item = root->child(i);
    if (item->checkState(0) == Qt::Checked) {
      part_of(item)->selected = 1;
      any = true;
    }
  }
  // A partially checked disk always has a checked child, so this path is reached only in odd
  // states; it traces and returns -1, while success returns 0.
  if (!any) {
    TAV_TRACE(1, 0, "No partition has been selected to backup!");
    return -1;
  }
  return 0;
}

}  // namespace tav::app
