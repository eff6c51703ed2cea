// Pieces of the partition tables that `tav disks` and `tav list` print (services/partition_text.h).
#pragma once

#include "services/partition_text.h"

namespace tav::cli {

using services::file_system_text;
using services::pad_column;
using services::partition_type_text;

}  // namespace tav::cli
