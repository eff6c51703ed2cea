// Reading and writing the rescue program's request on the kernel command line.
#include "services/rescue_request.h"

#include <sstream>

#include "core/file_utils.h"

namespace tav::services {

// Turns a RescueRequest into kernel command-line words and back: words() writes them,
// parse_rescue_request reads them from a command line starting from a default request, and
// read_rescue_request feeds it /proc/cmdline. For words(), kNone gives an empty string, kBackup
// only "tav.flow=CreateSnap", and kRestore with snapshot 0 gives "tav.flow=RestoreSnap
// tav.snapshot=latest".
std::string RescueRequest::words() const {
  std::string text;
  switch (flow) {
    case Flow::kNone:
      return text;
    case Flow::kRestore:
      text = "tav.flow=RestoreSnap";
      break;
    case Flow::kBackup:
      text = "tav.flow=CreateSnap";
      break;
  }
  if (flow == Flow::kRestore) text += " tav.snapshot=" + (snapshot == 0 ? std::string("latest") : std::to_string(snapshot));
  return text;
}

bool parse_rescue_request(const std::string& command_line, RescueRequest* request, std::string* error) {
  *request = RescueRequest();
  std::istringstream in(command_line);
  for (std::string word; in >> word;) {
    const size_t eq = word.find('=');
    const std::string key = word.substr(0, eq);
    // A word without '=' gets an empty value, so a bare "tav.flow" or "tav.snapshot" is refused; a
    // repeated word overrides the earlier one.
    const std::string value = eq == std::string::npos ? std::string() : word.substr(eq + 1);
    if (key == "tav.flow") {
      // Compared without case, as the program's switches are.
      std::string lower;
      for (char c : value) lower += char(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
      if (lower == "restoresnap") {
        request->flow = RescueRequest::Flow::kRestore;
      } else if (lower == "createsnap") {
        request->flow = RescueRequest::Flow::kBackup;
      } else {
        *error = "tav.flow=" + value + " on the kernel command line is none of RestoreSnap and CreateSnap";
        return false;
      }
    } else if (key == "tav.snapshot") {
      if (value == "latest") {
        request->snapshot = 0;
        continue;
      }
      uint64_t n = 0;
      // Nine digits keep n below 10^9, inside uint32_t; 0 is refused because it stands for
      // "latest", which, unlike the flow, is matched with its case.
      bool ok = !value.empty() && value.size() <= 9;
      for (char c : value) {
        ok = ok && c >= '0' && c <= '9';
        n = n * 10 + uint64_t(c - '0');
      }
      if (!ok || n == 0) {
        *error = "tav.snapshot=" + value + " on the kernel command line is not a snapshot number or \"latest\"";
        return false;
      }
      request->snapshot = uint32_t(n);
    }
  }
  return true;
}

bool read_rescue_request(RescueRequest* request, std::string* error) {
  std::string text;
  // An unreadable file leaves *error untouched and counts as no request.
  if (read_whole_file("/proc/cmdline", &text) != 0) {
    *request = RescueRequest();
    return true;
  }
  return parse_rescue_request(text, request, error);
}

}  // namespace tav::services
