// The disk analysis dialog: shown while the disks and their partitions are read on a worker
// thread, before a disk wizard opens; it closes itself with OK when the list is ready. It cannot
// be closed meanwhile. The main program (TavWin).
#pragma once

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "ui/tav_dialog.h"

class QLabel;

namespace tav::app {

class DiskCatalog;

class CParseDiskDlg : public ui::CTavDialog {
  Q_OBJECT
 public:
  // `named`: only these disks (see DiskCatalog::build).
  CParseDiskDlg(std::vector<std::string> named, QWidget* parent = nullptr);
  ~CParseDiskDlg() override;

  int exec() override;
  std::unique_ptr<DiskCatalog> take_catalog();

 private:
  std::vector<std::string> named_;
  QLabel* status_;
  std::thread worker_;
  std::unique_ptr<DiskCatalog> catalog_;
};

}  // namespace tav::app
