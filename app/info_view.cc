// The information pane.
#include "app/info_view.h"

#include <QFrame>
#include <QLabel>
#include <QVBoxLayout>

#include "app/app_texts.h"
#include "app/disk_catalog.h"
#include "app/partition_picture.h"
#include "disk/disk_list.h"
#include "disk/part_record.h"
#include "services/display_format.h"
#include "ui/flat_controls.h"
#include "ui/skin.h"
#include "ui/ui_texts.h"

namespace tav::app {

namespace {

// Each section heading of the pane is a label with the object name "heading". The topic pages in
// main_pages.cc give their section headings the same name.
QLabel* heading(const QString& text, QWidget* parent) {
  auto* l = new QLabel(text, parent);
  l->setObjectName("heading");
  return l;
}

// A frame one pixel high whose style sheet paints a left-to-right gradient from blue to white. The
// constructor puts it under each of the two headings as a rule.
QFrame* gradient_line(QWidget* parent) {
  auto* line = new QFrame(parent);
  line->setFixedHeight(1);
  line->setStyleSheet("background: qlineargradient(x1:0, y1:0, x2:1, y2:0, stop:0 rgb(0,0,200), stop:1 white);");
  return line;
}

// Any kind not listed here, kNone included, falls through to "-".
const char* table_text(disk::TableKind kind) {
  switch (kind) {
    case disk::TableKind::kMbr: return "MBR";
    case disk::TableKind::kGpt: return "GPT";
    case disk::TableKind::kNone: break;
  }
  return "-";
}

}  // namespace

QString size_text(uint64_t bytes) { return QString::fromStdString(TavFormatSize(bytes)); }

// The disk's index counts from zero, so index 0 is shown as "Disk 1". The size in brackets is
// total_sectors times kSectorSize, formatted by TavFormatSize.
QString disk_title(const _DISK_INFOMATION& disk) {
  return QStringLiteral("%1 %2: %3 (%4)")
      .arg(app_qtext(AppText::kDisk))
      .arg(disk.index + 1)
      .arg(QString::fromStdString(disk.name))
      .arg(size_text(disk.total_sectors * kSectorSize));
}

// The number comes from disk::part_number, not from the partition's place in any list.
QString partition_title(const BACKUP_PARTITION_INFO& part) {
  return QStringLiteral("%1 %2").arg(app_qtext(AppText::kDrive)).arg(disk::part_number(part));
}

// Top to bottom, the pane holds: the icon beside the caption and description, then the Info
// heading and rule, then the name/value rows. Next come the partition picture (hidden until a disk
// or partition asks for it) and a stretch that pushes the rest down. Last are the How-to heading,
// its rule and the tip.
CInfoView::CInfoView(QWidget* parent) : QWidget(parent) {
  setObjectName("infoView");
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(8, 8, 8, 8);
  layout->setSpacing(6);
  auto* top = new QHBoxLayout;
  icon_ = new QLabel(this);
  icon_->setFixedSize(32, 32);
  top->addWidget(icon_, 0, Qt::AlignTop);
  auto* texts = new QVBoxLayout;
  caption_ = new QLabel(this);
  caption_->setObjectName("infoCaption");
  caption_->setStyleSheet("font-weight: bold;");
  caption_->setWordWrap(true);
  description_ = new QLabel(this);
  description_->setObjectName("infoDescription");
  description_->setWordWrap(true);
  texts->addWidget(caption_);
  texts->addWidget(description_);
  top->addLayout(texts, 1);
  layout->addLayout(top);
  layout->addWidget(heading(ui::ui_qtext(ui::UiText::kInfo), this));
  layout->addWidget(gradient_line(this));
  info_ = new ui::CTavInfo(this);
  layout->addWidget(info_);
  picture_ = new CPartitionPic(this);
  picture_->hide();
  layout->addWidget(picture_);
  layout->addStretch(1);
  layout->addWidget(heading(app_qtext(AppText::kHowTodo), this));
  layout->addWidget(gradient_line(this));
  tip_ = new QLabel(this);
  tip_->setObjectName("tip");
  tip_->setWordWrap(true);
  tip_->setIndent(8);
  layout->addWidget(tip_);
}

// show_disk, show_partition and clear_item all start here. It drops the previous rows and hides
// the picture, so callers add rows and show the picture only after calling it. An empty
// description is hidden so it leaves no blank line.
void CInfoView::show_item(const QIcon& icon, const QString& caption, const QString& description) {
  icon_->setPixmap(icon.pixmap(32, 32));
  caption_->setText(caption);
  description_->setText(description);
  description_->setVisible(!description.isEmpty());
  info_->RemoveAll();
  picture_->hide();
}

// Shows an empty icon, caption and description, with no rows and no picture.
void CInfoView::clear_item() { show_item(QIcon(), QString(), QString()); }

void CInfoView::show_disk(const _DISK_INFOMATION& disk) {
  // The model names the disk when it is known, else its path. An image file shows the image-file
  // text instead of either.
  QString description = QString::fromStdString(disk.model.empty() ? disk.path : disk.model);
  if (disk.is_file) description = app_qtext(AppText::kImageFile);
  show_item(ui::skin::icon("disk"), disk_title(disk), description);
  info_->AddItem(app_qtext(AppText::kDevice), QString::fromStdString(disk.path));
  info_->AddItem(app_qtext(AppText::kSize), size_text(disk.total_sectors * kSectorSize));
  info_->AddItem(app_qtext(AppText::kTable), QString::fromUtf8(table_text(disk.table_kind)));
  info_->AddItem(app_qtext(AppText::kHeads), QString::number(disk.heads));
  info_->AddItem(app_qtext(AppText::kSecPerTrack), QString::number(disk.sectors_per_track));
  info_->AddItem(app_qtext(AppText::kCylinders), QString::number(disk.cylinders));
  info_->AddItem(app_qtext(AppText::kTotalSectors), QString::number(qulonglong(disk.total_sectors)));
  // A row with an empty name carries the note that this user cannot read the disk.
  if (disk_unreadable(disk)) info_->AddItem(QString(), app_qtext(AppText::kDiskUnreadable));
  picture_->show_disk(&disk);
  // show_item hid the picture. It comes back only when the disk has partitions to draw.
  picture_->setVisible(!disk.parts.empty());
}

void CInfoView::show_partition(const BACKUP_PARTITION_INFO& part) {
  // Extended is tested before logical, so a partition that both tests accept is shown as extended.
  const AppText kind = disk::part_is_extended(part)  ? AppText::kExtended
                       : disk::part_is_logical(part) ? AppText::kLogical
                                                      : AppText::kPrimary;
  show_item(ui::skin::icon("partition"), partition_title(part), app_qtext(kind));
  const std::string fs = disk::part_fs_name(part);
  const uint64_t size = part.sector_count * kSectorSize;
  info_->AddItem(app_qtext(AppText::kDevice), QString::fromUtf8(tav_get_partition_dev_name(&part)));
  info_->AddItem(app_qtext(AppText::kFilesys), fs.empty() ? app_qtext(AppText::kUnknow) : QString::fromStdString(fs));
  const std::string label = disk::part_fs_label(part);
  if (!label.empty()) info_->AddItem(app_qtext(AppText::kLabel), QString::fromStdString(label));
  info_->AddItem(app_qtext(AppText::kSize), size_text(size));
  // The used and unused rows need a read file system. Without one the used space is unknown and
  // both rows are left out. Unused is clamped at zero: a size of 100 bytes with 120 used gives 0,
  // not a wrapped huge number.
  if (part.fs != nullptr) {
    const uint64_t used = disk::part_used_sectors(part) * kSectorSize;
    info_->AddItem(app_qtext(AppText::kUsed), size_text(used));
    info_->AddItem(app_qtext(AppText::kUnused), size_text(size > used ? size - used : 0));
  }
  if (!part.mount_point.empty()) {
    info_->AddItem(app_qtext(AppText::kMountedOn), QString::fromStdString(part.mount_point));
  }
  // An empty row separates the file-system facts from the sector extent below.
  info_->AddItem(QString(), QString());
  info_->AddItem(app_qtext(AppText::kStart), QString::number(qulonglong(part.first_sector)));
  info_->AddItem(app_qtext(AppText::kTotalSectors), QString::number(qulonglong(part.sector_count)));
  // The picture draws the partition's whole disk with this partition selected. A partition with no
  // disk leaves the picture hidden, as show_item left it.
  if (part.disk != nullptr) {
    picture_->show_disk(part.disk);
    picture_->select(&part);
    picture_->show();
  }
}

void CInfoView::set_tip(const QString& tip) { tip_->setText(tip); }
QString CInfoView::tip() const { return tip_->text(); }
QString CInfoView::caption() const { return caption_->text(); }

}  // namespace tav::app
