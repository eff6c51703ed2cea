// The update check: its options in "Settings.ini" (section UpdateInfo), whether a check is due,
// and the check itself: the update information file fetched over HTTP (libcurl) into a private
// temporary file with a size cap, and its offer compared with this build. Application services
// (TavPub2). Synchronous and blocking: the programs call it from a worker thread.
#pragma once

#include <cstdint>
#include <string>

struct tagTAVUPDATEOPT {
  std::string Server;  // host name
  uint16_t Port = 80;
  std::string Object;  // path of the information file on the server
  int32_t Interval = 0;  // days between checks
};

// Reads the options (Interval default 0, above 30 -> 7; empty Server -> the built-in host; Port
// 0 -> 80; empty Object -> "/download/tavupdate2.ini"). Always 1.
int TavGetUpdateOption(tagTAVUPDATEOPT& option);
// Writes "Interval". 1, or 0 when the file cannot be written.
int TavSetUpdateInterval(int days);
// 1 when a check is due now: Interval (default 7, above 30 -> 7) days since "LastCheckTime",
// which is then set to now. 0 for Interval 0 (never), and when LastCheckTime lies in the future
// (it is reset to now).
int TavIsCheckedTime();
// 1 an update is offered (its package name and size filled in), 0 no update, -1 this version is
// excluded from the offer, -2 the information could not be fetched (no answer, a status other
// than 200, or more than kUpdateInfoCapBytes).
int TavCheckUpdate(std::string& package_name, int64_t& package_size);

namespace tav::services {

// This build, as the update information names versions and builds.
inline constexpr char kOwnVersion[] = "2.1";
inline constexpr int64_t kOwnBuild = 20110218123837;
// The section of the information file: the product's display name.
inline constexpr char kUpdateInfoSection[] = "Ostvale一键恢复(高级版)";
// The largest information file accepted.
inline constexpr uint64_t kUpdateInfoCapBytes = 64 * 1024;

// Compares two versions numerically part by part ("2.10" > "2.9" > "2.1" = "2.01"); a missing
// part counts as 0. False in *ok (and 0) when either is not digits and dots.
int compare_versions(const std::string& a, const std::string& b, bool* ok);

// The evaluation of a fetched information file (the result convention of TavCheckUpdate, without
// -2): what it offers against kOwnVersion and kOwnBuild.
int evaluate_update_info(const std::string& ini_text, std::string* package_name, int64_t* package_size);

}  // namespace tav::services
