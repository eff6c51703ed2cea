// A gate for tests of threads: a thread waits at it until the test opens it, and the test can
// wait until a thread has arrived.
#pragma once

#include <condition_variable>
#include <mutex>

namespace tav::test {

class Gate {
 public:
  // Blocks until a thread waits at the gate (or has passed it).
  void wait_until_reached() {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait(lock, [this] { return reached_; });
  }
  // Lets every thread at the gate, and every later one, go on.
  void open() {
    std::lock_guard<std::mutex> lock(mu_);
    open_ = true;
    cv_.notify_all();
  }
  // Waits at the gate until it is open.
  void arrive() {
    std::unique_lock<std::mutex> lock(mu_);
    reached_ = true;
    cv_.notify_all();
    cv_.wait(lock, [this] { return open_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool reached_ = false;
  bool open_ = false;
};

}  // namespace tav::test
