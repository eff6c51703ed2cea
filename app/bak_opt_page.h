// The backup options page: compression, volume size (automatic or fixed) and a comment, each on
// a pane of its own chosen from the list on the left. A fixed size below the smallest volume
// keeps the user on the volume pane. The main program (TavWin).
#pragma once

#include "ui/tav_page.h"

class QComboBox;
class QLabel;
class QListWidget;
class QPlainTextEdit;
class QRadioButton;
class QStackedWidget;

namespace tav::app {

struct BackupWizardData;

class CBakOptPage : public ui::CTavPage {
  Q_OBJECT
 public:
  static constexpr int kMaxCommentChars = 512;

  explicit CBakOptPage(BackupWizardData* data, QWidget* parent = nullptr);
  int OnWizardNext() override;

  // The panes: 0 compression, 1 volume size, 2 comment.
  void show_pane(int pane);
  int pane() const;
  QRadioButton* compression_button(int level) const { return compression_[level]; }
  QRadioButton* auto_split_button() const { return split_auto_; }
  QRadioButton* fixed_split_button() const { return split_fixed_; }
  QComboBox* split_size_box() const { return split_size_; }
  QPlainTextEdit* comment_edit() const { return comment_; }

 private:
  // The fixed size when it is valid (a message box says why not), 0 with automatic splitting;
  // false when the size is refused.
  bool read_split(uint64_t* bytes, bool say_why);

  BackupWizardData* data_;
  QListWidget* panes_list_;
  QStackedWidget* panes_;
  QRadioButton* compression_[3];
  QRadioButton* split_auto_;
  QRadioButton* split_fixed_;
  QComboBox* split_size_;
  QPlainTextEdit* comment_;
};

}  // namespace tav::app
