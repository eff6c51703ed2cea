// The main window's topic pages: Home and Tools (command buttons), Rescue Media. Each page has
// a caption and a line of text, then its commands; commands whose wizards this version lacks
// are shown disabled, with a tooltip that says so. The log and task pages have files of their
// own. The main program (TavWin).
#pragma once

#include <QString>

#include "ui/tav_dialog.h"

class QLabel;
class QVBoxLayout;

namespace tav::ui {
class CCmdBtn;
}

namespace tav::app {

// A page: caption and text at the top, the caller's contents below.
class CTopicPage : public ui::CTavBaseDlg {
  Q_OBJECT
 public:
  CTopicPage(const QString& caption, const QString& text, QWidget* parent = nullptr);
  QVBoxLayout* body() const { return body_; }
  QLabel* caption_label() const { return caption_; }

 signals:
  // A command button of the page was pressed.
  void command(int id);

 protected:
  // A command button for `command`: enabled when this version has its wizard.
  ui::CCmdBtn* command_button(int command, const char* picture, const QString& title, const QString& note);

 private:
  QLabel* caption_;
  QVBoxLayout* body_;
};

class CHomeDlg : public CTopicPage {
  Q_OBJECT
 public:
  CHomeDlg(const QString& product, const QString& version, bool rescue, QWidget* parent = nullptr);
};

class CToolDlg : public CTopicPage {
  Q_OBJECT
 public:
  explicit CToolDlg(QWidget* parent = nullptr);
};

class CMediaDlg : public CTopicPage {
  Q_OBJECT
 public:
  explicit CMediaDlg(QWidget* parent = nullptr);
};

}  // namespace tav::app
