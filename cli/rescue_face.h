// The terminal face of the rescue program's flows (tavrescue, `tav onekey`, `tav rescue`):
// questions and progress as the other commands show them, choices as numbered lines read from
// the terminal (the rescue system's console), and an ITavNotify that prints the items and the
// progress of the services' long operations, cancelled by Ctrl-C.
#pragma once

#include <atomic>
#include <memory>
#include <ostream>
#include <string>

#include "cli/cli_options.h"
#include "cli/image_session.h"
#include "rescue/rescue_face.h"
#include "services/tav_notify.h"

namespace tav::cli {

class TerminalRescueFace : public rescue::RescueFace {
 public:
  // `caption` names the program in the questions ("tav onekey", "tavrescue").
  TerminalRescueFace(const GlobalOptions& options, const std::string& caption, std::ostream& out, std::ostream& err);
  ~TerminalRescueFace() override;

  uint32_t ask(uint32_t icon, uint32_t buttons, const std::string& text) override;
  void note(const std::string& text) override;
  int choose(const std::string& title, const std::vector<std::string>& rows, int preselected) override;
  std::optional<std::string> ask_text(const std::string& prompt, const std::string& preset) override;
  Status load_storage(const std::string& directory, const std::string& base_name, STORAGE_DATA** storage) override;
  rescue::EngineResult run_engine(const std::function<int()>& start) override;
  ITavNotify* notify() override;

 private:
  class Notify;
  // A line typed on the terminal; nullopt without a terminal or at the end of the input.
  std::optional<std::string> read_line(const std::string& prompt);

  GlobalOptions options_;
  std::string caption_;
  std::ostream& out_;
  std::ostream& err_;
  ImageSession session_;
  std::unique_ptr<Notify> notify_;
};

}  // namespace tav::cli
