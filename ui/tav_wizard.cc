// The wizard.
#include "ui/tav_wizard.h"

#include <QApplication>
#include <QCloseEvent>
#include <QEventLoop>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QStackedWidget>
#include <QVBoxLayout>

#include "ui/skin.h"
#include "ui/ui_texts.h"

namespace tav::ui {

namespace {

// Period at which recheck_ asks the active page's OnEnableNext again while the wizard runs.
constexpr int kRecheckMs = 100;
constexpr int kPictureSide = 48;

QString next_text() { return QStringLiteral("%1 >").arg(ui_qtext(UiText::kNext)); }

}  // namespace

CTavWizard::CTavWizard(QWidget* parent, unsigned wizardType, const QString& caption, const char* picture, void* data)
    : QDialog(parent), type_(wizardType), data_(data), caption_(caption) {
  // The caption goes in as a printf argument rather than as part of the format, so a "%" in it is
  // printed as is.
  title_ = qformat(ui_text(UiText::kWiz), caption.toUtf8().constData());
  setWindowTitle(title_);
  setWindowIcon(skin::app_icon());
  setObjectName("wizard");

  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(0, 0, 0, 0);
  outer->setSpacing(0);

  header_ = new QWidget(this);
  header_->setObjectName("wizardHeader");
  header_->setAttribute(Qt::WA_StyledBackground);
  auto* header_row = new QHBoxLayout(header_);
  header_row->setContentsMargins(16, 10, 12, 10);
  auto* texts = new QVBoxLayout;
  texts->setSpacing(4);
  header_title_ = new QLabel(header_);
  header_title_->setObjectName("headerTitle");
  header_title_->setFont(GetTitleFont());
  header_subtitle_ = new QLabel(header_);
  header_subtitle_->setObjectName("headerSubtitle");
  header_subtitle_->setWordWrap(true);
  header_subtitle_->setIndent(16);
  texts->addWidget(header_title_);
  texts->addWidget(header_subtitle_);
  texts->addStretch(1);
  header_row->addLayout(texts, 1);
  header_picture_ = new QLabel(header_);
  header_picture_->setFixedSize(kPictureSide, kPictureSide);
  header_picture_->setPixmap(skin::picture(picture, QSize(kPictureSide, kPictureSide)));
  header_row->addWidget(header_picture_, 0, Qt::AlignTop);
  outer->addWidget(header_);

  stack_ = new QStackedWidget(this);
  stack_->setObjectName("pages");
  outer->addWidget(stack_, 1);

  auto* band = new QWidget(this);
  band->setObjectName("buttonBand");
  band->setAttribute(Qt::WA_StyledBackground);
  auto* buttons = new QHBoxLayout(band);
  buttons->setContentsMargins(12, 8, 12, 8);
  buttons->addStretch(1);
  back_ = new QPushButton(QStringLiteral("< %1").arg(ui_qtext(UiText::kBack)), band);
  back_->setObjectName("back");
  next_ = new QPushButton(next_text(), band);
  next_->setObjectName("next");
  finish_ = new QPushButton(ui_qtext(UiText::kFinish), band);
  finish_->setObjectName("finish");
  cancel_ = new QPushButton(ui_qtext(UiText::kCancel), band);
  cancel_->setObjectName("cancel");
  // With auto-default off, focusing a button does not make it the default for Enter.
  for (QPushButton* b : {back_, next_, finish_, cancel_}) {
    b->setAutoDefault(false);
    buttons->addWidget(b);
  }
  buttons->insertSpacing(3, 8);  // Cancel stands a little apart
  outer->addWidget(band);

  connect(back_, &QPushButton::clicked, this, &CTavWizard::press_back);
  connect(next_, &QPushButton::clicked, this, &CTavWizard::press_next);
  connect(finish_, &QPushButton::clicked, this, &CTavWizard::press_finish);
  connect(cancel_, &QPushButton::clicked, this, &CTavWizard::press_cancel);
  recheck_.setInterval(kRecheckMs);
  connect(&recheck_, &QTimer::timeout, this, &CTavWizard::update_buttons);
}

// Example: a 9 pt font becomes 10.35 pt.
QFont CTavWizard::GetTitleFont() const {
  QFont f = font();
  f.setWeight(QFont::DemiBold);
  f.setPointSizeF(f.pointSizeF() * 1.15);
  return f;
}

// Pages show in the order added. stack_->addWidget reparents the page, so Qt deletes it with the
// wizard.
void CTavWizard::AddPage(CTavPage* page) {
  page->wizard_ = this;
  pages_.push_back(page);
  stack_->addWidget(page);
}

// An empty header title hides the whole header band; an empty subtitle hides only its label.
void CTavWizard::MovePage(CTavPage* page) {
  const bool has_header = !page->header_title().isEmpty();
  header_title_->setText(page->header_title());
  header_subtitle_->setText(page->header_subtitle());
  header_subtitle_->setVisible(!page->header_subtitle().isEmpty());
  header_->setVisible(has_header);
  stack_->setCurrentWidget(page);
}

void CTavWizard::DisableClose(bool disable) { close_disabled_ = disable; }

// finish_enabled_ is reset from kWizFinish, which overrides an earlier EnableFinish.
void CTavWizard::SetWizardButtons(int flags) {
  flags_ = flags;
  finish_enabled_ = (flags & kWizFinish) != 0;
  update_buttons();
}

void CTavWizard::SetNextText(const QString& text) { next_->setText(text.isEmpty() ? next_text() : text); }
void CTavWizard::SetFinishText(const QString& text) { finish_->setText(text.isEmpty() ? ui_qtext(UiText::kFinish) : text); }

// The stored value matters because update_buttons reapplies finish_enabled_ on each call.
void CTavWizard::EnableFinish(bool enable) {
  finish_enabled_ = enable;
  finish_->setEnabled(enable);
}

void CTavWizard::EnableCancel(bool enable) { cancel_->setEnabled(enable); }

// Finish replaces Next when either finish flag is set; with only kWizDisabledFinish, Finish shows
// disabled. Back needs kWizBack and a page before this one. OnEnableNext runs on every call: at
// each recheck tick, after input, and on each press.
void CTavWizard::update_buttons() {
  CTavPage* page = active_page();
  const bool finish_shown = (flags_ & (kWizFinish | kWizDisabledFinish)) != 0;
  back_->setEnabled((flags_ & kWizBack) != 0 && active_ > 0);
  next_->setVisible(!finish_shown);
  finish_->setVisible(finish_shown);
  next_->setEnabled((flags_ & kWizNext) != 0 && page != nullptr && page->OnEnableNext());
  finish_->setEnabled(finish_enabled_);
}

// An index out of range is ignored, so Next on the last page leaves it active. The page's flags
// and the default Next text are applied first; buttons are updated again after OnSetActive so
// changes it makes through SetWizardButtons, SetNextText or OnEnableNext take effect.
void CTavWizard::activate(int index) {
  if (index < 0 || index >= page_count()) return;
  active_ = index;
  CTavPage* page = pages_[size_t(index)];
  MovePage(page);
  SetNextText(QString());
  flags_ = page->wizardButtons;
  finish_enabled_ = (flags_ & kWizFinish) != 0;
  update_buttons();
  page->OnSetActive();
  update_buttons();
}

// Activates the first page only when none is active, so calling it again keeps the current page.
void CTavWizard::start() {
  if (active_ < 0 && !pages_.empty()) activate(0);
  recheck_.start();
}

void CTavWizard::press_next() {
  update_buttons();  // as pressed now: the page is asked again
  CTavPage* page = active_page();
  // A hidden or disabled Next refuses the press, so calling press_next directly cannot bypass the
  // page's rules. A non-zero OnWizardNext keeps the page.
  if (page == nullptr || !next_->isVisible() || !next_->isEnabled()) return;
  if (!page->OnKillActive()) return;
  if (page->OnWizardNext() != 0) return;
  activate(active_ + 1);
}

void CTavWizard::press_back() {
  update_buttons();
  CTavPage* page = active_page();
  if (page == nullptr || active_ == 0 || !back_->isEnabled()) return;
  if (page->OnWizardBack() != 0) return;
  activate(active_ - 1);
}

void CTavWizard::press_finish() {
  CTavPage* page = active_page();
  if (page == nullptr || !finish_->isVisible() || !finish_->isEnabled()) return;
  if (!page->OnWizardFinish()) return;
  // ending_ is set before done() so reject and closeEvent let the close through instead of asking
  // the page again.
  ending_ = true;
  done(kFinished);
}

void CTavWizard::press_cancel() {
  if (!cancel_->isEnabled()) return;
  query_cancel();
}

void CTavWizard::query_cancel() {
  CTavPage* page = active_page();
  // With no active page, cancelling needs no agreement.
  if (page != nullptr && !page->OnQueryCancel()) return;
  ending_ = true;
  done(kCancelled);
}

// Runs its own event loop instead of QDialog's, so that the wizard can be hidden (to the tray)
// without ending the run: QDialog::exec() ends when its dialog is hidden.
int CTavWizard::exec() {
  start();
  // An application-wide filter sees input sent to the wizard's child widgets, whose events never
  // reach the wizard itself.
  qApp->installEventFilter(this);
  setWindowModality(Qt::ApplicationModal);
  QEventLoop loop;
  // The loop ends on finished, which done() emits; hiding the window does not emit it.
  const QMetaObject::Connection ended = connect(this, &QDialog::finished, &loop, &QEventLoop::quit);
  show();
  loop.exec(QEventLoop::DialogExec);
  disconnect(ended);
  qApp->removeEventFilter(this);
  recheck_.stop();
  return result();
}

// Escape and the title bar's close button.
void CTavWizard::reject() {
  if (ending_) {
    QDialog::reject();
    return;
  }
  // Only Escape and the close button are blocked here; press_cancel calls query_cancel directly.
  if (close_disabled_) return;
  query_cancel();
}

void CTavWizard::closeEvent(QCloseEvent* event) {
  if (!ending_ && close_disabled_) {
    event->ignore();
    return;
  }
  QDialog::closeEvent(event);
}

bool CTavWizard::eventFilter(QObject* watched, QEvent* event) {
  const QEvent::Type t = event->type();
  if (t == QEvent::KeyRelease || t == QEvent::MouseButtonRelease) {
    // Deferred with a zero timeout so the widget handles the release first and OnEnableNext sees
    // the resulting state. The filter never consumes the event.
    QTimer::singleShot(0, this, &CTavWizard::update_buttons);
  }
  return QDialog::eventFilter(watched, event);
}

}  // namespace tav::ui
