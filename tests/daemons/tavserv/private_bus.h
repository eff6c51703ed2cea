// Fixture pieces of the service's tests: child processes with their output read line by line,
// a private bus (a dbus-daemon with a test configuration), a stand-in for polkit's authority on
// that bus, and the service in the foreground on it. Everything started here is stopped by its
// destructor, in every outcome.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace tav::serv_test {

// A child process with its stdout on a pipe (stderr to a file when one is given).
class Child {
 public:
  Child() = default;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child() { stop(SIGKILL); }

  // Starts argv[0] (a path) with `env` ("NAME=value") added to the environment, replacing
  // variables of the same name. False when it cannot start. Everything the child needs is built
  // before fork(): the test process has threads, so the child only makes system calls.
  bool start(const std::vector<std::string>& argv, const std::vector<std::string>& env = {},
             const std::string& stderr_path = "") {
    std::vector<std::string> environment = env;
    for (char** e = environ; *e != nullptr; ++e) {
      const std::string entry = *e;
      const std::string name = entry.substr(0, entry.find('=') + 1);
      bool replaced = false;
      for (const std::string& kv : env) replaced |= kv.rfind(name, 0) == 0;
      if (!replaced) environment.push_back(entry);
    }
    std::vector<char*> envp;
    for (std::string& kv : environment) envp.push_back(kv.data());
    envp.push_back(nullptr);
    std::vector<std::string> args_copy = argv;
    std::vector<char*> args;
    for (std::string& a : args_copy) args.push_back(a.data());
    args.push_back(nullptr);
    const char* err_path = stderr_path.empty() ? nullptr : stderr_path.c_str();
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return false;
    pid_ = ::fork();
    if (pid_ < 0) return false;
    if (pid_ == 0) {
      ::dup2(fds[1], 1);
      if (err_path != nullptr) {
        const int e = ::open(err_path, O_WRONLY | O_CREAT | O_APPEND, 0644);
        if (e >= 0) ::dup2(e, 2);
      }
      ::execve(args[0], args.data(), envp.data());
      ::_exit(127);
    }
    ::close(fds[1]);
    out_ = fds[0];
    return true;
  }

  // The next line of its output (without '\n'), waiting up to `timeout_ms`; nullopt at the end
  // of the output or when the time is up.
  std::optional<std::string> line(int timeout_ms = 60000) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
      const size_t nl = buf_.find('\n');
      if (nl != std::string::npos) {
        std::string l = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        lines_.push_back(l);
        return l;
      }
      if (out_ < 0) return std::nullopt;
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      pollfd p{out_, POLLIN, 0};
      if (::poll(&p, 1, int(left.count())) <= 0) continue;
      char chunk[4096];
      const ssize_t n = ::read(out_, chunk, sizeof chunk);
      if (n <= 0) {
        ::close(out_);
        out_ = -1;
        continue;
      }
      buf_.append(chunk, size_t(n));
    }
  }

  // Reads lines until one starts with `prefix`; that line, or nullopt.
  std::optional<std::string> line_starting(const std::string& prefix, int timeout_ms = 60000) {
    while (std::optional<std::string> l = line(timeout_ms)) {
      if (l->rfind(prefix, 0) == 0) return l;
    }
    return std::nullopt;
  }

  // Every line read so far.
  const std::vector<std::string>& lines() const { return lines_; }

  // Waits for the exit and reads the rest of its output; the exit status, or -1 when it did not
  // exit by itself in time.
  int wait(int timeout_ms = 120000) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (pid_ > 0) {
      int status = 0;
      const pid_t r = ::waitpid(pid_, &status, WNOHANG);
      if (r == pid_) {
        pid_ = -1;
        while (line(1000)) {
        }  // what it wrote before it ended
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      }
      if (std::chrono::steady_clock::now() > deadline) return -1;
      // Drain the output meanwhile, so that a chatty child does not block on a full pipe.
      (void)line(50);
    }
    return -1;
  }

  void stop(int sig) {
    if (pid_ > 0) {
      ::kill(pid_, sig);
      int status = 0;
      ::waitpid(pid_, &status, 0);
      pid_ = -1;
    }
    if (out_ >= 0) {
      ::close(out_);
      out_ = -1;
    }
  }

  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
  std::string buf_;
  std::vector<std::string> lines_;
};

