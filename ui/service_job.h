// A job of the scheduling and job service (tavserv) as a wizard's operation: the job is started
// and followed on a thread of its own with its own bus connection, its progress and questions
// reach the GUI thread as the operation's signals, the GUI's answers and a cancel go back to the
// service. The programs run as the desktop user; every privileged step is such a job. TavUI.
//
// Leaving (destroying the object) while the job runs cancels it and waits for its end; the
// service also cancels a job whose owner left the bus.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include "services/service_client.h"
#include "ui/wizard_operation.h"

namespace tav::ui {

class ServiceJob : public WizardOperation {
  Q_OBJECT
 public:
  // Starts the job on `client`; fills *job. Runs on the job's thread.
  using Starter = std::function<services::ServiceError(services::ServiceClient& client, uint32_t* job)>;

  // What the report says at the end: from the outcome, the JobDone's result and the service's
  // message (or why the job could not run).
  using Describer = std::function<QString(bool success, bool cancelled, int64_t result, const QString& message)>;

  // `bus_address` empty: $TAV_SERVICE_BUS when set, else the system bus. Without a describer
  // the service's message is the report's last line.
  ServiceJob(std::string bus_address, Starter starter, Describer describe = nullptr, QObject* parent = nullptr);
  ~ServiceJob() override;

  bool start() override;
  bool running() const override { return running_; }
  void request_cancel() override;
  void answer(uint64_t ticket, uint32_t code) override;

  // The JobDone's result (a backup's first volume number) once finished successfully.
  int64_t result() const { return result_; }
  // The job's number at the service (0 before it started).
  uint32_t job_id() const { return job_id_; }

 private:
  void run();
  // Waits on the job's thread for the GUI's answer to `ticket` (the safe answer when leaving).
  uint32_t wait_for_answer(uint64_t ticket, uint32_t buttons);

  std::string bus_address_;
  Starter starter_;
  Describer describe_;
  std::thread thread_;
  std::atomic<bool> running_{false};
  std::atomic<uint32_t> cancel_{0};
  std::atomic<uint32_t> job_id_{0};
  int64_t result_ = -1;

  std::mutex mu_;
  std::condition_variable answered_;
  std::map<uint64_t, uint32_t> answers_;
  bool leaving_ = false;
};

}  // namespace tav::ui
