// The archive page of the backup wizard (create mode): the folders (and backup files) to pick
// from, the file name, what the chosen path holds, and whether a backup can go there. Next
// stays disabled until it can; a full backup onto an existing set asks whether to overwrite or
// append. The main program (TavWin).
#pragma once

#include "app/archive_path.h"
#include "ui/tav_page.h"

class QFileSystemModel;
class QLineEdit;
class QToolButton;
class QTreeView;

namespace tav::app {

struct BackupWizardData;
class CInfoView;

class CSelArchivePage : public ui::CTavPage {
  Q_OBJECT
 public:
  explicit CSelArchivePage(BackupWizardData* data, QWidget* parent = nullptr);

  void OnSetActive() override;
  bool OnEnableNext() override { return verdict_.valid; }
  int OnWizardNext() override;

  QLineEdit* file_name_edit() const { return edit_; }
  CInfoView* info_view() const { return info_; }
  const ArchivePath& path() const { return path_; }

 private:
  void analyse();
  void show_path_info();
  void new_folder();
  void refresh();
  QString tip_for(const ArchiveVerdict& v) const;
  // Asks about an existing set before a full backup; false keeps the page.
  bool settle_existing_set();

  BackupWizardData* data_;
  QFileSystemModel* model_;
  QTreeView* tree_;
  CInfoView* info_;
  QLineEdit* edit_;
  QToolButton* new_folder_;
  ArchivePath path_;
  ArchiveVerdict verdict_;
  QString analysed_;
  bool syncing_ = false;  // the tree follows the typed path: its selection is not copied back
};

}  // namespace tav::app
