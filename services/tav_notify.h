// ITavNotify: the callback through which the long operations of the services (changing the
// backup location, verifying copied files, building the rescue system, the recorder queries)
// report progress and ask questions, and the claim that makes it the process's current one.
// Application services (TavPub2).
#pragma once

#include <cstdint>

// Implemented by the caller, who owns it; the services keep the pointer only while the call
// runs. The slots are in this order.
class ITavNotify {
 public:
  // Nonzero when the user asked to stop; polled between steps (after every 64 KiB block when
  // copying files).
  virtual int IsCanceled() = 0;
  // A free code to the caller; the services do not call it.
  virtual int OnCode(int code) = 0;
  // Overall progress 0-100.
  virtual int SetProgress(int percent) = 0;
  // Shows a text. Types below 256 are message boxes (the type is the set of box style flags and
  // the result the button pressed); 256 an error or status line, 258 a waiting text, 259 the
  // item being processed. The text is UTF-8.
  virtual int ShowMessage(unsigned type, const char* text) = 0;

 protected:
  ~ITavNotify() = default;
};

namespace tav::services {

// Message types of ShowMessage.
inline constexpr unsigned kNotifyStatusLine = 256;
inline constexpr unsigned kNotifyWaiting = 258;
inline constexpr unsigned kNotifyItem = 259;
// A report type that appends the text of the thread's last error and is sent as a status line.
inline constexpr unsigned kNotifyStatusWithLastError = 5;

// Makes `notify` the process's current one for the life of the claim. Only one long operation
// may hold it at a time: a second claim while one holds is refused (held() false, last error
// EBUSY) instead of sharing the object. Thread-safe.
class NotifyClaim {
 public:
  explicit NotifyClaim(ITavNotify* notify);
  ~NotifyClaim();
  NotifyClaim(const NotifyClaim&) = delete;
  NotifyClaim& operator=(const NotifyClaim&) = delete;
  bool held() const { return held_; }

 private:
  bool held_ = false;
};

// The current notify, or null.
ITavNotify* current_notify();

// The reporting step: formats the text and shows it on the current notify (nothing when there is
// none). Type kNotifyStatusWithLastError appends "\r\n" and the text of the thread's last error
// and is sent as kNotifyStatusLine. Returns ShowMessage's result, or 0.
int notify_report(unsigned type, const char* format, ...) __attribute__((format(printf, 2, 3)));

// Progress of a copy: `done` bytes of `total` (done clamped to total), sent as done * 100 / total
// (0 when total is 0). Returns SetProgress's result, or 0.
int notify_copy_progress(uint64_t done, uint64_t total);

// Whether the current notify asks to stop (false when there is none).
bool notify_canceled();

}  // namespace tav::services
