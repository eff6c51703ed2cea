// A request to the rescue program that the kernel command line of the rescue entry carries: which
// flow to run unattended and on which snapshot, chosen before the reboot (a one-key restore
// chosen on the running system, a backup of a root no snapshot can freeze) or by a test.
// Words: "tav.flow=RestoreSnap|CreateSnap", "tav.snapshot=N|latest", "tav.after=reboot|poweroff|
// shell" (what the rescue system does after the program; read by its start script).
// Application services (TavPub2).
#pragma once

#include <cstdint>
#include <string>

namespace tav::services {

struct RescueRequest {
  enum class Flow { kNone, kRestore, kBackup };
  Flow flow = Flow::kNone;
  uint32_t snapshot = 0;  // 0: the latest
  // The words of the request for the kernel command line ("tav.flow=RestoreSnap tav.snapshot=3").
  std::string words() const;
};

// The request in a kernel command line (the text of /proc/cmdline). Unknown words are passed
// over; a word of ours with a value it cannot take makes *error say so and the result false.
bool parse_rescue_request(const std::string& command_line, RescueRequest* request, std::string* error);

// The request of the running kernel (/proc/cmdline): none when it carries none or cannot be read.
bool read_rescue_request(RescueRequest* request, std::string* error);

}  // namespace tav::services
