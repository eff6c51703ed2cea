// The single instance of the main program.
#include "app/single_instance.h"

#include <QLocalServer>
#include <QLocalSocket>
#include <QWidget>

#include "core/program_dir.h"
#include "core/trace.h"

namespace tav::app {

namespace {

// Limit for each wait in activate_first, connecting and then the answer, so a silent first
// instance costs up to 4 seconds.
constexpr int kAnswerMs = 2000;

}  // namespace

SingleInstance::SingleInstance(QObject* parent) : QObject(parent) {}

SingleInstance::~SingleInstance() {
  if (server_ != nullptr) server_->close();
  // The mutex is unlocked only when acquire actually locked it.
  if (held_) mutex_.unlock();
}

QString SingleInstance::socket_path() { return QString::fromStdString(run_dir()) + "tavwin.sock"; }

// Only a held mutex returns false. When the mutex cannot be opened, or the socket cannot listen,
// it still returns true so the program runs, but later starts then cannot bring this one forward.
bool SingleInstance::acquire() {
  if (!mutex_.open(kInstanceMutexName)) {
    TAV_TRACE(1, 0, "Failed to create the only instance object");
    return true;
  }
  if (!mutex_.try_lock()) {
    TAV_TRACE(3, 0, "TavWin.exe already running");
    return false;
  }
  held_ = true;
  // Holding the mutex, no other instance listens: a socket file left by a crash goes.
  QLocalServer::removeServer(socket_path());
  server_ = new QLocalServer(this);
  // Restricts the socket to the current user, matching the per-user lock.
  server_->setSocketOptions(QLocalServer::UserAccessOption);
  if (!server_->listen(socket_path())) {
    TAV_TRACE(1, 0, "cannot listen on %s: %s", socket_path().toUtf8().constData(),
              server_->errorString().toUtf8().constData());
    return true;
  }
  connect(server_, &QLocalServer::newConnection, this, [this] {
    // Drains every pending connection; each peer deletes itself once it disconnects.
    while (QLocalSocket* peer = server_->nextPendingConnection()) {
      connect(peer, &QLocalSocket::disconnected, peer, &QObject::deleteLater);
      connect(peer, &QLocalSocket::readyRead, this, [this, peer] {
        // Each complete line is one request; "ok" is written back before the signal fires, which
        // is the reply activate_first waits for.
        while (peer->canReadLine()) {
          const QString message = QString::fromUtf8(peer->readLine()).trimmed();
          peer->write("ok\n");
          peer->flush();
          emit activation_requested(message);
        }
      });
    }
  });
  return true;
}

// False on either timeout; true only when the trimmed reply is exactly "ok".
bool SingleInstance::activate_first(const QString& message) {
  QLocalSocket socket;
  socket.connectToServer(socket_path());
  if (!socket.waitForConnected(kAnswerMs)) return false;
  socket.write((message + "\n").toUtf8());
  socket.flush();
  if (!socket.waitForReadyRead(kAnswerMs)) return false;
  return socket.readLine().trimmed() == "ok";
}

void bring_to_front(QWidget* window) {
  if (window == nullptr) return;
  if (window->isMinimized()) window->showNormal();
  window->show();
  window->raise();
  window->activateWindow();
}

}  // namespace tav::app
