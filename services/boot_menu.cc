// The GRUB 2 entry of the rescue system: install, removal, the installed test and the one-time
// boot with a request.
#include "services/boot_menu.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "core/console_pipe.h"
#include "core/file_utils.h"
#include "core/ini_file.h"
#include "core/program_dir.h"
#include "core/tav_cfg.h"
#include "core/trace.h"
#include "disk/tool_run.h"
#include "services/notify_copy.h"

namespace tav::services {

namespace {

constexpr char kRecordSection[] = "Entry";

bool exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

bool is_dir(const std::string& path) { return TavIsDir(path.c_str()) != 0; }

std::string joined(const std::string& dir, const std::string& name) {
  std::string path = dir;
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  if (path == "/") return "/" + name;
  return path + "/" + name;
}

std::string read_text(const std::string& path) {
  std::string bytes;
  return read_whole_file(path, &bytes) == 0 ? bytes : std::string();
}

bool config_has_entry(const std::string& config) {
  return config.find(std::string("--id ") + kGrubEntryId + " ") != std::string::npos ||
         config.find(std::string("--id '") + kGrubEntryId + "'") != std::string::npos;
}

std::string record_path(const RescuePlace& place) { return joined(place.rescue(), kEntryRecordName); }

// The configuration tool for the place: argv without "-o FILE", or empty with *why.
std::vector<std::string> config_tool(const RescuePlace& place, std::string* why) {
  const std::string own = suite_program("grub-mkconfig");
  if (!own.empty()) return {"env", std::string("TAV_GRUB_ROOT=") + place.root_dir, own};
  if (place.root_dir != "/") {
    *why = "the GRUB configuration of " + place.root_dir +
           " cannot be made here: grub-mkconfig reads this machine's /etc/grub.d, and the program directory has no "
           "grub-mkconfig for another root";
    return {};
  }
  std::string tool = find_program("grub-mkconfig");
  if (tool.empty() && ::access("/usr/sbin/grub-mkconfig", X_OK) == 0) tool = "/usr/sbin/grub-mkconfig";
  if (tool.empty()) {
    *why = "grub-mkconfig is not installed (package grub2-common)";
    return {};
  }
  return {tool};
}

bool run_config_tool(const RescuePlace& place, std::string* error) {
  std::vector<std::string> argv = config_tool(place, error);
  if (argv.empty()) return false;
  argv.push_back("-o");
  argv.push_back(place.grub_config());
  disk::ToolRun run;
  if (!run.run(argv)) {
    *error = disk::describe_command(argv) + " failed: " + run.last_lines(4);
    return false;
  }
  return true;
}

std::string grub_editenv() {
  std::string tool = suite_program("grub-editenv");
  if (tool.empty()) tool = find_program("grub-editenv");
  return tool;
}

bool run_editenv(const RescuePlace& place, const std::vector<std::string>& words, std::string* error) {
  const std::string tool = grub_editenv();
  if (tool.empty()) {
    *error = "grub-editenv is not installed (package grub-common)";
    return false;
  }
  std::vector<std::string> argv = {tool, place.grub_env()};
  argv.insert(argv.end(), words.begin(), words.end());
  disk::ToolRun run;
  if (!run.run(argv)) {
    *error = disk::describe_command(argv) + " failed: " + run.last_lines(4);
    return false;
  }
  return true;
}

// The value of `name` in the grubenv, or empty.
std::string env_value(const RescuePlace& place, const std::string& name) {
  const std::string text = read_text(place.grub_env());
  const std::string key = "\n" + name + "=";
  const std::string padded = "\n" + text;
  const size_t at = padded.find(key);
  if (at == std::string::npos) return {};
  const size_t begin = at + key.size();
  return padded.substr(begin, padded.find('\n', begin) - begin);
}

// The UUID and path GRUB finds the rescue directory by.
bool rescue_location(const RescuePlace& place, std::string* uuid, std::string* path, std::string* error) {
  *uuid = place.rescue_fs_uuid;
  *path = place.rescue_fs_path;
  if (!uuid->empty() && !path->empty()) return true;
  if (uuid->empty()) {
    std::string probe = find_program("grub-probe");
    if (probe.empty() && ::access("/usr/sbin/grub-probe", X_OK) == 0) probe = "/usr/sbin/grub-probe";
    disk::ToolRun run;
    if (probe.empty() || !run.run({probe, "--target=fs_uuid", place.rescue()}) || run.lines().empty()) {
      *error = "cannot tell the file system of " + place.rescue() + " (grub-probe: " +
               (probe.empty() ? std::string("not installed") : run.output()) + ")";
      return false;
    }
    *uuid = run.lines().front();
  }
  if (path->empty()) {
    const std::string relpath = find_program("grub-mkrelpath");
    disk::ToolRun run;
    if (relpath.empty() || !run.run({relpath, place.rescue()}) || run.lines().empty()) {
      *error = "cannot tell the path of " + place.rescue() + " on its file system (grub-mkrelpath: " +
               (relpath.empty() ? std::string("not installed") : run.output()) + ")";
      return false;
    }
    *path = run.lines().front();
  }
  return true;
}

}  // namespace

std::string RescuePlace::rescue() const {
  std::string dir = rescue_dir.empty() ? joined(boot_dir, kRescueDirName) : rescue_dir;
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  return dir;
}
std::string RescuePlace::grub_dir() const { return joined(boot_dir, "grub"); }
std::string RescuePlace::grub_config() const { return joined(grub_dir(), "grub.cfg"); }
std::string RescuePlace::grub_env() const { return joined(grub_dir(), "grubenv"); }
std::string RescuePlace::grub_script() const { return joined(joined(root_dir, "etc/grub.d"), kGrubScriptName); }

RescuePlace default_rescue_place() {
  const CTavCfg cfg(program_file("Settings.ini"));
  RescuePlace place;
  cfg.GetStringValue("Rescue", "RootDir", place.root_dir, "/");
  cfg.GetStringValue("Rescue", "BootDir", place.boot_dir, "/boot");
  cfg.GetStringValue("Rescue", "RescueDir", place.rescue_dir, "");
  return place;
}

bool has_grub2(const RescuePlace& place, std::string* why) {
  if (!exists(place.grub_config())) {
    *why = "this system does not start through GRUB 2 (there is no " + place.grub_config() + ")";
    return false;
  }
  const std::string grub_d = joined(place.root_dir, "etc/grub.d");
  if (!is_dir(grub_d)) {
    *why = "this system's GRUB 2 configuration is not made from " + grub_d + " (no such directory)";
    return false;
  }
  return true;
}

std::string grub_script_text(const std::string& fs_uuid, const std::string& fs_path) {
  std::string dir = fs_path;
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  const std::string prefix = dir == "/" ? std::string() : dir;
  // Single quotes keep GRUB's own variables for GRUB; the configuration tool's variables
  // (GRUB_CMDLINE_LINUX) are filled in when the configuration is made.
  return std::string(
             "#!/bin/sh\n"
             "# The one-key recovery entry: boots the rescue system of tav. Written by `tav rescue install`,\n"
             "# removed by `tav rescue remove`; do not edit.\n"
             "set -e\n"
             "cat <<'EOF'\n"
             "menuentry '恢复到过去的某个时间点 (tav rescue)' --id ") +
         kGrubEntryId +
         " {\n"
         "\tinsmod part_msdos\n"
         "\tinsmod part_gpt\n"
         "\tinsmod ext2\n"
         "\tinsmod fat\n"
         "\tsearch --no-floppy --fs-uuid --set=root " +
         fs_uuid +
         "\n"
         "\tset tav_args=\"${" + kRequestVariable + "}\"\n"
         "\tif [ -n \"${" + kRequestVariable + "}\" ]; then\n"
         "\t\tset " + kRequestVariable + "=\n"
         "\t\tsave_env " + kRequestVariable + "\n"
         "\tfi\n"
         "EOF\n"
         "printf '\\tlinux " + prefix + "/vmlinuz %s tav.rescue ${tav_args}\\n' \"${GRUB_CMDLINE_LINUX}\"\n"
         "cat <<'EOF'\n"
         "\tinitrd " + prefix + "/initrd.img\n"
         "}\n"
         "EOF\n";
}

bool grub_entry_installed(const RescuePlace& place) {
  return exists(place.grub_script()) && config_has_entry(read_text(place.grub_config()));
}

bool install_grub_entry(const RescuePlace& place, std::string* error) {
  if (!has_grub2(place, error)) return false;
  std::string uuid, fs_path;
  if (!rescue_location(place, &uuid, &fs_path, error)) return false;
  if (std::vector<std::string> tool = config_tool(place, error); tool.empty()) return false;
  if (!create_directories(place.rescue())) {
    *error = "cannot create " + place.rescue() + ": " + std::strerror(errno);
    return false;
  }
  CTavCfg record(record_path(place));
  const std::string config = read_text(place.grub_config());
  const std::string saved = joined(place.rescue(), kSavedGrubConfigName);
  bool saved_now = false;
  // The first install keeps the configuration it found; a configuration that already holds our
  // entry (an install whose record was lost) is no configuration to go back to.
  if (!exists(saved) && !config_has_entry(config)) {
    if (write_file_atomically(saved, config) != 0) {
      *error = "cannot save the GRUB configuration to " + saved + ": " + std::strerror(errno);
      return false;
    }
    saved_now = true;
  }
  bool env_created = false;
  if (!exists(place.grub_env())) {
    if (!run_editenv(place, {"create"}, error)) {
      if (saved_now) ::unlink(saved.c_str());
      return false;
    }
    env_created = true;
  }
  const bool script_existed = exists(place.grub_script());
  const std::string old_script = read_text(place.grub_script());
  auto undo = [&] {
    if (script_existed) {
      write_file_atomically(place.grub_script(), old_script);
    } else {
      ::unlink(place.grub_script().c_str());
    }
    if (saved_now) {
      write_file_atomically(place.grub_config(), config);
      ::unlink(saved.c_str());
    }
    if (env_created) ::unlink(place.grub_env().c_str());
  };
  if (write_file_atomically(place.grub_script(), grub_script_text(uuid, fs_path)) != 0 ||
      ::chmod(place.grub_script().c_str(), 0755) != 0) {
    *error = "cannot write " + place.grub_script() + ": " + std::strerror(errno);
    undo();
    return false;
  }
  if (!run_config_tool(place, error)) {
    undo();
    return false;
  }
  const std::string made = read_text(place.grub_config());
  if (!config_has_entry(made)) {
    *error = "the GRUB configuration made by grub-mkconfig does not hold the rescue entry (is " + place.grub_script() +
             " run by it?)";
    undo();
    return false;
  }
  record.SetStringValue(kRecordSection, "ConfigCrc", std::to_string(crc32_of(made)).c_str());
  if (env_created) record.SetInt32Value(kRecordSection, "CreatedEnv", 1, false, false);
  return true;
}

bool remove_grub_entry(const RescuePlace& place, std::string* error) {
  const bool script = exists(place.grub_script());
  const std::string config = read_text(place.grub_config());
  const CTavCfg record(record_path(place));
  const std::string saved = joined(place.rescue(), kSavedGrubConfigName);
  if (!script && !config_has_entry(config)) {
    ::unlink(saved.c_str());
    remove_ini_file(record_path(place));
    return true;
  }
  if (script && ::unlink(place.grub_script().c_str()) != 0) {
    *error = "cannot remove " + place.grub_script() + ": " + std::strerror(errno);
    return false;
  }
  std::string made_crc;
  record.GetStringValue(kRecordSection, "ConfigCrc", made_crc, "");
  std::string saved_config;
  const bool have_saved = read_whole_file(saved, &saved_config) == 0;
  if (have_saved && !made_crc.empty() && made_crc == std::to_string(crc32_of(config))) {
    // Nothing ran the tool since our install: the configuration goes back byte for byte.
    if (write_file_atomically(place.grub_config(), saved_config) != 0) {
      *error = "cannot write " + place.grub_config() + ": " + std::strerror(errno);
      return false;
    }
  } else if (config_has_entry(config) && !run_config_tool(place, error)) {
    return false;
  }
  if (record.GetInt32Value(kRecordSection, "CreatedEnv", 0, false, false) != 0) {
    ::unlink(place.grub_env().c_str());
  } else if (exists(place.grub_env())) {
    std::vector<std::string> words = {"unset", kRequestVariable};
    if (env_value(place, "next_entry") == kGrubEntryId) words.push_back("next_entry");
    if (!run_editenv(place, words, error)) return false;
  }
  ::unlink(saved.c_str());
  remove_ini_file(record_path(place));
  return true;
}

bool set_rescue_boot_once(const RescuePlace& place, const std::string& request, std::string* error) {
  if (!grub_entry_installed(place)) {
    *error = "the rescue entry is not installed in " + place.grub_config() + " (see `tav rescue install`)";
    return false;
  }
  if (request.find_first_of("\n\\'\"$") != std::string::npos) {
    *error = "a request may not hold line breaks, quotes, '\\' or '$'";
    return false;
  }
  std::vector<std::string> words = {"set", std::string("next_entry=") + kGrubEntryId};
  words.push_back(std::string(kRequestVariable) + "=" + request);
  return run_editenv(place, words, error);
}

bool clear_rescue_boot_once(const RescuePlace& place, std::string* error) {
  if (!exists(place.grub_env())) return true;
  std::vector<std::string> words = {"unset", kRequestVariable};
  if (env_value(place, "next_entry") == kGrubEntryId) words.push_back("next_entry");
  return run_editenv(place, words, error);
}

}  // namespace tav::services

int TavIsGrubMbrInstall(long disk_number) {
  (void)disk_number;
  return tav::services::grub_entry_installed(tav::services::default_rescue_place()) ? 1 : 0;
}

int TavUninstallGrubMbr(long disk_number, char drive) {
  (void)disk_number, (void)drive;
  std::string error;
  if (tav::services::remove_grub_entry(tav::services::default_rescue_place(), &error)) return 1;
  TAV_TRACE(tav::kTraceError, 0, "Uninstall of the rescue entry failed: %s", error.c_str());
  return 0;
}
