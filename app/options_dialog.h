// The program's options: the language, the operation log's size and age and whether the log is
// read at start, and the update check's interval; one pane each, chosen from the list on the
// left. OK applies all three. The main program (TavWin).
#pragma once

#include "ui/tav_dialog.h"

#include <initializer_list>
#include <utility>

class QCheckBox;
class QLabel;
class QListWidget;
class QRadioButton;
class QSplitter;
class QStackedWidget;

namespace tav::ui {
class CIntEdit;
}

namespace tav::app {

// A list of panes on the left, one item per (icon name, text), exactly as wide as its widest
// item, beside the stack the panes go into (filled by the caller, in the list's order); the
// splitter holding both, in `parent`. The list is named "optionList" for the style sheet.
QSplitter* make_option_panes(QWidget* parent, std::initializer_list<std::pair<const char*, QString>> items,
                             QListWidget** list, QStackedWidget** panes);

class CAppOptDlg : public ui::CTavDialog {
  Q_OBJECT
 public:
  enum Pane { kPaneLanguage = 0, kPaneLog = 1, kPaneUpdate = 2 };
  CAppOptDlg(const QString& product, Pane first, QWidget* parent = nullptr);

  ui::CIntEdit* log_size() const { return log_size_; }
  ui::CIntEdit* log_days() const { return log_days_; }
  QCheckBox* load_log() const { return load_log_; }
  ui::CIntEdit* update_days() const { return update_days_; }
  QRadioButton* update_off() const { return update_off_; }
  QListWidget* languages() const { return languages_; }
  void show_pane(Pane pane);

 protected:
  void OnOK() override;

 private:
  QString product_;
  QListWidget* panes_list_;
  QStackedWidget* panes_;
  QListWidget* languages_;
  QLabel* translators_;
  ui::CIntEdit* log_size_;
  ui::CIntEdit* log_days_;
  QCheckBox* load_log_;
  QRadioButton* update_auto_;
  QRadioButton* update_off_;
  ui::CIntEdit* update_days_;
};

}  // namespace tav::app
