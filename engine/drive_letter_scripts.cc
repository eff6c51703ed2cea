// Drive-letter scripts and their run through the partitioning tool.
#include "engine/drive_letter_scripts.h"

#include <cctype>
#include <fstream>

#include "core/console_pipe.h"
#include "core/program_dir.h"
#include "core/trace.h"
#include "disk/part_record.h"
#include "disk/tool_run.h"

namespace tav::engine {

namespace {

constexpr size_t kMaxWholeDiskScript = 1023;

std::string line(const std::string& text) { return text + "\r\n"; }

// Appends `block` unless the script would pass the limit with it and the closing line.
void append_bounded(std::string* script, const std::string& block) {
  if (script->size() + block.size() + line("EXIT").size() <= kMaxWholeDiskScript) *script += block;
}

}  // namespace

bool script_letter_counts(char letter) {
  const char upper = char(std::toupper(static_cast<unsigned char>(letter)));
  return upper >= 'C' && upper <= 'Z';
}

std::string whole_disk_remove_script(uint32_t disk_number, const std::vector<ScriptPartition>& parts) {
  std::string script = line("SELECT DISK " + std::to_string(disk_number));
  for (const ScriptPartition& p : parts) {
    std::string block = line("SELECT PARTITION " + std::to_string(p.number));
    if (script_letter_counts(p.letter)) block += line(std::string("REMOVE LETTER=") + p.letter + " NOERR");
    block += line("REMOVE NOERR");
    append_bounded(&script, block);
  }
  return script + line("EXIT");
}

std::string whole_disk_assign_script(uint32_t disk_number, const std::vector<ScriptPartition>& parts) {
  std::string script = line("SELECT DISK " + std::to_string(disk_number));
  for (const ScriptPartition& p : parts) {
    if (!script_letter_counts(p.letter)) continue;
    append_bounded(&script, line("SELECT PARTITION " + std::to_string(p.number)) +
                                line(std::string("ASSIGN LETTER=") + p.letter + " NOERR"));
  }
  return script + line("EXIT");
}

std::vector<ScriptPartition> script_partitions(const _DISK_INFOMATION& disk) {
  std::vector<ScriptPartition> out;
  for (const auto& p : disk.parts) {
    if (p->sector_count == 0 || disk::part_type(*p) == 0 || disk::part_is_extended(*p)) continue;
    out.push_back({p->dev_num, disk::part_drive_letter(*p)});
  }
  return out;
}

std::string find_partition_tool() {
  const std::string own = suite_program("diskpart");
  if (!own.empty()) return own;
  return find_program("diskpart");
}

Status run_partition_script(const std::string& script) {
  const std::string tool = find_partition_tool();
  if (tool.empty()) return Status::not_supported("no diskpart in the program directory or on PATH");
  const std::string file = program_file("scripts.txt");
  {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out << script;
    out.flush();
    if (!out) return Status::io_error("cannot write the drive-letter script " + file);
  }
  disk::ToolRun run;
  const std::vector<std::string> argv = {tool, "/s", file};
  if (!run.run(argv)) {
    return Status::io_error(disk::describe_command(argv) + " failed: " + run.last_lines(3));
  }
  TAV_TRACE(kTraceInfo, 0, "%s: %s", disk::describe_command(argv).c_str(), run.output().c_str());
  return Status::ok();
}

}  // namespace tav::engine
