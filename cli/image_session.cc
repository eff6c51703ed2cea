// The image library's progress record and report buffer for the command line, the face that
// shows its reports, and the loading of a storage for `tav list` and `tav export`.
#include "cli/image_session.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <set>

#include "image/image_catalogue.h"
#include "image/image_channel.h"
#include "format/image_name.h"
#include "core/engine_report.h"
#include "disk/part_record.h"
#include "engine/backup_texts.h"

namespace tav::cli {

namespace {

// What the image library keeps pointers to: it must live as long as the process.
struct ImageChannel {
  // The record, the message buffer and the error flag are the three objects whose addresses
  // libtavimg_set_thread_gui receives.
  THREAD_GUI_DATA record;
  char message_buffer[kMessageBufferBytes] = {};
  int32_t error_flag = 0;
};

// A function-local static, so the channel is set up once on first use and the library is given its
// addresses only then.
ImageChannel& image_channel() {
  static ImageChannel* channel = [] {
    auto* c = new ImageChannel;  // never freed: the library may report until the process ends
    libtavpub_init_thread_gui_data(&c->record);
    libtavimg_set_thread_gui(&c->record, c->message_buffer, &c->error_flag);
    return c;
  }();
  return *channel;
}

// v % 100 keeps the result at two digits, and %02u pads to two. For example, 5 gives "05".
std::string two_digits(unsigned v) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "%02u", v % 100);
  return buf;
}

}  // namespace

// Forwards everything to the terminal sink and counts the Abort/Retry/Ignore questions that were
// let go on: the reader then zero-fills the unit, so the data written is not what was stored.
class ImageSession::Face : public UiSink {
 public:
  explicit Face(TerminalSink* sink) : sink_(sink) {}
  bool post(UiMessage message, THREAD_GUI_DATA* record, int64_t param) override {
    return sink_->post(message, record, param);
  }
  void draw_progress(const ProgressView& view) override { sink_->draw_progress(view); }
  uint32_t ask(uint32_t icon, uint32_t buttons, const std::string& caption,
               const std::string& text) override {
    const uint32_t answer = sink_->ask(icon, buttons, caption, text);
    // Any answer to Abort/Retry/Ignore other than Retry or Abort is counted. The counter is
    // atomic, so ignored() can read it while questions are being answered.
    if (buttons == kButtonsAbortRetryIgnore && answer != kAnswerRetry && answer != kAnswerAbort) {
      ignored_.fetch_add(1);
    }
    return answer;
  }
  uint32_t ignored() const { return ignored_.load(); }

 private:
  TerminalSink* sink_;
  std::atomic<uint32_t> ignored_{0};
};

// Builds the terminal sink, then the Face that forwards to it, and makes that Face the window
// handle of the shared record. The shared error flag is cleared for this session. Without can_ask
// the sink gets no input descriptor.
ImageSession::ImageSession(const ImageSessionOptions& options) {
  TerminalSinkOptions sink_options;
  sink_options.output_fd = options.output_fd;
  sink_options.error_fd = STDERR_FILENO;
  sink_options.input_fd = options.can_ask ? TerminalSinkOptions::kInputAuto : -1;
  sink_options.answer_mode = options.answer_mode;
  sink_options.verbosity = options.verbosity;
  sink_options.hidden_report_lines.push_back(engine::bak_text(engine::BakText::kErrorOccur));
  sink_ = std::make_unique<TerminalSink>(sink_options);
  note_unfinished_ = options.note_unfinished;
  face_ = std::make_unique<Face>(sink_.get());
  ImageChannel& channel = image_channel();
  libtavpub_set_window_handle(&channel.record, face_.get());
  // atomic_ref, because the library writes the same int through the pointer it was given.
  std::atomic_ref<int32_t>(channel.error_flag).store(0);
  storage_ = libtavimg_get_storage_data();
}

// The window handle is cleared before the sink stops, so the shared record no longer points at
// this session's Face.
ImageSession::~ImageSession() {
  if (loaded_) libtavimg_unload_image(storage_);
  libtavpub_set_window_handle(&image_channel().record, nullptr);
  sink_->stop();
}

THREAD_GUI_DATA* ImageSession::record() const { return &image_channel().record; }

void ImageSession::reset_reports() { std::atomic_ref<int32_t>(image_channel().error_flag).store(0); }

uint32_t ImageSession::ignored_answers() const { return face_->ignored(); }

