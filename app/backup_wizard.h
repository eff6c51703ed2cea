// The disk and partition backup wizard: welcome, partitions, mode, backup file, options,
// summary, and the progress of the backup, which runs as a job of the scheduling and job
// service. The main program (TavWin).
#pragma once

#include <QString>
#include <memory>
#include <string>

#include "app/backup_wizard_data.h"
#include "ui/tav_wizard.h"

namespace tav::app {

// The wizard over `data` (which outlives it). The job goes to the service on `bus_address`
// (empty: $TAV_SERVICE_BUS, else the system bus).
std::unique_ptr<ui::CTavWizard> make_backup_wizard(QWidget* parent, BackupWizardData* data, const QString& product,
                                                   const std::string& bus_address);

// The wizard's pages, in order.
enum BackupPage { kPageBegin, kPagePartitions, kPageMode, kPageArchive, kPageOptions, kPageSummary, kPageProgress };

}  // namespace tav::app
