// The rescue flows' terminal face.
#include "cli/rescue_face.h"

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>

#include "cli/cancel_signals.h"
#include "cli/engine_run.h"
#include "cli/terminal_sink.h"
#include "core/ui_sink.h"

namespace tav::cli {

// Items and progress of the long operations on standard error, message boxes through the
// session's terminal sink, Ctrl-C as the cancel answer.
class TerminalRescueFace::Notify : public ITavNotify {
 public:
  // guard_ is declared after cancel_, so cancel_ already exists when guard_ takes its address.
  // Ctrl-C sets the flag that IsCanceled reads.
  explicit Notify(TerminalRescueFace* face) : face_(face), guard_(&cancel_, face->session_.sink()) {}
  int IsCanceled() override { return cancel_.load() != 0 ? 1 : 0; }
  int OnCode(int) override { return 0; }
  // A line is printed only when the tens digit changes. Since -1 / 10 is 0 in C++, nothing appears
  // below 10 %. For example, 3, 9, 12, 57 and 100 print 12%, 57% and 100%.
  int SetProgress(int percent) override {
    // Tens of percent, so a log stays short.
    if (percent / 10 != last_percent_ / 10 || (percent == 100 && last_percent_ != 100)) {
      face_->err_ << percent << "%\n" << std::flush;
      last_percent_ = percent;
    }
    return 0;
  }
  // A type below 256 is a message box whose value selects the buttons (0 means OK only), always
  // shown with the error icon, and it returns the chosen answer. Item lines appear only with
  // --verbose, and every other type is printed after the caption.
  int ShowMessage(unsigned type, const char* text) override {
    if (type < 256) return int(face_->ask(kIconError, type == 0 ? kButtonsOk : type, text));
    if (type == services::kNotifyItem) {
      if (face_->options_.verbosity == Verbosity::kVerbose) face_->err_ << "  " << text << '\n';
      return 0;
    }
    face_->err_ << face_->caption_ << ": " << text << '\n';
    return 0;
  }

 private:
  TerminalRescueFace* face_;
  // cancel_ must stay declared before guard_, which keeps its address.
  std::atomic<uint32_t> cancel_{0};
  CancelOnSignals guard_;
  // Starting at -1 means the first line needs at least 10 %.
  int last_percent_ = -1;
};

namespace {

ImageSessionOptions session_options(const GlobalOptions& options) {
  ImageSessionOptions o;
  o.answer_mode = options.answer_mode;
  o.verbosity = options.verbosity;
  o.output_fd = progress_output_fd(options);
  return o;
}

}  // namespace

TerminalRescueFace::TerminalRescueFace(const GlobalOptions& options, const std::string& caption, std::ostream& out,
                                       std::ostream& err)
    : options_(options), caption_(caption), out_(out), err_(err), session_(session_options(options)) {}

TerminalRescueFace::~TerminalRescueFace() = default;

// Message boxes go through the session's sink with the command's caption.
uint32_t TerminalRescueFace::ask(uint32_t icon, uint32_t buttons, const std::string& text) {
  return session_.sink()->ask(icon, buttons, caption_, text);
}

// --quiet drops the notes. The flush keeps each note in order with the lines written to standard
// error.
void TerminalRescueFace::note(const std::string& text) {
  if (options_.verbosity != Verbosity::kQuiet) out_ << text << '\n' << std::flush;
}

// Nothing is read unless the answer mode is ask and the sink can ask. Input is read one byte at a
// time straight from descriptor 0, so nothing past the newline is taken. End of input or a read
// error before a newline gives nullopt and drops the partial line.
std::optional<std::string> TerminalRescueFace::read_line(const std::string& prompt) {
  if (options_.answer_mode != AnswerMode::kAsk || !session_.sink()->can_ask()) return std::nullopt;
  err_ << prompt << std::flush;
  std::string line;
  for (char c; ::read(STDIN_FILENO, &c, 1) == 1;) {
    if (c == '\n') return line;
    line += c;
  }
  return std::nullopt;
}

// The result is a 0-based row index, or -1 for cancel. --no cancels, and --yes takes the
// preselected row without printing anything. An empty line keeps the preselection, a number is
// shifted to 0-based ("2" gives 1), "q" cancels, and after five unusable answers the result is -1.
int TerminalRescueFace::choose(const std::string& title, const std::vector<std::string>& rows, int preselected) {
  if (options_.answer_mode == AnswerMode::kNo) return -1;
  if (options_.answer_mode == AnswerMode::kYes) return preselected;
  err_ << title << '\n';
  for (size_t i = 0; i < rows.size(); ++i) {
    err_ << (int(i) == preselected ? " *" : "  ") << (i + 1) << ") " << rows[i] << '\n';
  }
  for (int tries = 0; tries < 5; ++tries) {
    const std::optional<std::string> line =
        read_line("choose 1-" + std::to_string(rows.size()) + " (Enter: " + std::to_string(preselected + 1) + ", q: cancel): ");
    if (!line || *line == "q" || *line == "Q") return -1;
    if (line->empty()) return preselected;
    uint32_t n = 0;
    if (parse_index(*line, uint32_t(rows.size()), &n)) return int(n) - 1;
  }
  return -1;
}

// --yes returns the preset without asking, and an empty line also keeps the preset.
std::optional<std::string> TerminalRescueFace::ask_text(const std::string& prompt, const std::string& preset) {
  if (options_.answer_mode == AnswerMode::kNo) return std::nullopt;
  if (options_.answer_mode == AnswerMode::kYes) return preset;
  const std::optional<std::string> line = read_line(prompt + " [" + preset + "]: ");
  if (!line) return std::nullopt;
  return line->empty() ? preset : *line;
}

// *storage is set from the session even when the load fails, so the caller has to check the status
// first.
Status TerminalRescueFace::load_storage(const std::string& directory, const std::string& base_name,
                                        STORAGE_DATA** storage) {
  Status st = session_.load(directory, base_name);
  *storage = session_.storage();
  return st;
}

rescue::EngineResult TerminalRescueFace::run_engine(const std::function<int()>& start) {
  const EngineRunOutcome outcome = run_engine_operation(&session_, start);
  rescue::EngineResult result;
  result.started = outcome.started;
  result.cancelled = outcome.cancelled;
  result.result = outcome.result;
  result.report = outcome.unshown_report;
  // The elapsed duration is turned into seconds as a double.
  result.seconds = std::chrono::duration<double>(outcome.elapsed).count();
  return result;
}

// The notify object is created on the first call, and the Ctrl-C guard only from then on. It is
// owned by the face, so its pointer stays valid for the face's lifetime.
ITavNotify* TerminalRescueFace::notify() {
  if (!notify_) notify_ = std::make_unique<Notify>(this);
  return notify_.get();
}

}  // namespace tav::cli
