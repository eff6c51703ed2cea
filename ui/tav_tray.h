// The tray icon: shown while a wizard is hidden during a long operation, with a tip that follows
// the progress; a click brings the wizard back. A desktop without a tray (no tray host) is not
// an error: the icon is then simply not shown, and callers fall back to minimising (see
// available()). TavUI.
#pragma once

#include <QIcon>
#include <QList>
#include <QObject>
#include <QTimer>

class QSystemTrayIcon;

namespace tav::ui {

class CTavTray : public QObject {
  Q_OBJECT
 public:
  static constexpr int kMaxTipChars = 128;
  static constexpr int kAnimationMs = 500;

  explicit CTavTray(QObject* parent = nullptr);
  ~CTavTray() override;

  // Sets the icon and the tip, and shows the icon when `show` is set. Always true: with no tray
  // host the icon stays hidden.
  bool Create(bool show, const QIcon& icon, const QString& tip);
  void ShowIcon();
  void HideIcon();
  // Whether the icon is meant to be shown (ShowIcon without a HideIcon since).
  bool IsShow() const { return shown_; }
  // Whether the desktop has a tray to show it in.
  static bool available();

  // One icon: stops any animation.
  void SetIcon(const QIcon& icon);
  // Two or more icons shown in turn every 500 ms; fewer than two is one icon.
  void SetIcon(const QList<QIcon>& icons);
  // Changes the icon only (the animation, if any, goes on with its own).
  void ModifyIcon(const QIcon& icon);
  // At most 128 characters are kept.
  void SetTip(const QString& tip);
  QString tip() const { return tip_; }
  bool animating() const { return timer_.isActive(); }

 signals:
  // The icon was clicked or double-clicked.
  void clicked();

 private:
  QSystemTrayIcon* icon_;
  bool shown_ = false;
  QString tip_;
  QList<QIcon> frames_;
  int frame_ = 0;
  QTimer timer_;
};

}  // namespace tav::ui
