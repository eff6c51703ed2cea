// What the rescue program's flows need of a face: message boxes and questions, a report line, a
// choice from a list, a line of text, the storage loaded with the face's reports, an engine
// operation run with the face drawing its progress, and an ITavNotify for the services' long
// operations. The terminal face (the command line's) and the Qt face implement it; tests script
// one. Rescue program (TavRescue).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/status.h"

class ITavNotify;
struct STORAGE_DATA;

namespace tav::rescue {

struct EngineResult {
  bool started = false;
  bool cancelled = false;
  std::optional<int64_t> result;  // the work-done result: >= 0 success (a backup's first volume)
  std::string report;             // the engine's report of a failure not shown yet, or empty
  double seconds = 0;             // from the start to the end of the run
};

class RescueFace {
 public:
  virtual ~RescueFace() = default;
  // A message box (icon and button codes of core/ui_sink.h); the answer code. A face that
  // nobody can answer takes the safe answer.
  virtual uint32_t ask(uint32_t icon, uint32_t buttons, const std::string& text) = 0;
  // A line of the flow's report (what it found, what it does).
  virtual void note(const std::string& text) = 0;
  // One of `rows` by index, or -1 for cancel; `preselected` is the default.
  virtual int choose(const std::string& title, const std::vector<std::string>& rows, int preselected) = 0;
  // A line of text, `preset` when nothing is typed; nullopt for cancel.
  virtual std::optional<std::string> ask_text(const std::string& prompt, const std::string& preset) = 0;
  // Loads the snapshots of `base_name` in `directory` into the process's storage.
  virtual Status load_storage(const std::string& directory, const std::string& base_name, STORAGE_DATA** storage) = 0;
  // Runs the engine operation that `start` starts on the progress channel's worker.
  virtual EngineResult run_engine(const std::function<int()>& start) = 0;
  // The notify object of the services' long operations (install, move), drawn by the face.
  virtual ITavNotify* notify() = 0;
};

}  // namespace tav::rescue
