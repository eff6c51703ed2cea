// Update options, the due rule, the fetch over libcurl and the evaluation of the offer.
#include "services/update_check.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <vector>

#include "core/ini_file.h"
#include "core/settings.h"
#include "core/trace.h"
#include "services/service_clock.h"

namespace tav::services {

namespace {

// These are the results of evaluate_update_info and TavCheckUpdate; TavCheckUpdate returns -2,
// kNotFetched's value, when the fetch fails.
constexpr int kNoUpdate = 0;
constexpr int kOffered = 1;
constexpr int kExcluded = -1;
constexpr int kNotFetched = -2;
constexpr long kConnectTimeoutSeconds = 15;
constexpr long kTimeoutSeconds = 60;
constexpr char kUserAgent[] = "Mozilla/4.0 (compatible; MSIE 6.0; Windows NT 5.0)";

// Splits a dotted version into numbers, so "1.2.10" gives 1, 2, 10. It returns false for empty
// text, a leading, doubled or trailing dot, any other character, or a part too big for 64 bits.
bool parse_version(const std::string& text, std::vector<uint64_t>* parts) {
  parts->clear();
  uint64_t part = 0;
  bool digit = false;
  for (char c : text) {
    if (c >= '0' && c <= '9') {
      // Stops before part * 10 + 9 could pass UINT64_MAX.
      if (part > (UINT64_MAX - 9) / 10) return false;
      part = part * 10 + uint64_t(c - '0');
      digit = true;
    } else if (c == '.' && digit) {
      parts->push_back(part);
      part = 0;
      digit = false;
    } else {
      return false;
    }
  }
  if (!digit) return false;
  parts->push_back(part);
  return true;
}

bool parse_int64(const std::string& text, int64_t* out) {
  // Accepts only text that is wholly a decimal number in range. "12x", "" and values past long
  // long fail and leave *out unchanged.
  if (text.empty()) return false;
  char* end = nullptr;
  errno = 0;
  const long long v = std::strtoll(text.c_str(), &end, 10);
  if (*end != '\0' || errno != 0) return false;
  *out = v;
  return true;
}

// The body of the answer, into a private temporary file (removed when this goes), at most
// kUpdateInfoCapBytes.
class Download {
 public:
  Download() {
    const char* tmp = std::getenv("TMPDIR");
    path_ = std::string(tmp != nullptr && tmp[0] != '\0' ? tmp : "/tmp") + "/tavupdate.XXXXXX";
    fd_ = ::mkstemp(path_.data());  // mode 0600: the user's own
  }
  ~Download() {
    if (fd_ >= 0) {
      ::close(fd_);
      ::unlink(path_.c_str());
    }
  }
  Download(const Download&) = delete;
  Download& operator=(const Download&) = delete;

  bool ok() const { return fd_ >= 0; }
  const std::string& path() const { return path_; }
  bool too_big() const { return too_big_; }

  // This is curl's write callback, and returning anything but n makes curl end the transfer with
  // an error. That happens when the running total would pass kUpdateInfoCapBytes or the file
  // cannot be written; short writes are retried until all n bytes are in.
  static size_t write(char* data, size_t size, size_t count, void* self) {
    auto* d = static_cast<Download*>(self);
    const size_t n = size * count;
    if (d->bytes_ + n > kUpdateInfoCapBytes) {
      d->too_big_ = true;
      return 0;  // ends the transfer with an error
    }
    for (size_t done = 0; done < n;) {
      const ssize_t w = ::write(d->fd_, data + done, n - done);
      if (w <= 0) return 0;
      done += size_t(w);
    }
    d->bytes_ += n;
    return n;
  }

  bool read_back(std::string* text) const {
    // Reads the whole body back from offset 0, so the file position left by the writes does not
    // matter.
    text->resize(bytes_);
    return ::pread(fd_, text->data(), bytes_, 0) == ssize_t(bytes_);
  }

