// A job's hold on the engine, the disk library and the image library: their reports and
// questions go to the job's record while the job's thread runs, the storage it loads is unloaded
// after, and a run's outcome is read from the record and the reports.
#pragma once

#include <functional>
#include <string>

#include "daemons/tavserv/job.h"

namespace tav::serv {

// On the job's thread, for the length of one job (one at a time in the service: the engine and
// the libraries have one channel each per process).
class EngineBinding {
 public:
  explicit EngineBinding(Job* job);
  ~EngineBinding();
  EngineBinding(const EngineBinding&) = delete;
  EngineBinding& operator=(const EngineBinding&) = delete;

  // Loads the storage of `base` in `dir` into the process's storage, with the rights of the
  // job's owner (its files are opened as that user would open them); false when it does not load.
  bool load_storage(const std::string& dir, const std::string& base);

  // Runs `start` (an engine entry point that runs on the calling thread) and fills *finished:
  // the result the run ended its operation with, whether it was cancelled, and the latest report
  // of the engine or the disk library when it failed.
  void run(const std::function<int()>& start, JobEvent* finished);

 private:
  Job* job_;
  bool loaded_ = false;
};

// Gives `path` to the caller's user and group (nothing for root or when the service is not root).
void give_to_caller(const Caller& caller, const std::string& path);

}  // namespace tav::serv
