// The current ITavNotify of the process and the reporting steps over it.
#include "services/tav_notify.h"

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <string>

#include "core/format_va.h"
#include "core/language.h"
#include "core/last_error.h"

namespace tav::services {

namespace {

// The one notify the process reports to; it is null while no claim holds it.
std::atomic<ITavNotify*> g_current{nullptr};

}  // namespace

NotifyClaim::NotifyClaim(ITavNotify* notify) {
  ITavNotify* expected = nullptr;
  // The swap succeeds only when no notify is current. A second claim leaves the first in place and
  // fails with EBUSY, and a null notify fails with EINVAL.
  held_ = notify != nullptr && g_current.compare_exchange_strong(expected, notify);
  if (!held_) set_last_error(notify == nullptr ? EINVAL : EBUSY);
}

NotifyClaim::~NotifyClaim() {
  // Only the claim that installed the notify clears it, so a refused claim going out of scope
  // never drops another operation's notify.
  if (held_) g_current.store(nullptr);
}

ITavNotify* current_notify() { return g_current.load(); }

int notify_report(unsigned type, const char* format, ...) {
  ITavNotify* n = current_notify();
  if (n == nullptr) return 0;
  // The last error is read before formatting, so the appended text is the error as it stood when
  // the report was made.
  const uint32_t last_error = get_last_error();
  va_list args;
  va_start(args, format);
  std::string text = format_va(format, args);
  va_end(args);
  if (type == kNotifyStatusWithLastError) {
    text += "\r\n" + TavFormatMessage(long(last_error));
    type = kNotifyStatusLine;
  }
  return n->ShowMessage(type, text.c_str());
}

int notify_copy_progress(uint64_t done, uint64_t total) {
  ITavNotify* n = current_notify();
  if (n == nullptr) return 0;
  if (done > total) done = total;
  // The 128-bit product keeps done * 100 from overflowing for totals near the 64-bit limit; for
  // example, 3 of 4 bytes gives 75.
  return n->SetProgress(total == 0 ? 0 : int((unsigned __int128)done * 100 / total));
}

bool notify_canceled() {
  ITavNotify* n = current_notify();
  return n != nullptr && n->IsCanceled() != 0;
}

}  // namespace tav::services
