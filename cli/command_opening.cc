// The opening and the failure lines the commands share.
#include "cli/command_opening.h"

#include "cli/command_line.h"

namespace tav::cli {

// Writes the usage text exactly as given, with no name prefix. This is also what
// CommandOpening::parse returns through when the parsed arguments ask for help.
int CommandOpening::help() const {
  out_ << usage_;
  return kExitOk;
}

// With a command name, both lines carry it, e.g. "tav delete: MESSAGE" then "see 'tav delete
// --help'". With null, both say plain "tav".
int usage_error(std::ostream& err, const char* command, const std::string& message) {
  const std::string tav = command != nullptr ? std::string("tav ") + command : std::string("tav");
  err << tav << ": " << message << "\nsee '" << tav << " --help'\n";
  return kExitUsage;
}

int CommandOpening::usage_error(const std::string& message) const { return cli::usage_error(err_, name_, message); }

// fail() and cancelled() write the same line and differ only in the exit status they return: 1
// versus 130.
int CommandOpening::fail(const std::string& message) const {
  err_ << "tav " << name_ << ": " << message << '\n';
  return kExitFailure;
}

int CommandOpening::cancelled(const std::string& message) const {
  err_ << "tav " << name_ << ": " << message << '\n';
  return kExitCancelled;
}

}  // namespace tav::cli
