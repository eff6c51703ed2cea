// The disk backup wizard.
#include "app/backup_wizard.h"

#include "app/app_texts.h"
#include "app/bak_mode_page.h"
#include "app/bak_opt_page.h"
#include "app/begin_page.h"
#include "app/sel_archive_page.h"
#include "app/sel_bak_part_page.h"
#include "app/summary_page.h"
#include "ui/progress_page.h"
#include "ui/service_job.h"
#include "ui/ui_texts.h"

namespace tav::app {

namespace {

// On success the result is shown through the done text as a long long. Otherwise the cancelled or
// failed text is chosen, and its "why" form carries the message in UTF-8 when there is one.
QString describe_backup(bool success, bool cancelled, int64_t result, const QString& message) {
  if (success) return ui::qformat(app_text(AppText::kBackupDone), static_cast<long long>(result));
  if (message.isEmpty()) return app_qtext(cancelled ? AppText::kBackupCancelled : AppText::kBackupFailed);
  return ui::qformat(app_text(cancelled ? AppText::kBackupCancelledWhy : AppText::kBackupFailedWhy),
                     message.toUtf8().constData());
}

}  // namespace

// Pages are added in the order of BackupPage, so the enum values are the page indexes. Wizard type
// 0 is the type CBakModePage and CBakOptPage require before they accept Next.
std::unique_ptr<ui::CTavWizard> make_backup_wizard(QWidget* parent, BackupWizardData* data, const QString& product,
                                                   const std::string& bus_address) {
  auto wizard = std::make_unique<ui::CTavWizard>(parent, 0, app_qtext(AppText::kWiztypeBakdisk), "wizard_header", data);
  wizard->setObjectName("backupWizard");
  wizard->AddPage(new CBeginPage(app_qtext(AppText::kBeginTitleBakdisk)));
  wizard->AddPage(new CSelBakPartPage(data));
  wizard->AddPage(new CBakModePage(data));
  wizard->AddPage(new CSelArchivePage(data));
  wizard->AddPage(new CBakOptPage(data));
  wizard->AddPage(new CSummaryPage(data, product));
  // The lambda holds only the data pointer and builds the job arguments from *data each time it
  // runs, so it sees the pages' choices as they are then. This is why data must outlive the
  // wizard.
  auto* job = new ui::ServiceJob(
      bus_address,
      [data](services::ServiceClient& client, uint32_t* id) { return client.start_backup(backup_job_args(*data), id); },
      describe_backup);
  wizard->AddPage(new ui::CProgressPage(job, app_qtext(AppText::kTrayBakInfo)));
  wizard->resize(760, 560);
  return wizard;
}

}  // namespace tav::app
