// One main program per user: the first start holds the named mutex "TAV_WIN_GUI_Mutex" (a
// lock file in the user's run directory) and listens on a socket beside it; a second start
// finds the mutex held, tells the first through the socket to come to the front, and ends. The
// kernel drops the lock of a program that died, so a crash never blocks the next start. The
// main program (TavWin).
#pragma once

#include <QObject>
#include <QString>

#include "core/named_mutex.h"

class QLocalServer;

namespace tav::app {

inline constexpr char kInstanceMutexName[] = "TAV_WIN_GUI_Mutex";

class SingleInstance : public QObject {
  Q_OBJECT
 public:
  explicit SingleInstance(QObject* parent = nullptr);
  ~SingleInstance() override;

  // True when this is the first instance (it then listens for later ones). False when another
  // one runs; also true, with a trace, when the mutex cannot be made (the program goes on).
  bool acquire();
  // From a later instance: asks the first to come to the front. True when it answered.
  static bool activate_first(const QString& message = QStringLiteral("activate"));

  static QString socket_path();

 signals:
  // A later instance asked this one to come to the front.
  void activation_requested(const QString& message);

 private:
  NamedMutex mutex_;
  QLocalServer* server_ = nullptr;
  bool held_ = false;
};

// Brings `window` to the front: restored when minimised, shown, raised and activated.
void bring_to_front(class QWidget* window);

}  // namespace tav::app
