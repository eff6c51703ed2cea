// The disk analysis dialog.
#include "app/parse_disk_dialog.h"

#include <QApplication>
#include <QLabel>
#include <QPointer>
#include <QProgressBar>
#include <QVBoxLayout>

#include "app/app_texts.h"
#include "app/disk_catalog.h"
#include "ui/tav_msgbox.h"
#include "ui/ui_texts.h"

namespace tav::app {

CParseDiskDlg::CParseDiskDlg(std::vector<std::string> named, QWidget* parent)
    : CTavDialog(parent, false), named_(std::move(named)) {
  setObjectName("parseDiskDialog");
  setWindowTitle(app_qtext(AppText::kTitleParse));
  auto* layout = new QVBoxLayout(content());
  layout->setContentsMargins(18, 18, 18, 18);
  layout->setSpacing(10);
  auto* text = new QLabel(app_qtext(AppText::kStaticParse), content());
  text->setObjectName("text");
  layout->addWidget(text);
  status_ = new QLabel(content());
  status_->setObjectName("status");
  layout->addWidget(status_);
  auto* bar = new QProgressBar(content());
  // A range of 0 to 0 turns the bar into a busy indicator, since the analysis reports no progress
  // amount.
  bar->setRange(0, 0);
  bar->setTextVisible(false);
  layout->addWidget(bar);
  resize(420, 140);
  // Closing stays blocked until the worker's result arrives; the result handler lifts the block
  // just before accepting.
  DisableClose(true);
}

// Joins the worker if it is still running at destruction; exec normally joins it first.
CParseDiskDlg::~CParseDiskDlg() {
  if (worker_.joinable()) worker_.join();
}

int CParseDiskDlg::exec() {
  // Widgets are touched only on the GUI thread. Each status update and the final result are queued
  // to qApp's event loop, and the QPointer lets those calls see whether the dialog still exists.
  QPointer<CParseDiskDlg> self(this);
  status_->setText(ui::qformat(app_text(AppText::kAnalysingDisks), "..."));
  worker_ = std::thread([this, self] {
    std::unique_ptr<DiskCatalog> catalog = DiskCatalog::build(named_, [self](const std::string& path) {
      QMetaObject::invokeMethod(
          qApp,
          [self, path] {
            if (self) self->status_->setText(ui::qformat(app_text(AppText::kAnalysingDisks), path.c_str()));
          },
          Qt::QueuedConnection);
    });
    QMetaObject::invokeMethod(
        qApp,
        [self, raw = catalog.release()] {
          std::unique_ptr<DiskCatalog> got(raw);
          if (!self) return;
          self->catalog_ = std::move(got);
          self->DisableClose(false);
          self->accept();
        },
        Qt::QueuedConnection);
  });
  // The modal loop runs until the queued result accepts the dialog. By then the worker has posted
  // its last call, so joining it does not wait long.
  const int result = CTavDialog::exec();
  if (worker_.joinable()) worker_.join();
  if (result == QDialog::Accepted && catalog_) {
    // Problems found while reading the disks are shown one message at a time, and only on success.
    for (const std::string& problem : catalog_->problems()) ui::TavMsgBox(QString::fromStdString(problem), 1);
  }
  return result;
}

std::unique_ptr<DiskCatalog> CParseDiskDlg::take_catalog() { return std::move(catalog_); }

}  // namespace tav::app
