// The log page: the operation log as a list (type, time, source, event), refreshed on demand and
// whenever the page is shown; older (rotated) logs are opened from a list, where they can also be
// deleted. The main program (TavWin).
#pragma once

#include <QString>

#include "app/main_pages.h"
#include "ui/tav_dialog.h"

class QListWidget;
class QTreeWidget;

namespace tav::app {

class CLogDlg : public CTopicPage {
  Q_OBJECT
 public:
  CLogDlg(const QString& product, QWidget* parent = nullptr);

  // Reads a log into the list: null or empty the current one. False when it cannot be read (the
  // list is then empty).
  bool read_log(const QString& name = QString());
  QTreeWidget* list() const { return list_; }

 signals:
  // The log settings were asked for.
  void settings_wanted();

 private:
  void view_older();

  QTreeWidget* list_;
};

class CViewLogDlg : public ui::CTavDialog {
  Q_OBJECT
 public:
  explicit CViewLogDlg(QWidget* parent = nullptr);
  // The name chosen with View; empty when none.
  QString chosen() const { return chosen_; }
  QListWidget* names() const { return names_; }

 protected:
  void OnOK() override;

 private:
  void delete_selected();

  QListWidget* names_;
  QString chosen_;
};

}  // namespace tav::app
