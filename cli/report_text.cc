// Taking the source position off an engine report.
#include "cli/report_text.h"

#include <cctype>

namespace tav::cli {

namespace {

// These are the characters allowed in the FILE part. A '/' or a blank ends the scan early, so text
// that starts with a path or an ordinary sentence keeps its first word.
bool is_file_char(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_' || c == '.' || c == '-' || c == '+';
}

bool is_function_char(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_' || c == ':' || c == '~' || c == '(' ||
         c == ')' || c == '<' || c == '>';
}

}  // namespace

// Each test returns the text unchanged on failure. For example,
// "backup_run.cc(335)-end_partition_data.Done" stops FILE at '(', reads the digits 335, passes
// ")-", stops the function at '.', and returns "Done".
std::string without_report_position(std::string_view text) {
  size_t at = 0;
  while (at < text.size() && is_file_char(text[at])) ++at;
  if (at == 0 || at >= text.size() || text[at] != '(') return std::string(text);
  size_t digits = ++at;
  while (at < text.size() && std::isdigit(static_cast<unsigned char>(text[at])) != 0) ++at;
  if (at == digits || text.substr(at, 2) != ")-") return std::string(text);
  at += 2;
  const size_t function = at;
  // The function ends at the first '.' or ": " ("operator()" keeps its parentheses).
  while (at < text.size() && text[at] != '.' && is_function_char(text[at]) &&
         !(text[at] == ':' && at + 1 < text.size() && text[at + 1] == ' ')) {
    ++at;
  }
  // An empty function name, or one that runs to the end with no separator, means this is no
  // position, so nothing is cut.
  if (at == function || at >= text.size()) return std::string(text);
  if (text[at] == '.') return std::string(text.substr(at + 1));
  if (text.substr(at, 2) == ": ") return std::string(text.substr(at + 2));
  return std::string(text);
}

std::string report_for_user(std::string_view text, bool verbose) {
  return verbose ? std::string(text) : without_report_position(text);
}

}  // namespace tav::cli
