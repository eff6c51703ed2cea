// The summary page.
#include "app/summary_page.h"

#include <QTextEdit>
#include <QVBoxLayout>

#include "app/app_texts.h"
#include "app/backup_wizard_data.h"
#include "app/info_view.h"
#include "disk/disk_list.h"
#include "disk/part_record.h"
#include "ui/tav_wizard.h"
#include "ui/ui_texts.h"

namespace tav::app {

namespace {

// Both cells are HTML-escaped, and the name gets a trailing colon.
QString row(const QString& name, const QString& value) {
  return QStringLiteral("<tr><td style=\"padding-right:16px\">%1:</td><td>%2</td></tr>")
      .arg(name.toHtmlEscaped(), value.toHtmlEscaped());
}

}  // namespace

QString backup_summary_html(const BackupWizardData& data, const QString& wizard_caption) {
  // Out-of-range values fall back to 1 for display: backupMode 0 or 4 shows mode 1, compressLevel
  // 3 shows level 1.
  const int mode = data.backupMode > 3 || data.backupMode < 1 ? 1 : data.backupMode;
  const int level = data.compressLevel > 2 || data.compressLevel < 0 ? 1 : data.compressLevel;
  QString html = QStringLiteral("<p style=\"font-size:large; font-weight:bold\">%1</p>").arg(wizard_caption.toHtmlEscaped());
  html += "<table>";
  html += row(app_qtext(AppText::kBakPath), QString::fromStdString(data.imageDir));
  html += row(app_qtext(AppText::kBakName), QString::fromStdString(data.imageName));
  html += row(app_qtext(AppText::kBakMode), backup_mode_text(uint32_t(mode)));
  html += row(app_qtext(AppText::kComprlevel), compression_text(uint32_t(level)));
  html += row(app_qtext(AppText::kSplitsize),
              data.autoSplit ? app_qtext(AppText::kSplitAuto) : size_text(data.splitSize));
  html += "</table>";
  html += QStringLiteral("<p><b>%1:</b></p>").arg(app_qtext(AppText::kDisksPartsToBak).toHtmlEscaped());
  // The disk and partition block appears only when selected_disk finds a disk; a whole-disk backup
  // adds a marker to the disk title.
  if (_DISK_INFOMATION* d = selected_disk(data)) {
    QString title = disk_title(*d);
    if (d->whole_disk) title += " " + app_qtext(AppText::kWholeDisk);
    html += QStringLiteral("<p style=\"margin-left:12px\">%1</p><table style=\"margin-left:28px\">").arg(title.toHtmlEscaped());
    for (BACKUP_PARTITION_INFO* p : selected_partitions(data)) {
      const std::string fs = disk::part_fs_name(*p);
      // Used space is shown only for partitions with a file system record; others get an empty
      // cell.
      const QString used = p->fs == nullptr ? QString()
                                            : QStringLiteral("%1: %2").arg(app_qtext(AppText::kUsed),
                                                                         size_text(disk::part_used_sectors(*p) * kSectorSize));
      // Each partition row has four cells: title, file system (unknown when empty), size and used
      // space, all escaped.
      html += QStringLiteral("<tr><td style=\"padding-right:16px\">%1</td><td style=\"padding-right:16px\">%2</td>"
                             "<td style=\"padding-right:16px\">%3: %4</td><td>%5</td></tr>")
                  .arg(partition_title(*p).toHtmlEscaped(),
                       (fs.empty() ? app_qtext(AppText::kUnknow) : QString::fromStdString(fs)).toHtmlEscaped(),
                       app_qtext(AppText::kSize).toHtmlEscaped(), size_text(p->sector_count * kSectorSize).toHtmlEscaped(),
                       used.toHtmlEscaped());
    }
    html += "</table>";
  }
  html += QStringLiteral("<p><b>%1:</b><br>%2</p>")
              .arg(app_qtext(AppText::kComment).toHtmlEscaped(),
                   data.comment.empty() ? app_qtext(AppText::kNoComment).toHtmlEscaped()
                                        : QString::fromStdString(data.comment).toHtmlEscaped().replace("\n", "<br>"));
  return html;
}

CSummaryPage::CSummaryPage(BackupWizardData* data, const QString& product, QWidget* parent)
    : CTavPage(parent), data_(data) {
  // The product name is formatted into the subtitle text.
  SetHeader(app_qtext(AppText::kSummaryTitle), ui::qformat(app_text(AppText::kSummarySubtitle), product.toUtf8().constData()));
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(12, 10, 12, 10);
  text_ = new QTextEdit(this);
  text_->setObjectName("summary");
  text_->setReadOnly(true);
  layout->addWidget(text_);
}

// Rebuilt on every activation so edits made on earlier pages appear; Next is relabelled to the
// process text on this page.
void CSummaryPage::OnSetActive() {
  text_->setHtml(backup_summary_html(*data_, GetWizard()->caption()));
  GetWizard()->SetNextText(app_qtext(AppText::kProcess));
}

// The plain-text form of the rendered summary.
QString CSummaryPage::summary_text() const { return text_->toPlainText(); }

}  // namespace tav::app
