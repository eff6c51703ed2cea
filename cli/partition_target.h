// Partitions named on the command line of `tav restore` and `tav clone`: DEVICE-OR-IMAGE[:K],
// found and described by the application services the service's jobs use as well.
#pragma once

#include "services/partition_names.h"
#include "services/partition_text.h"

namespace tav::cli {

using services::describe_contents;
using services::describe_partition;
using services::find_named_partition;
using services::MachineDisks;
using services::NamedPartition;
using services::parse_partition_name;
using services::partition_display_name;
using services::partition_spelling;
using services::PartitionName;
using services::same_file;

}  // namespace tav::cli
