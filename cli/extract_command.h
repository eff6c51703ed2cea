// `tav extract DIR [--name BASE] --snapshot N --partition K [--force] --to DESTDIR PATH...`:
// copies files and directories out of a partition of a snapshot without mounting it.
#pragma once

#include <ostream>
#include <string>
#include <vector>

#include "cli/cli_options.h"

namespace tav::cli {

// Runs the command with the arguments after "extract". Each PATH lands in DESTDIR under its own
// name (the root's contents land in DESTDIR itself), directories recursively, with names as
// stored, symbolic links as links, modes and times as recorded, owners when run by root, and
// blocks of zeros as holes. Nothing is written outside DESTDIR: a name with "/" or a "." or
// ".." name is refused, and nothing in DESTDIR is followed as a link. Existing files are kept
// (an error) unless --force, which replaces files and links but never a directory. A file that
// cannot be read (a damaged unit under it) is named in an error and removed, and the other files
// are still extracted. Exit status 0 when everything was extracted; 1 when something was not;
// 2 on wrong use; 130 when cancelled.
int run_extract_command(const GlobalOptions& options, const std::vector<std::string>& args, std::ostream& out,
                        std::ostream& err);

}  // namespace tav::cli