 private:
  std::string path_;
  int fd_ = -1;
  uint64_t bytes_ = 0;
  bool too_big_ = false;
};

// Fetches http://Server:Port/Object; false (traced) on any failure.
bool fetch(const tagTAVUPDATEOPT& o, std::string* text) {
  // curl_global_init runs once per process, however many threads fetch.
  static std::once_flag curl_once;
  std::call_once(curl_once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  const std::string url = "http://" + o.Server + ":" + std::to_string(o.Port) + o.Object;
  Download file;
  TAV_TRACE(3, 0, "Get file '%s' from %s:%u%s", file.path().c_str(), o.Server.c_str(), unsigned(o.Port),
            o.Object.c_str());
  if (!file.ok()) {
    TAV_TRACE(1, 0, "Create file '%s' failed.", file.path().c_str());
    return false;
  }
  CURL* curl = curl_easy_init();
  if (curl == nullptr) {
    TAV_TRACE(1, 0, "InternetOpen failed");
    return false;
  }
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_USERAGENT, kUserAgent);
  // Only plain http is allowed, so a redirect cannot switch to another scheme. NOSIGNAL keeps
  // libcurl's timeouts from relying on signals, which matters in a threaded process.
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http");
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, kConnectTimeoutSeconds);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, kTimeoutSeconds);
  // curl refuses a body whose announced size is over the cap; the write callback covers bodies
  // that announce none.
  curl_easy_setopt(curl, CURLOPT_MAXFILESIZE_LARGE, curl_off_t(kUpdateInfoCapBytes));
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &Download::write);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &file);
  const CURLcode rc = curl_easy_perform(curl);
  long status = 0;
  // The response code is read before cleanup, which frees the handle that holds it.
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  curl_easy_cleanup(curl);
  if (rc != CURLE_OK) {
    TAV_TRACE(1, 0, "HttpSendRequest failed: %s%s", curl_easy_strerror(rc),
              file.too_big() || rc == CURLE_FILESIZE_EXCEEDED ? " (the answer is too large)" : "");
    return false;
  }
  // A transfer that completed with a status other than 200, such as 404, still counts as a
  // failure.
  if (status != 200) {
    TAV_TRACE(1, 0, "Server return error, status=%ld", status);
    return false;
  }
  return file.read_back(text);
}

}  // namespace

// Compares part by part, with missing parts counting as 0: "1.2" equals "1.2.0", and "1.10" is
// newer than "1.9". When either text fails to parse, *ok is false and the 0 returned means
// nothing, so callers must also test ok.
int compare_versions(const std::string& a, const std::string& b, bool* ok) {
  std::vector<uint64_t> pa, pb;
  *ok = parse_version(a, &pa) && parse_version(b, &pb);
  if (!*ok) return 0;
  for (size_t i = 0; i < std::max(pa.size(), pb.size()); ++i) {
    const uint64_t x = i < pa.size() ? pa[i] : 0;
    const uint64_t y = i < pb.size() ? pb[i] : 0;
    if (x != y) return x < y ? -1 : 1;
  }
  return 0;
}