// A dbus-daemon on a socket in `dir`, which everybody may use.
class PrivateBus {
 public:
  bool start(const std::string& dir) {
    const std::string config = dir + "/bus.conf";
    std::ofstream(config) << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
                             " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                             "<busconfig>\n  <type>custom</type>\n"
                             "  <listen>unix:path=" + dir + "/bus</listen>\n  <auth>EXTERNAL</auth>\n"
                             "  <policy context=\"default\">\n    <allow user=\"*\"/>\n    <allow own=\"*\"/>\n"
                             "    <allow send_destination=\"*\" eavesdrop=\"true\"/>\n    <allow eavesdrop=\"true\"/>\n"
                             "  </policy>\n</busconfig>\n";
    if (!daemon_.start({"/usr/bin/dbus-daemon", "--config-file=" + config, "--nofork", "--print-address=1"}, {},
                       dir + "/dbus-daemon.err")) {
      return false;
    }
    const std::optional<std::string> address = daemon_.line(10000);
    if (!address || address->empty()) return false;
    address_ = "unix:path=" + dir + "/bus";
    return true;
  }
  const std::string& address() const { return address_; }

 private:
  Child daemon_;
  std::string address_;
};

// Answers CheckAuthorization on the bus under `name`: allowed unless the action is denied. Runs
// its own bus connection on a thread of its own.
class PolkitStandIn {
 public:
  ~PolkitStandIn() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    sd_bus_slot_unref(slot_);
    if (bus_ != nullptr) sd_bus_flush_close_unref(bus_);
  }

  bool start(const std::string& address, const std::string& name) {
    if (sd_bus_new(&bus_) < 0 || sd_bus_set_address(bus_, address.c_str()) < 0 || sd_bus_set_bus_client(bus_, 1) < 0 ||
        sd_bus_start(bus_) < 0) {
      return false;
    }
    if (sd_bus_add_object_vtable(bus_, &slot_, "/org/freedesktop/PolicyKit1/Authority",
                                 "org.freedesktop.PolicyKit1.Authority", vtable(), this) < 0 ||
        sd_bus_request_name(bus_, name.c_str(), 0) < 0) {
      return false;
    }
    thread_ = std::thread([this] {
      while (!stop_) {
        if (sd_bus_process(bus_, nullptr) > 0) continue;
        sd_bus_wait(bus_, 100000);
      }
    });
    return true;
  }

  void deny(const std::string& action) {
    std::lock_guard lock(mu_);
    denied_.insert(action);
  }
  void allow_all() {
    std::lock_guard lock(mu_);
    denied_.clear();
  }
  // "action subject" of every question polkit was asked.
  std::vector<std::string> asked() {
    std::lock_guard lock(mu_);
    return asked_;
  }

 private:
  static int check(sd_bus_message* m, void* userdata, sd_bus_error*) {
    auto* self = static_cast<PolkitStandIn*>(userdata);
    const char* kind = nullptr;
    const char* key = nullptr;
    const char* subject = "";
    const char* action = nullptr;
    if (sd_bus_message_enter_container(m, 'r', "sa{sv}") < 0 || sd_bus_message_read(m, "s", &kind) < 0 ||
        sd_bus_message_enter_container(m, 'a', "{sv}") < 0) {
      return -EINVAL;
    }
    while (sd_bus_message_enter_container(m, 'e', "sv") > 0) {
      sd_bus_message_read(m, "s", &key);
      if (std::strcmp(key, "name") == 0) {
        sd_bus_message_read(m, "v", "s", &subject);
      } else {
        sd_bus_message_skip(m, "v");
      }
      sd_bus_message_exit_container(m);
    }
    sd_bus_message_exit_container(m);
    sd_bus_message_exit_container(m);
    if (sd_bus_message_read(m, "s", &action) < 0) return -EINVAL;
    bool allowed = false;
    {
      std::lock_guard lock(self->mu_);
      self->asked_.push_back(std::string(action) + " " + subject);
      allowed = self->denied_.count(action) == 0;
    }
    sd_bus_message* reply = nullptr;
    int r = sd_bus_message_new_method_return(m, &reply);
    if (r >= 0) r = sd_bus_message_append(reply, "(bba{ss})", allowed ? 1 : 0, 0, 0);
    if (r >= 0) r = sd_bus_send(nullptr, reply, nullptr);
    sd_bus_message_unref(reply);
    return r < 0 ? r : 1;
  }
  static const sd_bus_vtable* vtable() {
    static const sd_bus_vtable table[] = {
        SD_BUS_VTABLE_START(0),
        SD_BUS_METHOD("CheckAuthorization", "(sa{sv})sa{ss}us", "(bba{ss})", check, SD_BUS_VTABLE_UNPRIVILEGED),
        SD_BUS_VTABLE_END,
    };
    return table;
  }

  sd_bus* bus_ = nullptr;
  sd_bus_slot* slot_ = nullptr;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::mutex mu_;
  std::set<std::string> denied_;
  std::vector<std::string> asked_;
};

}  // namespace tav::serv_test
