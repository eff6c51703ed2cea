// The main program's process-wide state (CTavWinApp): the product's name and version, the
// connection to the scheduling and job service (made in the background, so the window opens at
// once), the task events it forwards, and the disk list the wizards use, refreshed before each
// disk wizard. One per process, made by main() after the QApplication. The main program
// (TavWin).
#pragma once

#include <QObject>
#include <QString>
#include <memory>
#include <string>
#include <vector>

#include "services/service_connection.h"

namespace tav::app {

class DiskCatalog;

class CTavWinApp : public QObject {
  Q_OBJECT
 public:
  struct Options {
    std::vector<std::string> disks;  // only these disks; empty: the machine's
    std::string bus_address;         // the service's bus; empty: $TAV_SERVICE_BUS, else the system bus
    bool connect_service = true;     // false: no connection is tried (tests of pages without it)
    int service_retries = 20;        // tries after the first failed one, 6 s apart
    int rescue = -1;                 // 0 or 1: whether this is the rescue system; -1: ask TavIsWinpe
  };
  enum class ServiceState { kConnecting, kConnected, kUnreachable };

  explicit CTavWinApp(Options options, QObject* parent = nullptr);
  ~CTavWinApp() override;

  static CTavWinApp* instance();

  QString product_name() const;
  QString version() const;
  bool is_rescue() const { return rescue_; }
  const Options& options() const { return options_; }

  // The service connection (TavInitialize on a thread of its own).
  void connect_service();
  ServiceState service_state() const { return state_; }

  // Reads the disks again behind the disk-analysis dialog; null when it was closed early.
  DiskCatalog* refresh_disks(QWidget* parent);
  DiskCatalog* disks() const { return disks_.get(); }

 signals:
  void service_state_changed(tav::app::CTavWinApp::ServiceState state);
  // A task started (ended false) or ended (the task list was reloaded first).
  void task_event(int task_id, bool ended);

 private:
  class TaskForwarder;

  Options options_;
  bool rescue_ = false;
  ServiceState state_ = ServiceState::kConnecting;
  std::unique_ptr<TaskForwarder> forwarder_;
  std::unique_ptr<services::BackgroundInitialize> init_;
  std::unique_ptr<DiskCatalog> disks_;
};

}  // namespace tav::app
