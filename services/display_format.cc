// Size, time and remaining-time texts.
#include "services/display_format.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <ctime>

#include "core/language.h"
#include "core/text_convert.h"
#include "core/time_word.h"
#include "services/services_texts.h"

namespace tav::services {

namespace {

// FILETIME counts 100-nanosecond ticks since 1601-01-01, and the Unix epoch lies 11,644,473,600
// seconds after that start.
constexpr int64_t kTicksPerSecond = 10'000'000;
constexpr int64_t kSecondsFrom1601To1970 = 11'644'473'600;

// What decode_utf8_char returns for a malformed sequence.
constexpr int32_t kMalformed = -1;

// These are the C0 controls, DEL and the C1 controls.
bool is_control(int32_t cp) { return cp < 0x20 || cp == 0x7F || (cp >= 0x80 && cp <= 0x9F); }

std::string printf_text(const char* format, double value) {
  char text[64];
  std::snprintf(text, sizeof text, format, value);
  return text;
}

}  // namespace

// Below 1023.5 the value is shown as whole bytes, since "%.0f" would round anything higher to
// "1024 B". Division stops below 1023.95, where "%.1f" can no longer print "1024.0", or at
// largest_unit, which is capped at TiB. For example, 1,572,864 gives 1536 KiB, which is too large,
// so it becomes "1.5 MiB".
std::string binary_units_text(double value, size_t largest_unit, const char* suffix) {
  static const char* const kUnitNames[] = {"B", "KiB", "MiB", "GiB", "TiB"};
  largest_unit = std::min<size_t>(largest_unit, 4);
  if (value < 1023.5) return printf_text("%.0f B", value) + suffix;
  value /= 1024.0;
  size_t unit = 1;
  while (unit < largest_unit && value >= 1023.95) {
    value /= 1024.0;
    ++unit;
  }
  return printf_text("%.1f ", value) + kUnitNames[unit] + suffix;
}

std::string format_size(uint64_t bytes) { return binary_units_text(static_cast<double>(bytes), 4, ""); }

std::string sanitize_text(std::string_view text, bool keep_newlines) {
  std::string out;
  out.reserve(text.size());
  while (!text.empty()) {
    size_t length = 0;
    const int32_t cp = decode_utf8_char(text, &length);
    if (cp == kMalformed) {
      out += '?';
    } else if (cp == '\r') {
      // Dropped: "\r\n" line ends become "\n", and a lone '\r' would overwrite the line.
    } else if (cp == '\n') {
      out += keep_newlines ? '\n' : ' ';
    } else if (cp == '\t') {
      out += ' ';
    } else if (is_control(cp)) {
      out += '?';
    } else {
      // A valid character keeps its original bytes.
      out.append(text.substr(0, length));
    }
    text.remove_prefix(length);
  }
  return out;
}

// For example, 0 seconds gives 116,444,736,000,000,000 ticks, split into the high and low 32 bits.
FILETIME file_time_from_seconds(int64_t seconds) {
  const uint64_t ticks = uint64_t(seconds + kSecondsFrom1601To1970) * uint64_t(kTicksPerSecond);
  FILETIME out;
  out.dwLowDateTime = uint32_t(ticks);
  out.dwHighDateTime = uint32_t(ticks >> 32);
  return out;
}

int64_t seconds_from_file_time(const FILETIME& time) {
  const uint64_t ticks = uint64_t(time.dwHighDateTime) << 32 | time.dwLowDateTime;
  // Leftover ticks below a second are dropped.
  return int64_t(ticks / kTicksPerSecond) - kSecondsFrom1601To1970;
}

std::string remain_time_text(uint32_t seconds, const RemainTimeWords& words) {
  const uint32_t m = seconds / 60, s = seconds % 60;
  std::string out;
  auto add = [&out](const std::string& part) {
    if (!out.empty()) out += ' ';
    out += part;
  };
  // Zero seconds gives an empty text. Otherwise zero parts are left out, so 125 seconds gives "2
  // min 5 s" with the remaining word before or after it, and 60 seconds gives minutes only.
  if (seconds == 0) return out;
  if (words.remaining_first) add(words.remaining);
  if (m > 0) add(std::to_string(m) + " " + words.minutes);
  if (s > 0) add(std::to_string(s) + " " + words.seconds);
  if (!words.remaining_first) add(words.remaining);
  return out;
}

}  // namespace tav::services

std::string TavFormatSize(uint64_t bytes) {
  static const char* const kUnits[] = {"KB", "MB", "GB", "TB", "PB", "EB"};
  char text[128];
  if (bytes < 1000) {
    std::snprintf(text, sizeof text, "%" PRIu64 " bytes", bytes);
    return text;
  }
  // The unit whose whole number is below 1000; hundredths kept exact in 128 bits and truncated.
  int unit = 0;
  unsigned __int128 divisor = 1024;
  while (unit < 5 && bytes / divisor >= 1000) {
    ++unit;
    divisor *= 1024;
  }
  const uint64_t hundredths = uint64_t((unsigned __int128)bytes * 100 / divisor);
  const uint64_t whole = hundredths / 100;
  if (whole >= 100) {
    std::snprintf(text, sizeof text, "%" PRIu64 " %s", whole, kUnits[unit]);
  } else if (whole >= 10) {
    std::snprintf(text, sizeof text, "%" PRIu64 ".%" PRIu64 " %s", whole, hundredths / 10 % 10, kUnits[unit]);
  } else {
    std::snprintf(text, sizeof text, "%" PRIu64 ".%02" PRIu64 " %s", whole, hundredths % 100, kUnits[unit]);
  }
  return text;
}

std::string TavFormatTime(const FILETIME& time) {
  const std::time_t seconds = std::time_t(tav::services::seconds_from_file_time(time));
  struct tm t {};
  // The time is given in UTC. Years past 9999 give an empty text, so the four-digit form always
  // holds.
  if (gmtime_r(&seconds, &t) == nullptr || t.tm_year + 1900 > 9999) return "";
  char text[64];
  std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02d", t.tm_year + 1900, t.tm_mon + 1, t.tm_mday,
                t.tm_hour, t.tm_min, t.tm_sec);
  return text;
}

std::string TavFormatRemainTime(uint32_t seconds) {
  using tav::services::SvcText;
  using tav::services::svc_text;
  const tav::services::RemainTimeWords words = {svc_text(SvcText::kMinutes), svc_text(SvcText::kSeconds),
                                                svc_text(SvcText::kTimeRemaining), TavLangIsChinese() != 0};
  return tav::services::remain_time_text(seconds, words);
}

FILETIME TavImgTimeToFileTime(uint32_t word) {
  SYSTIME st{};
  libtavimg_dword_convert_systime(word, &st);
  // Seconds are left 0, so the result is to the minute.
  struct tm t {};
  t.tm_year = st.century * 100 + st.year - 1900;
  t.tm_mon = st.month - 1;
  t.tm_mday = st.day;
  t.tm_hour = st.hour;
  t.tm_min = st.minute;
  // The fields are copied before timegm normalizes t, so the comparison below can tell whether any
  // field was moved.
  const struct tm asked = t;
  const std::time_t seconds = timegm(&t);
  // timegm moves fields that are out of range into the next ones (31 April is 1 May); such a
  // word names no date.
  if (t.tm_year != asked.tm_year || t.tm_mon != asked.tm_mon || t.tm_mday != asked.tm_mday ||
      t.tm_hour != asked.tm_hour || t.tm_min != asked.tm_min) {
    // A word that names no date gives an all-zero FILETIME.
    return FILETIME{};
  }
  return tav::services::file_time_from_seconds(seconds);
}
