// Asked before a full backup onto a backup set that exists: overwrite it (its files are
// deleted), append the new full backup to it, or go back. The main program (TavWin).
#pragma once

#include <QStringList>

#include "ui/tav_dialog.h"

namespace tav::app {

class COverWriteDlg : public ui::CTavDialog {
  Q_OBJECT
 public:
  static constexpr int kCancel = 0;
  static constexpr int kAppend = 1;
  static constexpr int kOverwrite = 1276;

  COverWriteDlg(const QStringList& files, QWidget* parent = nullptr);
};

}  // namespace tav::app
