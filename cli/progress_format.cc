// Formatting of the `tav` progress line and the UTF-8 width helpers it needs.
#include "cli/progress_format.h"

#include <algorithm>
#include <cstdio>

#include "core/text_convert.h"

namespace tav::cli {

namespace {

// The code point value that code_point_columns counts as a malformed sequence, giving it one
// column.
constexpr int32_t kMalformed = -1;

bool in_range(int32_t cp, int32_t first, int32_t last) { return cp >= first && cp <= last; }

// Columns of one code point on a terminal. A small table of the ranges that matter in practice
// (CJK, Hangul, full-width forms, emoji; combining marks), so the result does not depend on the
// process locale the way wcwidth() does.
int code_point_columns(int32_t cp) {
  if (cp == kMalformed) return 1;
  // These are zero-width ranges: combining diacritical marks and their extensions, zero-width
  // space, joiners and direction marks, combining marks for symbols, variation selectors and
  // combining half marks.
  if (in_range(cp, 0x0300, 0x036F) || in_range(cp, 0x1AB0, 0x1AFF) ||
      in_range(cp, 0x1DC0, 0x1DFF) || in_range(cp, 0x200B, 0x200F) ||
      in_range(cp, 0x20D0, 0x20FF) || in_range(cp, 0xFE00, 0xFE0F) ||
      in_range(cp, 0xFE20, 0xFE2F)) {
    return 0;
  }
  // These are two-column ranges: Hangul Jamo and syllables, CJK radicals, kana, ideographs and
  // compatibility forms, Yi, full-width forms, emoji blocks, and the supplementary ideograph
  // planes.
  if (in_range(cp, 0x1100, 0x115F) || in_range(cp, 0x2E80, 0x303E) ||
      in_range(cp, 0x3041, 0x33FF) || in_range(cp, 0x3400, 0x4DBF) ||
      in_range(cp, 0x4E00, 0x9FFF) || in_range(cp, 0xA000, 0xA4CF) ||
      in_range(cp, 0xAC00, 0xD7A3) || in_range(cp, 0xF900, 0xFAFF) ||
      in_range(cp, 0xFE30, 0xFE4F) || in_range(cp, 0xFF00, 0xFF60) ||
      in_range(cp, 0xFFE0, 0xFFE6) || in_range(cp, 0x1F300, 0x1F64F) ||
      in_range(cp, 0x1F900, 0x1F9FF) || in_range(cp, 0x20000, 0x2FFFD) ||
      in_range(cp, 0x30000, 0x3FFFD)) {
    return 2;
  }
  return 1;
}

// Empty fields are skipped, so a missing rate or prompt leaves no doubled separator. Two blanks go
// only between fields, never before the first one.
void append_field(std::string* line, const std::string& field) {
  if (field.empty()) return;
  if (!line->empty()) *line += "  ";
  *line += field;
}

}  // namespace

// The bar rounds down through integer division. For example, 42 % of 20 cells is 840 / 100 = 8 '#'
// and 12 '-', and 99 % of 10 cells is 9 '#'. Negative cells become 0 and give "[]".
std::string format_percent_bar(int percent, int cells) {
  percent = std::clamp(percent, 0, 100);
  cells = std::max(cells, 0);
  const int filled = percent * cells / 100;
  std::string bar = "[";
  bar.append(static_cast<size_t>(filled), '#');
  bar.append(static_cast<size_t>(cells - filled), '-');
  bar += ']';
  return bar;
}

std::string format_rate(double bytes_per_second) {
  // The negated test sends zero, negative rates and NaN to "0 B/s" before binary_units_text sees
  // them.
  if (!(bytes_per_second > 0.0)) return "0 B/s";
  return services::binary_units_text(bytes_per_second, 3, "/s");
}

// Seconds are dropped once hours are shown. For example, 3725 s gives 1 h, 2 min, 5 s and prints
// "1 h 02 min left", while 65 s gives "1 min 05 s left". The 64-byte buffer holds the longest text
// a uint32_t can produce.
std::string format_remaining(uint32_t seconds) {
  const unsigned hours = seconds / 3600;
  const unsigned minutes = seconds % 3600 / 60;
  const unsigned secs = seconds % 60;
  char text[64];
  if (hours > 0) {
    std::snprintf(text, sizeof text, "%u h %02u min left", hours, minutes);
  } else if (minutes > 0) {
    std::snprintf(text, sizeof text, "%u min %02u s left", minutes, secs);
  } else {
    std::snprintf(text, sizeof text, "%u s left", secs);
  }
  return text;
}

// Each step removes the byte length decoded for one character and adds its columns, so malformed
// bytes still move the scan forward and count one column each.
int display_columns(std::string_view text) {
  int columns = 0;
  while (!text.empty()) {
    size_t length = 0;
    const int32_t cp = decode_utf8_char(text, &length);
    columns += code_point_columns(cp);
    text.remove_prefix(length);
  }
  return columns;
}

// The scan stops before the first character that would pass the limit, so a wide character is
// never half shown. For example, "日本x" at 3 columns keeps "日" (2 columns), because adding "本"
// would make 4. A zero-width mark right after the last fitting character is still kept.
std::string cut_to_columns(std::string_view text, int columns) {
  size_t end = 0;
  int used = 0;
  while (end < text.size()) {
    size_t length = 0;
    const int32_t cp = decode_utf8_char(text.substr(end), &length);
    const int width = code_point_columns(cp);
    if (used + width > columns) break;
    used += width;
    end += length;
  }
  return std::string(text.substr(0, end));
}

// With a bar, the percentage is padded to three places so the line does not shift as it grows. The
// bar has 20 cells when the width is unknown (0) or at least 60, and 10 cells otherwise.
std::string format_progress_line(const ProgressView& view, const ProgressLineStyle& style) {
  const int percent = std::clamp(static_cast<int>(view.percent), 0, 100);
  std::string line;
  if (style.with_bar) {
    const int cells = style.columns == 0 || style.columns >= 60 ? 20 : 10;
    line = format_percent_bar(percent, cells);
  }
  char percent_text[16];
  std::snprintf(percent_text, sizeof percent_text, style.with_bar ? "%3d%%" : "%d%%", percent);
  if (!line.empty()) line += ' ';
  line += percent_text;

  // Work done is total minus remaining, taken as 0 when remaining is not below total. For example,
  // done 2048 units at 512 bytes each over elapsed 2 gives a rate of 524288 B/s.
  const uint64_t done = view.remaining < view.total ? view.total - view.remaining : 0;
  if (view.elapsed > 0 && done > 0) {
    const double bytes = static_cast<double>(done) * static_cast<double>(style.bytes_per_unit);
    append_field(&line, format_rate(bytes / static_cast<double>(view.elapsed)));
    if (percent < 100) append_field(&line, format_remaining(view.remain_seconds));
  }
  append_field(&line, sanitize_text(view.sub_prompt_text, false));
  // The line is cut only after every field is added, so on a narrow terminal the prompt goes
  // first, then the time left.
  if (style.columns > 0) line = cut_to_columns(line, style.columns - 1);
  return line;
}

}  // namespace tav::cli
