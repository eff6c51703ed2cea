// The queue between job threads and the bus thread, and a job's face on the progress channel.
#include "daemons/tavserv/job.h"

#include <sys/eventfd.h>
#include <unistd.h>

namespace tav::serv {

JobEvents::JobEvents() { fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK); }

JobEvents::~JobEvents() {
  if (fd_ >= 0) ::close(fd_);
}

void JobEvents::push(JobEvent event) {
  {
    std::lock_guard lock(mu_);
    queue_.push_back(std::move(event));
  }
  const uint64_t one = 1;
  // A full counter still leaves the fd readable, so a failed write loses no wake-up.
  (void)!::write(fd_, &one, sizeof one);
}

std::deque<JobEvent> JobEvents::take_all() {
  uint64_t count = 0;
  (void)!::read(fd_, &count, sizeof count);
  std::lock_guard lock(mu_);
  std::deque<JobEvent> out;
  out.swap(queue_);
  return out;
}

bool JobSink::post(UiMessage message, THREAD_GUI_DATA* record, int64_t param) {
  if (cancel_requested_->load() && record != nullptr) record->cancel.store(1);
  if (message == UiMessage::kWorkDone) {
    work_done_.store(param);
    has_work_done_.store(true);
  }
  JobEvent e;
  e.kind = JobEvent::Kind::kChannel;
  e.job = job_;
  e.message = message;
  e.param = param;
  events_->push(std::move(e));
  return true;
}

void JobSink::show_plan(const std::string& text) {
  JobEvent e;
  e.kind = JobEvent::Kind::kPlan;
  e.job = job_;
  e.text = text;
  events_->push(std::move(e));
}

uint32_t JobSink::ask(uint32_t icon, uint32_t buttons, const std::string& caption, const std::string& text) {
  auto slot = std::make_shared<DirectAnswer>();
  JobEvent e;
  e.kind = JobEvent::Kind::kQuestion;
  e.job = job_;
  e.icon = icon;
  e.buttons = buttons;
  e.caption = caption;
  e.text = text;
  e.answer = slot;
  events_->push(std::move(e));
  // The bus thread always answers: the owner, the question's time limit, the owner leaving or
  // the service stopping.
  std::unique_lock lock(slot->mu);
  slot->cv.wait(lock, [&] { return slot->answer.has_value(); });
  return *slot->answer;
}

}  // namespace tav::serv
