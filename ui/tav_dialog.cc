// Dialogs with the suite's look.
#include "ui/tav_dialog.h"

#include <QCloseEvent>
#include <QHBoxLayout>
#include <QPushButton>
#include <QVBoxLayout>

#include "ui/skin.h"
#include "ui/ui_texts.h"

namespace tav::ui {

// Without auto-fill a child QWidget does not paint its palette's Window colour, so the white set
// below would never show.
CTavBaseDlg::CTavBaseDlg(QWidget* parent) : QWidget(parent) {
  setAutoFillBackground(true);
  QPalette p = palette();
  p.setColor(QPalette::Window, Qt::white);
  setPalette(p);
}

CTavDialog::CTavDialog(QWidget* parent, bool hasButtonBar) : QDialog(parent) {
  setWindowIcon(skin::app_icon());
  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(0, 0, 0, 0);
  outer->setSpacing(0);
  // The dialog's own controls go in this widget; the button band, when there is one, sits below
  // it.
  content_ = new QWidget(this);
  content_->setObjectName("contentArea");
  // Stretch factor 1 gives the content area all extra height, so the band keeps only the height it
  // asks for.
  outer->addWidget(content_, 1);
  if (hasButtonBar) {
    auto* band = new QWidget(this);
    band->setObjectName("buttonBand");
    // Lets the style sheet's background for "buttonBand" be painted on this plain QWidget.
    band->setAttribute(Qt::WA_StyledBackground);
    buttons_ = new QHBoxLayout(band);
    buttons_->setContentsMargins(12, 8, 12, 8);
    // The leading stretch pushes OK and Cancel to the right end of the band.
    buttons_->addStretch(1);
    ok_ = new QPushButton(ui_qtext(UiText::kOk), band);
    ok_->setObjectName("ok");
    ok_->setDefault(true);
    cancel_ = new QPushButton(ui_qtext(UiText::kCancel), band);
    cancel_->setObjectName("cancel");
    buttons_->addWidget(ok_);
    buttons_->addWidget(cancel_);
    outer->addWidget(band);
    connect(ok_, &QPushButton::clicked, this, [this] { OnOK(); });
    connect(cancel_, &QPushButton::clicked, this, [this] { OnCancel(); });
  }
}

// content_ is a direct child of the dialog, so its geometry is already in the dialog's
// coordinates.
QRect CTavDialog::GetClientPos() const { return content_->geometry(); }

void CTavDialog::DisableClose(bool disable) {
  close_disabled_ = disable;
  if (cancel_ != nullptr) cancel_->setEnabled(!disable);
}

void CTavDialog::OnOK() { accept(); }
// in_cancel_ marks that QDialog::reject is being reached from OnCancel, so a nested call to
// reject() ends the dialog instead of calling OnCancel again.
void CTavDialog::OnCancel() {
  in_cancel_ = true;
  QDialog::reject();
  in_cancel_ = false;
}

void CTavDialog::closeEvent(QCloseEvent* event) {
  if (close_disabled_) {
    event->ignore();
    return;
  }
  QDialog::closeEvent(event);
}

// Escape and the title bar's close button end up here.
void CTavDialog::reject() {
  if (close_disabled_) return;
  if (in_cancel_) {
    QDialog::reject();
    return;
  }
  // Escape and the title bar's close go through OnCancel, so a subclass's OnCancel decides what
  // they do.
  OnCancel();
}

}  // namespace tav::ui
