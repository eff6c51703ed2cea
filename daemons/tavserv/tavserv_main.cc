// tavserv: the scheduling and job service on the system bus (or on the bus --bus names). Runs
// the scheduled tasks when they are due and the backups that clients ask for, each a job with its
// owner, and answers the control interface of the programs.
//
// Start-up: parse the options, block the stop signals (a signalfd ends the loop), connect and
// take the bus name (a second service finds it taken and exits 1), then serve. In the
// foreground one line "tavserv: ready" on stdout says that the name is taken and the object
// answers; the log goes to stderr there and to syslog otherwise.
#include <signal.h>
#include <sys/signalfd.h>
#include <syslog.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "daemons/tavserv/service.h"
#include "services/service_clock.h"

namespace tav::serv {
namespace {

constexpr int kExitOk = 0;
constexpr int kExitFailure = 1;
constexpr int kExitUsage = 2;

struct Options {
  bool foreground = false;
  bool help = false;
  bool version = false;
  bool has_clock_start = false;
  int64_t clock_start = 0;  // seconds since 1970 UTC
  ServiceOptions service;
};

constexpr const char* kUsage =
    "Usage: tavserv [--foreground] [--debug] [--bus ADDRESS] [--polkit-name NAME] [--poll-ms N]\n"
    "               [--question-timeout-ms N] [--clock-start SECONDS]\n"
    "Runs scheduled backup tasks and the jobs clients ask for, as the bus name org.tav.Service.\n"
    "  --foreground             stay in the foreground and log to stderr\n"
    "  --debug                  the same\n"
    "  --bus ADDRESS            serve on this bus instead of the system bus (also $TAV_SERVICE_BUS)\n"
    "  --polkit-name NAME       bus name of the authorization authority\n"
    "                           (default org.freedesktop.PolicyKit1)\n"
    "  --poll-ms N              milliseconds between two looks at the task list (default 10000)\n"
    "  --question-timeout-ms N  a question nobody answers then takes its safe answer\n"
    "                           (default 300000)\n"
    "  --clock-start SECONDS    the due rules' clock starts at this time (seconds since 1970 UTC)\n"
    "                           and runs on from there (for tests)\n"
    "  --help, --version\n";

bool parse_number(const std::string& text, int64_t min, int64_t* out) {
  char* end = nullptr;
  errno = 0;
  const long long v = std::strtoll(text.c_str(), &end, 10);
  if (text.empty() || *end != '\0' || errno != 0 || v < min) return false;
  *out = v;
  return true;
}

bool parse_options(int argc, char** argv, Options* o) {
  if (const char* bus = std::getenv("TAV_SERVICE_BUS"); bus != nullptr) o->service.bus_address = bus;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    auto value = [&](std::string* out) {
      if (i + 1 >= argc || argv[i + 1][0] == '\0') {
        std::fprintf(stderr, "tavserv: %s needs a value\n", arg.c_str());
        return false;
      }
      *out = argv[++i];
      return true;
    };
    auto number = [&](int64_t min, int64_t* out) {
      std::string text;
      if (!value(&text)) return false;
      if (!parse_number(text, min, out)) {
        std::fprintf(stderr, "tavserv: %s takes a number of at least %lld\n", arg.c_str(), static_cast<long long>(min));
        return false;
      }
      return true;
    };
    if (arg == "--foreground" || arg == "-f" || arg == "--debug" || arg == "-d") {
      o->foreground = true;
    } else if (arg == "--help" || arg == "-h") {
      o->help = true;
    } else if (arg == "--version") {
      o->version = true;
    } else if (arg == "--bus") {
      if (!value(&o->service.bus_address)) return false;
    } else if (arg == "--polkit-name") {
      if (!value(&o->service.polkit_name)) return false;
    } else if (arg == "--poll-ms") {
      if (!number(10, &o->service.poll_ms)) return false;
    } else if (arg == "--question-timeout-ms") {
      if (!number(1, &o->service.question_timeout_ms)) return false;
    } else if (arg == "--clock-start") {
      if (!number(0, &o->clock_start)) return false;
      o->has_clock_start = true;
    } else {
      std::fprintf(stderr, "tavserv: unknown argument: %s\n", arg.c_str());
      return false;
    }
  }
  return true;
}

bool g_syslog = false;

void log_line(int priority, const std::string& text) {
  if (g_syslog) {
    syslog(priority, "%s", text.c_str());
  } else {
    std::fprintf(stderr, "tavserv: %s\n", text.c_str());
  }
}

int run(int argc, char** argv) {
  Options o;
  if (!parse_options(argc, argv, &o)) {
    std::fputs(kUsage, stderr);
    return kExitUsage;
  }
  if (o.help) {
    std::fputs(kUsage, stdout);
    return kExitOk;
  }
  if (o.version) {
    std::printf("tavserv %s\n", TAV_VERSION_STRING);
    return kExitOk;
  }
  if (!o.foreground) {
    g_syslog = true;
    openlog("tavserv", LOG_PID, LOG_DAEMON);
    if (::daemon(0, 0) != 0) {
      log_line(LOG_ERR, "cannot go to the background");
      return kExitFailure;
    }
  }
  // The clock of the due rules, pinned for tests: it starts at the given time and runs on.
  std::unique_ptr<services::ScopedServiceClock> clock;
  if (o.has_clock_start) {
    const auto started = std::chrono::steady_clock::now();
    const int64_t start = o.clock_start;
    clock = std::make_unique<services::ScopedServiceClock>([started, start] {
      return start + std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - started).count();
    });
  }
  // Before any thread: the stop signals arrive only through the signalfd.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGHUP);
  ::pthread_sigmask(SIG_BLOCK, &stop, nullptr);
  const int stop_fd = ::signalfd(-1, &stop, SFD_CLOEXEC | SFD_NONBLOCK);
  if (stop_fd < 0) {
    log_line(LOG_ERR, "cannot watch the stop signals");
    return kExitFailure;
  }
  Service service(o.service);
  if (Status st = service.start(); !st.is_ok()) {
    log_line(LOG_ERR, st.message());
    ::close(stop_fd);
    return kExitFailure;
  }
  if (o.foreground) {
    std::printf("tavserv: ready\n");
    std::fflush(stdout);
  }
  const Status st = service.run(stop_fd);
  ::close(stop_fd);
  if (!st.is_ok()) {
    log_line(LOG_ERR, st.message());
    return kExitFailure;
  }
  return kExitOk;
}

}  // namespace
}  // namespace tav::serv

int main(int argc, char** argv) {
  try {
    return tav::serv::run(argc, argv);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "tavserv: %s\n", e.what());
    return 1;
  }
}