int evaluate_update_info(const std::string& ini_text, std::string* package_name, int64_t* package_size) {
  const IniDocument doc = IniDocument::parse(ini_text);
  auto value = [&](const char* key) { return doc.value(kUpdateInfoSection, key).value_or(""); };
  const std::string name = value("PkgName");
  if (name.empty()) {
    TAV_TRACE(3, 0, "%s %s can't get 'PkgName'", kOwnVersion, std::to_string(kOwnBuild).c_str());
    return kNoUpdate;
  }
  bool ok = false;
  const std::string min_version = value("ExcludeMinVer");
  // An own version at or below ExcludeMinVer is excluded. A missing or unparsable value gives ok
  // false and excludes nothing.
  if (compare_versions(min_version, kOwnVersion, &ok) >= 0 && ok) {
    TAV_TRACE(3, 0, "%s '%s' <= minver '%s'", name.c_str(), kOwnVersion, min_version.c_str());
    return kExcluded;
  }
  std::string list;
  // Spaces and tabs are dropped, so "1.0, 2.3" becomes "1.0,2.3" before it is split at commas.
  for (char c : value("ExcludeSpecificVer")) {
    if (c != ' ' && c != '\t') list += c;
  }
  // The loop also visits the piece after the last comma. An empty piece, from an empty list or a
  // trailing comma, fails to parse and is skipped.
  for (size_t start = 0; start <= list.size();) {
    size_t comma = list.find(',', start);
    if (comma == std::string::npos) comma = list.size();
    if (compare_versions(list.substr(start, comma - start), kOwnVersion, &ok) == 0 && ok) {
      TAV_TRACE(3, 0, "%s '%s' in exclude list '%s'", name.c_str(), kOwnVersion, list.c_str());
      return kExcluded;
    }
    start = comma + 1;
  }
  const std::string version = value("PkgVer");
  const int against_own = compare_versions(version, kOwnVersion, &ok);
  // An unreadable PkgVer, or one older than the own version, offers nothing.
  if (!ok || against_own < 0) {
    TAV_TRACE(3, 0, "%s '%s' > pkgver '%s'", name.c_str(), kOwnVersion, version.c_str());
    return kNoUpdate;
  }
  int64_t build = 0;
  // When the versions are equal, there is an offer only if PkgBuild parses and is greater than the
  // own build.
  if (against_own == 0 && (!parse_int64(value("PkgBuild"), &build) || kOwnBuild >= build)) {
    TAV_TRACE(3, 0, "%s %s '%s' >= pkgbuild '%lld'", name.c_str(), kOwnVersion, std::to_string(kOwnBuild).c_str(),
              static_cast<long long>(build));
    return kNoUpdate;
  }
  int64_t size = 0;
  (void)parse_int64(value("PkgSize"), &size);
  *package_name = name;
  *package_size = size;
  TAV_TRACE(3, 0, "%s %s %s get update pkg %s %lld", kOwnVersion, std::to_string(kOwnBuild).c_str(), version.c_str(),
            name.c_str(), static_cast<long long>(size));
  return kOffered;
}

}  // namespace tav::services

using namespace tav;

int TavGetUpdateOption(tagTAVUPDATEOPT& option) {
  const UpdateSettings s = read_update_settings(settings_path(), IntervalUse::kOptionsDialog);
  option.Interval = int32_t(s.interval_days);
  option.Server = s.server;
  option.Port = s.port;
  option.Object = s.object;
  TAV_TRACE(3, 0, "Got update settings, Interval=%d, Url=%s:%d%s", int(option.Interval), option.Server.c_str(),
            int(option.Port), option.Object.c_str());
  // Always returns 1, whatever the settings file held.
  return 1;
}

int TavSetUpdateInterval(int days) { return write_update_interval(settings_path(), uint32_t(days)) ? 1 : 0; }

int TavIsCheckedTime() {
  const std::string path = settings_path();
  // An interval of 0 days turns checking off.
  const UpdateSettings s = read_update_settings(path, IntervalUse::kDecideCheck);
  if (s.interval_days == 0) return 0;
  const uint32_t now = uint32_t(services::service_now());
  const int64_t since = int64_t(now) - int64_t(s.last_check_time);
  // A stored time in the future means the clock went back. The time is reset to now and no check
  // is due, so the wait starts again.
  if (since < 0) {
    write_last_check_time(path, now);
    return 0;
  }
  // A check is due once the whole interval has passed; for 7 days that is 604800 seconds after the
  // last check. Now is saved, so the next wait counts from here.
  if (since >= int64_t(s.interval_days) * 86400) {
    write_last_check_time(path, now);
    return 1;
  }
  return 0;
}

int TavCheckUpdate(std::string& package_name, int64_t& package_size) {
  tagTAVUPDATEOPT option;
  // Its result is ignored, since it always returns 1.
  TavGetUpdateOption(option);
  std::string text;
  if (!services::fetch(option, &text)) return -2;
  return services::evaluate_update_info(text, &package_name, &package_size);
}
