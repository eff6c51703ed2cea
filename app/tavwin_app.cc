// The main program's process-wide state.
#include "app/tavwin_app.h"

#include <QApplication>
#include <QMetaObject>
#include <QPointer>

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "app/app_texts.h"
#include "app/disk_catalog.h"
#include "app/parse_disk_dialog.h"
#include "core/trace.h"
#include "services/update_check.h"

namespace tav::app {

namespace {

// Set by the constructor and cleared by the destructor, so instance() is null before the app
// object exists and after it is gone.
CTavWinApp* g_app = nullptr;

// The retries' waits, cut short when the program ends.
struct RetryWait {
  std::mutex mu;
  std::condition_variable cv;
  bool stop = false;
};
RetryWait g_wait;

}  // namespace

// Turns the service's task events (on the connection's event thread) into the app's signal.
class CTavWinApp::TaskForwarder : public services::ServiceEventTarget {
 public:
  explicit TaskForwarder(CTavWinApp* app) : app_(app) {}
  // Runs on the connection's event thread. The call is queued to app_'s own thread with app_ as
  // its context, so the signal is emitted there. Any non-zero `ended` becomes true.
  void task_event(uint32_t task_id, uint32_t ended) override {
    QMetaObject::invokeMethod(app_, [app = app_, task_id, ended] { emit app->task_event(int(task_id), ended != 0); },
                              Qt::QueuedConnection);
  }

 private:
  CTavWinApp* app_;
};

CTavWinApp::CTavWinApp(Options options, QObject* parent) : QObject(parent), options_(std::move(options)) {
  g_app = this;
  // A `rescue` of 0 or 1 decides by itself. Any negative value asks TavIsWinpe, and only a result
  // of 1 counts as the rescue system.
  rescue_ = options_.rescue >= 0 ? options_.rescue == 1 : TavIsWinpe() == 1;
  forwarder_ = std::make_unique<TaskForwarder>(this);
}

CTavWinApp::~CTavWinApp() {
  {
    std::lock_guard lock(g_wait.mu);
    g_wait.stop = true;
  }
  g_wait.cv.notify_all();
  init_.reset();  // joins the start-up thread (its waits are cut short)
  // The forwarder is unregistered before the connection is uninitialized. forwarder_ itself is
  // destroyed only after this body.
  TavSetTaskNotifyWnd(nullptr);
  TavUninitialize();
  services::set_service_start_rule({});
  g_app = nullptr;
}

CTavWinApp* CTavWinApp::instance() { return g_app; }

QString CTavWinApp::product_name() const { return app_qtext(AppText::kProductName); }
QString CTavWinApp::version() const { return QString::fromUtf8(services::kOwnVersion); }

void CTavWinApp::connect_service() {
  // init_ is released only in the destructor, so a connection is started at most once per app
  // object.
  if (init_) return;
  // When no connection is wanted, or in the rescue system, the state is set and announced at once,
  // before this call returns.
  if (!options_.connect_service || rescue_) {
    state_ = ServiceState::kUnreachable;
    emit service_state_changed(state_);
    return;
  }
  {
    std::lock_guard lock(g_wait.mu);
    // g_wait outlives any one app object, and an earlier destructor may have left `stop` set.
    g_wait.stop = false;
  }
  services::ServiceStartRule rule;
  rule.bus_address = options_.bus_address;
  rule.retries = options_.service_retries;
  // The retry number is not used. With the default 20 retries, the waits add up to at most 120 s.
  rule.wait_before_retry = [](int) {
    std::unique_lock lock(g_wait.mu);
    g_wait.cv.wait_for(lock, std::chrono::seconds(6), [] { return g_wait.stop; });
  };
  services::set_service_start_rule(rule);
  state_ = ServiceState::kConnecting;
  // The result comes back on the start-up thread and is posted to qApp's thread. There the
  // QPointer is null if the app object was destroyed meanwhile, and nothing happens.
  QPointer<CTavWinApp> self(this);
  init_ = std::make_unique<services::BackgroundInitialize>(1, [self](int result) {
    QMetaObject::invokeMethod(
        qApp,
        [self, result] {
          if (!self) return;
          if (result == 1) {
            // The forwarder is registered only after a successful initialize, so task events reach
            // the app only in the connected state.
            TavSetTaskNotifyWnd(self->forwarder_.get());
            self->state_ = ServiceState::kConnected;
          } else {
            TAV_TRACE(1, 0, "TavInitialize failed!");
            self->state_ = ServiceState::kUnreachable;
          }
          emit self->service_state_changed(self->state_);
        },
        Qt::QueuedConnection);
  });
}

DiskCatalog* CTavWinApp::refresh_disks(QWidget* parent) {
  // The old catalog is dropped before the dialog runs, so disks() is null during the dialog and
  // stays null when it is cancelled.
  disks_.reset();
  CParseDiskDlg dlg(options_.disks, parent);
  if (dlg.exec() != QDialog::Accepted) return nullptr;
  disks_ = dlg.take_catalog();
  return disks_.get();
}

}  // namespace tav::app
