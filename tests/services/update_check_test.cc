// The update check against a small HTTP server of the test on 127.0.0.1: each of the four
// results, an oversized or refused answer, a server that is not there; the versions compared
// part by part; the due rule of the check.
#include "services/update_check.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <string>
#include <thread>

#include "core/settings.h"
#include "services/service_clock.h"
#include "tests/services/services_home.h"

namespace tav::services_test {
namespace {

// Answers every request on 127.0.0.1 with the same response until it goes.
class TinyHttpServer {
 public:
  // Binds to port 0 on loopback so the system picks a free port, then reads that port back with
  // getsockname and starts the serving thread. On any failure port_ stays 0, which the tests
  // assert against.
  explicit TinyHttpServer(std::string response) : response_(std::move(response)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 4) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      return;
    }
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  // Setting stop_ and then shutting the socket down makes a blocked accept4 fail, so serve returns
  // and the join can finish.
  ~TinyHttpServer() {
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
    ::close(fd_);
  }
  uint16_t port() const { return port_; }

 private:
  // Handles one connection at a time. It reads until the blank line that ends the headers, or
  // until EOF or an error, and ignores any body. It then writes the whole response through partial
  // writes and closes the connection.
  void serve() {
    while (!stop_) {
      const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) return;
      std::string request;
      char buf[1024];
      while (request.find("\r\n\r\n") == std::string::npos) {
        const ssize_t n = ::read(c, buf, sizeof buf);
        if (n <= 0) break;
        request.append(buf, size_t(n));
      }
      for (size_t done = 0; done < response_.size();) {
        const ssize_t w = ::write(c, response_.data() + done, response_.size() - done);
        if (w <= 0) break;
        done += size_t(w);
      }
      ::close(c);
    }
  }
  std::string response_;
  int fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// Content-Length matches the body, and Connection: close tells the client the answer ends at EOF.
std::string ok_response(const std::string& body) {
  return "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\nConnection: close\r\n\r\n" + body;
}

// Puts the entries under the section header named by kUpdateInfoSection.
std::string offer(const std::string& entries) { return std::string("[") + services::kUpdateInfoSection + "]\n" + entries; }

// TAV_HOME comes from ServicesHome, so Settings.ini written here is the one the check reads.
class UpdateCheckTest : public ServicesHome {
 protected:
  // A proxy of the machine must not stand between the check and the test's own server.
  test::ScopedEnv no_proxy_{"no_proxy", "127.0.0.1"};
  test::ScopedEnv http_proxy_{"http_proxy", nullptr};

  // Rewrites Settings.ini so that the check asks the given loopback port for /u.ini, replacing the
  // previous row's file.
  void point_at(uint16_t port) {
    std::ofstream(home_file("Settings.ini")) << "[UpdateInfo]\nServer=127.0.0.1\nPort=" << port << "\nObject=/u.ini\n";
  }
};

TEST_F(UpdateCheckTest, FourResultsFromTheServersAnswer) {
  struct Case {
    const char* what;
    std::string response;
    int result;
    const char* name;
    int64_t size;
  };
  const std::string pkg = "PkgName=tav-2.2.pkg\nPkgSize=1234\n";
  // The expected results are: 1 for an offer, with name and size filled in; 0 for no update; -1
  // when this version is excluded; -2 when the fetch fails. By the row names, the running version
  // is 2.1 with build 20110218123837. The build decides only when the versions are equal. Excluded
  // entries lose blanks and tabs and must match whole, so 2.11 and 2.10 do not exclude 2.1. A body
  // of kUpdateInfoCapBytes plus the entries exceeds the cap.
  const Case cases[] = {
      {"a newer version", ok_response(offer(pkg + "PkgVer=2.2\nPkgBuild=1\n")), 1, "tav-2.2.pkg", 1234},
      {"this version, a newer build", ok_response(offer(pkg + "PkgVer=2.1\nPkgBuild=20110218123838\n")), 1,
       "tav-2.2.pkg", 1234},
      {"this version and build", ok_response(offer(pkg + "PkgVer=2.1\nPkgBuild=20110218123837\n")), 0, "", 0},
      {"an older version", ok_response(offer(pkg + "PkgVer=2.0\nPkgBuild=99999999999999\n")), 0, "", 0},
      {"2.10 is newer than 2.1 part by part", ok_response(offer(pkg + "PkgVer=2.10\nPkgBuild=1\n")), 1,
       "tav-2.2.pkg", 1234},
      {"no package name", ok_response(offer("PkgVer=3.0\n")), 0, "", 0},
      {"excluded up to 2.1", ok_response(offer(pkg + "ExcludeMinVer=2.1\nPkgVer=3.0\n")), -1, "", 0},
      {"excluded one by one", ok_response(offer(pkg + "ExcludeSpecificVer=2.0, 2.1\t\nPkgVer=3.0\n")), -1, "", 0},
      {"2.11 is not 2.1 in the list", ok_response(offer(pkg + "ExcludeSpecificVer=2.11,2.10\nPkgVer=3.0\n")), 1,
       "tav-2.2.pkg", 1234},
      {"an answer over the size cap",
       ok_response(offer(pkg + "PkgVer=3.0\n" + std::string(services::kUpdateInfoCapBytes, '#'))), -2, "", 0},
      {"a status other than 200", "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n", -2, "",
       0},
  };
  // Each row gets a fresh server and settings pointing at it. Name and size must stay empty and 0
  // unless the result is 1.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TinyHttpServer server(c.response);
    ASSERT_NE(server.port(), 0);
    point_at(server.port());
    std::string name;
    int64_t size = 0;
    EXPECT_EQ(TavCheckUpdate(name, size), c.result);
    EXPECT_EQ(name, c.name);
    EXPECT_EQ(size, c.size);
  }
}