// A missing directory is reported before anything is loaded. The load succeeds only when the
// library returns 0 and finds at least one snapshot. On failure, empty_ and a message naming other
// base names found in the directory are prepared.
Status ImageSession::load(const std::string& directory, const std::string& base_name) {
  struct stat st {};
  if (directory.empty() || ::stat(directory.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    return Status::not_found(directory + ": no such directory");
  }
  std::string dir = directory;
  // A trailing slash is added when absent, so "dir" and "dir/" load alike.
  if (dir.back() != '/') dir += '/';
  loaded_ = true;  // a failed load may still hold files and partial records: unload either way
  empty_ = false;
  const bool loaded = libtavimg_load_image2(storage_, dir.c_str(), base_name.c_str(), 0) == 0 && !storage_->snaps.empty();
  if (note_unfinished_ && !storage_->unfinished.empty()) {
    std::string names;
    for (const std::string& path : storage_->unfinished) {
      names += (names.empty() ? "" : ", ") + path.substr(path.find_last_of('/') + 1);
    }
    const bool one = storage_->unfinished.size() == 1;
    const std::string note = "note: passing over " + names + (one ? ", a volume" : ", volumes") +
                             " of a backup that did not finish (the next backup into " + directory +
                             " removes " + (one ? "it" : "them") + ")\n";
    // The note goes straight to standard error; a failed write is ignored.
    [[maybe_unused]] const ssize_t n = ::write(STDERR_FILENO, note.data(), note.size());
  }
  if (loaded) return Status::ok();
  std::vector<img::VolumeFileName> names;
  // empty_ is true when the only volume files are unfinished ones. For example, two names with two
  // unfinished gives true.
  empty_ = img::list_volume_names(directory, base_name, false, &names).is_ok() &&
           names.size() == storage_->unfinished.size();
  std::string message = "no snapshot of base name \"" + base_name + "\" in " + directory;
  if (const std::vector<std::string> others = other_base_names(directory, base_name); !others.empty()) {
    message += "; it holds volume files of ";
    for (size_t i = 0; i < others.size(); ++i) {
      // Joins as "a", "b" and "c": no separator before the first, " and " before the last, ", "
      // otherwise.
      message += (i == 0 ? "" : i + 1 == others.size() ? " and " : ", ") + ("\"" + others[i] + "\"");
    }
    message += " (pick one with --name " + others.front() + ")";
  }
  return Status::not_found(message);
}

// Collects, sorted and without repeats, the bases of names ending in digits and ".ego". For
// example, "imbackup12.ego" gives "imbackup". base_name itself is left out.
std::vector<std::string> other_base_names(const std::string& directory, const std::string& base_name) {
  std::set<std::string> bases;
  DIR* d = ::opendir(directory.c_str());
  if (d == nullptr) return {};
  while (const dirent* e = ::readdir(d)) {
    const std::string name = e->d_name;
    // Names of four characters or fewer cannot hold a base, a number and ".ego", and are skipped.
    const size_t dot = name.size() > 4 ? name.size() - 4 : std::string::npos;
    if (dot == std::string::npos || name.compare(dot, 4, ".ego") != 0) continue;
    size_t end = dot;
    while (end > 0 && name[end - 1] >= '0' && name[end - 1] <= '9') --end;
    // Needs at least one digit before ".ego" and a non-empty base in front of it.
    if (end == dot || end == 0) continue;  // a volume name ends in its number
    if (name.compare(0, end, base_name) != 0 || end != base_name.size()) bases.insert(name.substr(0, end));
  }
  ::closedir(d);
  return {bases.begin(), bases.end()};
}

// Formats a SYSTIME as local time with its UTC offset. mktime resolves daylight time and sets
// tm_gmtoff; when it fails the offset is "+00:00". An offset of -18000 seconds gives "-05:00", and
// 19800 seconds gives "+05:30".
std::string systime_iso8601(const SYSTIME& t) {
  std::tm local{};
  // The full year is century times 100 plus year, and tm_year counts from 1900.
  local.tm_year = int(t.century) * 100 + int(t.year) - 1900;
  local.tm_mon = int(t.month) - 1;
  local.tm_mday = t.day;
  local.tm_hour = t.hour;
  local.tm_min = t.minute;
  local.tm_sec = t.second;
  local.tm_isdst = -1;  // the zone rules decide
  std::tm normalised = local;
  long offset_seconds = 0;
  // mktime works on a copy; only its tm_gmtoff is kept.
  if (std::mktime(&normalised) != time_t(-1)) offset_seconds = normalised.tm_gmtoff;
  const char sign = offset_seconds < 0 ? '-' : '+';
  const long minutes = (offset_seconds < 0 ? -offset_seconds : offset_seconds) / 60;
  std::string text = systime_text(t);
  // The first space of systime_text becomes 'T', the ISO 8601 date-time separator.
  text[text.find(' ')] = 'T';
  return text + sign + two_digits(unsigned(minutes / 60)) + ":" + two_digits(unsigned(minutes % 60));
}

}  // namespace tav::cli
