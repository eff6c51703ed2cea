// A service job followed on its own thread.
#include "ui/service_job.h"

#include <QMetaObject>

#include "core/trace.h"
#include "ui/tav_msgbox.h"

namespace tav::ui {

ServiceJob::ServiceJob(std::string bus_address, Starter starter, Describer describe, QObject* parent)
    : WizardOperation(parent),
      bus_address_(std::move(bus_address)),
      starter_(std::move(starter)),
      describe_(std::move(describe)) {
  // The registration lets OperationProgress travel in queued signals across threads.
  qRegisterMetaType<tav::ui::OperationProgress>();
}

ServiceJob::~ServiceJob() {
  {
    std::lock_guard lock(mu_);
    // leaving_ is set under the lock so a worker waiting for an answer wakes and takes the safe
    // answer. cancel_ stops follow_job, and only then is the thread joined.
    leaving_ = true;
  }
  cancel_ = 1;
  answered_.notify_all();
  if (thread_.joinable()) thread_.join();
}

bool ServiceJob::start() {
  // The thread is joined only on destruction, so start succeeds once per job, even after the job
  // ended.
  if (thread_.joinable()) return false;
  running_ = true;
  thread_ = std::thread([this] { run(); });
  return true;
}

void ServiceJob::request_cancel() { cancel_ = 1; }

void ServiceJob::answer(uint64_t ticket, uint32_t code) {
  {
    std::lock_guard lock(mu_);
    // Answers are keyed by ticket. notify_all wakes the waiter, whose predicate checks its own
    // ticket.
    answers_[ticket] = code;
  }
  answered_.notify_all();
}

uint32_t ServiceJob::wait_for_answer(uint64_t ticket, uint32_t buttons) {
  std::unique_lock lock(mu_);
  answered_.wait(lock, [&] { return leaving_ || answers_.count(ticket) != 0; });
  // On teardown the answer comes from safe_answer for the shown buttons, not from the user.
  if (leaving_) return safe_answer(buttons);
  const uint32_t code = answers_[ticket];
  answers_.erase(ticket);
  return code;
}

void ServiceJob::run() {
  // Signals are emitted from this thread; Qt queues them to the GUI thread's receivers.
  auto finish = [this](bool success, bool cancelled, const std::string& message) {
    running_ = false;
    const QString text = QString::fromStdString(message);
    // When set, describe_ may rewrite the final message from the success, the cancellation,
    // result_ and the text.
    emit finished(success, cancelled, describe_ ? describe_(success, cancelled, result_, text) : text);
  };
  services::ServiceError error;
  std::unique_ptr<services::ServiceClient> client = services::ServiceClient::connect(bus_address_, &error);
  if (!client) {
    TAV_TRACE(1, 0, "cannot reach the service: %s", error.message.c_str());
    finish(false, false, error.message);
    return;
  }
  uint32_t job = 0;
  // The starter asks the service for the job and fills in its id.
  error = starter_(*client, &job);
  if (!error.ok()) {
    TAV_TRACE(1, 0, "the service refused the job: %s %s", error.name.c_str(), error.message.c_str());
    finish(false, false, error.message);
    return;
  }
  job_id_ = job;
  services::ServiceSignal done;
  // follow_job blocks this thread until the job ends, the link fails or cancel_ is set. Each
  // question blocks here until the page answers.
  error = client->follow_job(
      job,
      [this](const services::ServiceSignal& s) {
        OperationProgress p;
        p.percent = s.percent;
        p.sub_percent = s.sub_percent;
        p.info_text = QString::fromStdString(s.info_text);
        p.status = QString::fromStdString(s.prompt);
        p.remain_seconds = s.remain_seconds;
        emit progress(p);
      },
      [this](const services::ServiceSignal& s) -> std::optional<uint32_t> {
        emit question(s.ticket, s.icon, s.buttons, QString::fromStdString(s.caption), QString::fromStdString(s.text));
        return wait_for_answer(s.ticket, s.buttons);
      },
      &cancel_, &done);
  if (!error.ok()) {
    finish(false, false, "lost the service: " + error.message);
    return;
  }
  result_ = done.result;
  // A result of 0 or more counts as success.
  finish(done.result >= 0, done.cancelled, done.message);
}

}  // namespace tav::ui
