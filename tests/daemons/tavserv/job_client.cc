// A client of the service for the tests, run as another user: starts a backup job and prints
// what the service says, one line each:
//   job ID | progress PERCENT | question TICKET BUTTONS TEXT | done RESULT CANCELLED MESSAGE
//   | refused ERROR-NAME MESSAGE
// usage: tavserv_test_client ADDRESS SOURCE DIR [--base B] [--type N] [--answer ANSWER]
//        tavserv_test_client ADDRESS --validate DIR [--answer ANSWER]
//        (ANSWER: yes, no, abort, ignore or none; yes when not given)
//        tavserv_test_client ADDRESS --mount RECORD-IN-HEX MOUNTPOINT   (prints "mounted")
//        tavserv_test_client ADDRESS --unmount MOUNTPOINT               (prints "unmounted")
// Exit status: 0 the job added its snapshot (or the mount request was done), 1 it did not,
// 3 refused, 2 wrong use.
#include <cstdio>
#include <cstring>
#include <string>

#include "core/ui_sink.h"
#include "services/service_client.h"

namespace {

// The mount requests: 0 done, 3 refused.
int mount_request(const std::string& address, const std::string& what, const std::string& arg1, const std::string& arg2) {
  tav::services::ServiceError error;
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

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 4 && std::strcmp(argv[2], "--mount") == 0) return mount_request(argv[1], argv[2], argv[3], argc > 4 ? argv[4] : "");
  if (argc >= 4 && std::strcmp(argv[2], "--unmount") == 0) return mount_request(argv[1], argv[2], argv[3], "");
  if (argc < 4) {
    std::fprintf(stderr, "usage: %s ADDRESS SOURCE DIR [--base B] [--type N] [--answer yes|no|none]\n", argv[0]);
    return 2;
  }
  tav::services::BackupJobArgs args;
  args.source = argv[2];
  args.dir = argv[3];
  std::string answer = "yes";
  for (int i = 4; i + 1 < argc; i += 2) {
    const std::string opt = argv[i];
    if (opt == "--base") args.base = argv[i + 1];
    else if (opt == "--type") args.type = uint32_t(std::stoul(argv[i + 1]));
    else if (opt == "--answer") answer = argv[i + 1];
    else return 2;
  }
  tav::services::ServiceError error;
  auto client = tav::services::ServiceClient::connect(argv[1], &error);
  if (!client) {
    std::printf("refused %s %s\n", error.name.c_str(), error.message.c_str());
    return 3;
  }
  uint32_t job = 0;
  if (args.source == "--validate") {
    error = client->start_validate(args.dir, args.base, 0, &job);
  } else {
    error = client->start_backup(args, &job);
  }
  if (!error.ok()) {
    std::printf("refused %s %s\n", error.name.c_str(), error.message.c_str());
    return 3;
  }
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
      nullptr, &done);
  if (!error.ok()) {
    std::printf("refused %s %s\n", error.name.c_str(), error.message.c_str());
    return 3;
  }
  std::printf("done %lld %d %s\n", static_cast<long long>(done.result), done.cancelled ? 1 : 0, done.message.c_str());
  return done.result >= 0 ? 0 : 1;
}