// The server is destroyed before the check, so nothing listens on the port it had, and the check
// must fail with -2.
TEST_F(UpdateCheckTest, UnreachableServerGivesMinusTwo) {
  uint16_t port = 0;
  {
    TinyHttpServer gone(ok_response(""));
    port = gone.port();
  }
  point_at(port);
  std::string name;
  int64_t size = 0;
  EXPECT_EQ(TavCheckUpdate(name, size), -2);
}

TEST_F(UpdateCheckTest, CheckIsDueAfterItsIntervalAndALastTimeAheadIsReset) {
  const int64_t now = 2000000000;
  // Pins the service clock at now, so elapsed times in the rows are exact.
  services::ScopedServiceClock clock([now] { return now; });
  struct Case {
    const char* what;
    const char* interval;
    int64_t last;
    int due;
    int64_t last_after;
  };
  // By the row names, an interval of 45 days counts as 7. After 7 days the check is due and
  // LastCheckTime becomes now; after 6 days it is not due and stays unchanged. Interval 0 is never
  // due. A last time later than now is reset to now, and the check is not due.
  const Case cases[] = {
      {"45 days count as 7: 7 days passed", "45", now - 7 * 86400, 1, now},
      {"45 days count as 7: 6 days passed", "45", now - 6 * 86400, 0, now - 6 * 86400},
      {"0 is never", "0", 0, 0, 0},
      {"a last time ahead is reset", "3", now + 100, 0, now},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::ofstream(home_file("Settings.ini")) << "[UpdateInfo]\nInterval=" << c.interval << "\nLastCheckTime=" << c.last
                                             << "\n";
    EXPECT_EQ(TavIsCheckedTime(), c.due);
    // Reads LastCheckTime back to see whether TavIsCheckedTime wrote it.
    EXPECT_EQ(int64_t(read_update_settings(settings_path(), IntervalUse::kDecideCheck).last_check_time), c.last_after);
  }
}

TEST(CompareVersions, PartByPart) {
  struct Case {
    const char *a, *b;
    int result;
    bool ok;
  };
  // compare_versions returns -1, 0 or 1, comparing the number parts one by one. Leading zeros do
  // not count ("2.01" equals "2.1"), and missing parts count as 0 ("2.1.0" equals "2.1", "2" is
  // less than "2.0.1"). A non-numeric part, an empty string or an empty part gives 0 and sets ok
  // to false.
  const Case cases[] = {{"2.1", "2.1", 0, true},   {"2.10", "2.9", 1, true}, {"2.01", "2.1", 0, true},
                        {"2.1.0", "2.1", 0, true}, {"2", "2.0.1", -1, true}, {"2.x", "2.1", 0, false},
                        {"", "2.1", 0, false},     {"2..1", "2.1", 0, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " vs " + c.b);
    // ok starts as the opposite of the expected value, so a call that never writes it fails the
    // check.
    bool ok = !c.ok;
    EXPECT_EQ(services::compare_versions(c.a, c.b, &ok), c.result);
    EXPECT_EQ(ok, c.ok);
  }
}

}  // namespace
}  // namespace tav::services_test
