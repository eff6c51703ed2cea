// `tav delete DIR [--name BASE] --snapshot N [--with-dependents]`: removes the volume files of a
// snapshot, refusing while other snapshots continue it.
#pragma once

#include <ostream>
#include <string>
#include <vector>

#include "cli/cli_options.h"

namespace tav::cli {

// Runs the command with the arguments after "delete". Exit status 0 when the snapshot's volume
// files (and with --with-dependents those of the snapshots that continue it) were removed; 1
// when the storage or snapshot is not there, other snapshots depend on it (they are named), a
// backup is writing into the storage, or a file could not be removed; 2 on wrong use.
int run_delete_command(const GlobalOptions& options, const std::vector<std::string>& args, std::ostream& out,
                       std::ostream& err);

}  // namespace tav::cli
