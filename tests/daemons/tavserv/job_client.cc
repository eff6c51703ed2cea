// A client of the service for the tests, run as another user: starts a job and prints what the
// service says, one line each:
//   job ID | progress PERCENT | plan FIRST-LINE | question TICKET BUTTONS TEXT
//   | done RESULT CANCELLED MESSAGE | refused ERROR-NAME MESSAGE
// usage: tavserv_test_client ADDRESS SOURCE DIR [OPTIONS]                 a backup
//        tavserv_test_client ADDRESS --validate DIR [OPTIONS]
//        tavserv_test_client ADDRESS --restore DIR K DEST [OPTIONS]       partition K of the snapshot
//        tavserv_test_client ADDRESS --restore-disk DIR D DEST [OPTIONS]  disk D of the snapshot
//        tavserv_test_client ADDRESS --clone SOURCE DEST [OPTIONS]
//        tavserv_test_client ADDRESS --clone-disk SOURCE DEST [OPTIONS]
//        tavserv_test_client ADDRESS --export DIR K OUTFILE [OPTIONS]
//        OPTIONS: --base B, --type N (backup), --snapshot N, --layout L, --flags N, --temp-dir D,
//                 --replace (export), --answer ANSWER (yes, no, abort, ignore or none; yes when
//                 not given)
//        tavserv_test_client ADDRESS --mount RECORD-IN-HEX MOUNTPOINT   (prints "mounted")
//        tavserv_test_client ADDRESS --unmount MOUNTPOINT               (prints "unmounted")
// Exit status: 0 the job succeeded (or the mount request was done), 1 it did not, 3 refused,
// 2 wrong use.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "core/ui_sink.h"
#include "services/service_client.h"

namespace {

using tav::services::ServiceError;

// The mount requests: 0 done, 3 refused.
int mount_request(const std::string& address, const std::string& what, const std::string& arg1, const std::string& arg2) {
  ServiceError error;
  auto client = tav::services::ServiceClient::connect(address, &error);
  std::vector<uint8_t> reply;
  if (client && what == "--mount") {
    std::vector<uint8_t> record;
    for (size_t i = 0; i + 1 < arg1.size(); i += 2) record.push_back(uint8_t(std::stoul(arg1.substr(i, 2), nullptr, 16)));
    error = client->mount_image(record, arg2, false, &reply);
  } else if (client) {
    error = client->unmount_image(arg1, &reply);
  }
  if (!error.ok()) {
    std::printf("refused %s %s\n", error.name.c_str(), error.message.c_str());
    return 3;
  }
  std::printf("%s\n", what == "--mount" ? "mounted" : "unmounted");
  return 0;
}

int refused(const ServiceError& error) {
  std::printf("refused %s %s\n", error.name.c_str(), error.message.c_str());
  return 3;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 4 && std::strcmp(argv[2], "--mount") == 0) return mount_request(argv[1], argv[2], argv[3], argc > 4 ? argv[4] : "");
  if (argc >= 4 && std::strcmp(argv[2], "--unmount") == 0) return mount_request(argv[1], argv[2], argv[3], "");
  if (argc < 4) {
    std::fprintf(stderr, "usage: %s ADDRESS SOURCE DIR [OPTIONS] (see the source)\n", argv[0]);
    return 2;
  }
  const std::string mode = argv[2];
  // Positional arguments after the mode, by mode.
  const int positionals = mode == "--restore" || mode == "--restore-disk" || mode == "--export" ? 3
                          : mode == "--clone" || mode == "--clone-disk"                         ? 2
                          : mode == "--validate"                                                ? 1
                                                                                                : 0;
  const int first_option = positionals == 0 ? 4 : 3 + positionals;
  if (argc < first_option) return 2;
  std::vector<std::string> pos(argv + 3, argv + first_option);
  std::string answer = "yes", base = "imbackup", layout, temp_dir;
  uint32_t type = 0, snapshot = 0, flags = 0;
  bool replace = false;
  for (int i = first_option; i < argc; ++i) {
    const std::string opt = argv[i];
    if (opt == "--replace") {
      replace = true;
      continue;
    }
    if (i + 1 >= argc) return 2;
    const std::string value = argv[++i];
    if (opt == "--base") base = value;
    else if (opt == "--type") type = uint32_t(std::stoul(value));
    else if (opt == "--snapshot") snapshot = uint32_t(std::stoul(value));
    else if (opt == "--flags") flags = uint32_t(std::stoul(value));
    else if (opt == "--layout") layout = value;
    else if (opt == "--temp-dir") temp_dir = value;
    else if (opt == "--answer") answer = value;
    else return 2;
  }
  ServiceError error;
  auto client = tav::services::ServiceClient::connect(argv[1], &error);
  if (!client) return refused(error);
  uint32_t job = 0;
  if (mode == "--validate") {
    error = client->start_validate(pos[0], base, snapshot, &job);
  } else if (mode == "--export") {
    tav::services::ExportJobArgs a;
    a.dir = pos[0];
    a.base = base;
    a.snapshot = snapshot;
    a.partition = uint32_t(std::stoul(pos[1]));
    a.outfile = pos[2];
    a.replace = replace;
    error = client->start_export(a, &job);
  } else if (positionals > 0) {
    tav::services::WriteJobArgs a;
    a.base = base;
    a.snapshot = snapshot;
    a.flags = flags;
    a.layout = layout;
    a.temp_dir = temp_dir;
    a.whole_disk = mode == "--restore-disk" || mode == "--clone-disk";
    if (mode == "--restore" || mode == "--restore-disk") {
      a.dir = pos[0];
      a.number = uint32_t(std::stoul(pos[1]));
      a.dest = pos[2];
    } else {
      a.source = pos[0];
      a.dest = pos[1];
    }
    error = client->start_write(a, &job);
  } else {
    tav::services::BackupJobArgs a;
    a.source = argv[2];
    a.dir = argv[3];
    a.base = base;
    a.type = type;
    error = client->start_backup(a, &job);
  }
  if (!error.ok()) return refused(error);
  std::printf("job %u\n", job);
  std::fflush(stdout);
  tav::services::ServiceSignal done;
  error = client->follow_job(
      job,
      [](const tav::services::ServiceSignal& s) {
        std::printf("progress %d\n", s.percent);
        std::fflush(stdout);
      },
      [&](const tav::services::ServiceSignal& s) -> std::optional<uint32_t> {
        std::printf("question %llu %u %s\n", static_cast<unsigned long long>(s.ticket), s.buttons, s.text.c_str());
        std::fflush(stdout);
        if (answer == "yes") return tav::kAnswerYes;
        if (answer == "no") return tav::kAnswerNo;
        if (answer == "abort") return tav::kAnswerAbort;
        if (answer == "ignore") return tav::kAnswerIgnore;
        return std::nullopt;
      },
      nullptr, &done,
      [](const tav::services::ServiceSignal& s) {
        std::printf("plan %s\n", s.text.substr(0, s.text.find('\n')).c_str());
        std::fflush(stdout);
      });
  if (!error.ok()) return refused(error);
  std::printf("done %lld %d %s\n", static_cast<long long>(done.result), done.cancelled ? 1 : 0, done.message.c_str());
  return done.result >= 0 ? 0 : 1;
}
