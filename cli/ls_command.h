// `tav ls DIR [--name BASE] --snapshot N --partition K [PATH]`: lists a directory of a
// partition of a snapshot, read through the snapshot sector reader without mounting.
#pragma once

#include <ostream>
#include <string>
#include <vector>

#include "cli/cli_options.h"
#include "disk/fs_browse.h"

namespace tav::cli {

// Runs the command with the arguments after "ls". One line per entry on `out`, sorted by name:
// type and permissions, owner and group (numbers, "-" where the file system keeps none), size in
// bytes, modification time (local), name, and " -> TARGET" for symbolic links; a PATH that is
// not a directory lists itself. Names that are not printable UTF-8 are shown quoted and escaped.
// Exit status 0; 1 when the storage, snapshot, partition or PATH is not there, the file system
// is not one of ext2/3/4, NTFS or FAT, or something could not be read; 2 on wrong use.
int run_ls_command(const GlobalOptions& options, const std::vector<std::string>& args, std::ostream& out,
                   std::ostream& err);

// The ten-character type and permission column of `ls -l` ("drwxr-xr-x").
std::string mode_column(const disk::FsNode& node);

}  // namespace tav::cli
