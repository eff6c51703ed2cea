// The suite's dialogs: a plain white pane used inside other windows (CTavBaseDlg) and a
// free-standing dialog with an optional button bar of OK and Cancel (CTavDialog). Windows keep
// the desktop's title bar; the dialog fills its client area with a white content area and, with
// a button bar, a light band at the bottom. TavUI.
#pragma once

#include <QDialog>
#include <QWidget>

class QPushButton;
class QHBoxLayout;

namespace tav::ui {

// A white child pane; pages of the main window and panes of dialogs derive from it.
class CTavBaseDlg : public QWidget {
  Q_OBJECT
 public:
  explicit CTavBaseDlg(QWidget* parent = nullptr);
};

class CTavDialog : public QDialog {
  Q_OBJECT
 public:
  // `hasButtonBar`: OK and Cancel at the bottom (texts STR_OK and STR_CANCEL).
  explicit CTavDialog(QWidget* parent, bool hasButtonBar);

  // Where the dialog's own controls go: lay them out in this widget.
  QWidget* content() const { return content_; }
  // The usable content rectangle, in the dialog's coordinates.
  QRect GetClientPos() const;
  // While disabled, neither the title bar's close button, Escape nor Cancel closes the dialog.
  void DisableClose(bool disable);
  bool close_disabled() const { return close_disabled_; }

  QPushButton* ok_button() const { return ok_; }
  QPushButton* cancel_button() const { return cancel_; }
  // The bar's layout, for a dialog that adds buttons of its own (placed left of OK).
  QHBoxLayout* button_row() const { return buttons_; }

 protected:
  // What OK and Cancel do; by default they end the dialog with Accepted and Rejected.
  virtual void OnOK();
  virtual void OnCancel();

  void closeEvent(QCloseEvent* event) override;
  void reject() override;

 private:
  QWidget* content_ = nullptr;
  QPushButton* ok_ = nullptr;
  QPushButton* cancel_ = nullptr;
  QHBoxLayout* buttons_ = nullptr;
  bool close_disabled_ = false;
  bool in_cancel_ = false;
};

}  // namespace tav::ui
