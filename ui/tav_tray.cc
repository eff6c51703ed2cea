// The tray icon.
#include "ui/tav_tray.h"

#include <QSystemTrayIcon>

namespace tav::ui {

// icon_ is a child of this object and is deleted with it. Each tick advances one frame and wraps:
// with 3 frames, 0, 1, 2, 0.
CTavTray::CTavTray(QObject* parent) : QObject(parent), icon_(new QSystemTrayIcon(this)) {
  timer_.setInterval(kAnimationMs);
  connect(&timer_, &QTimer::timeout, this, [this] {
    if (frames_.size() < 2) return;
    frame_ = (frame_ + 1) % int(frames_.size());
    icon_->setIcon(frames_[frame_]);
  });
  connect(icon_, &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason reason) {
    // Only a single click (Trigger) and a double-click emit clicked; other activation reasons are
    // ignored.
    if (reason == QSystemTrayIcon::Trigger || reason == QSystemTrayIcon::DoubleClick) emit clicked();
  });
}

CTavTray::~CTavTray() {
  timer_.stop();
  icon_->hide();
}

bool CTavTray::available() { return QSystemTrayIcon::isSystemTrayAvailable(); }

bool CTavTray::Create(bool show, const QIcon& icon, const QString& tip) {
  icon_->setIcon(icon);
  SetTip(tip);
  if (show) ShowIcon();
  return true;
}

void CTavTray::ShowIcon() {
  // Recorded even with no tray host, so IsShow can be true while nothing is on screen.
  shown_ = true;
  if (available()) icon_->show();
}

void CTavTray::HideIcon() {
  shown_ = false;
  icon_->hide();
}

void CTavTray::SetIcon(const QIcon& icon) {
  timer_.stop();
  frames_.clear();
  icon_->setIcon(icon);
}

void CTavTray::SetIcon(const QList<QIcon>& icons) {
  // An empty list changes nothing; one icon goes through the single-icon overload, which also
  // stops any animation.
  if (icons.size() < 2) {
    if (!icons.isEmpty()) SetIcon(icons.front());
    return;
  }
  frames_ = icons;
  frame_ = 0;
  icon_->setIcon(frames_.front());
  timer_.start();
}

// While animating, the next tick replaces this icon with a frame.
void CTavTray::ModifyIcon(const QIcon& icon) { icon_->setIcon(icon); }

void CTavTray::SetTip(const QString& tip) {
  tip_ = tip.left(kMaxTipChars);
  icon_->setToolTip(tip_);
}

}  // namespace tav::ui
