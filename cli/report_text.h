// The engine's report texts as the terminal shows them: a report starts with the place that made
// it ("backup_run.cc(335)-end_partition_data."), which the trace keeps and the user needs only
// with --verbose.
#pragma once

#include <string>
#include <string_view>

namespace tav::cli {

// `text` without a leading "FILE(LINE)-FUNCTION." or "FILE(LINE)-FUNCTION: " (FILE without blanks
// or '/', LINE digits, FUNCTION an identifier, possibly qualified or an operator); unchanged when
// it has none.
std::string without_report_position(std::string_view text);

// The report as the face shows it: whole with `verbose`, else without its position.
std::string report_for_user(std::string_view text, bool verbose);

}  // namespace tav::cli
