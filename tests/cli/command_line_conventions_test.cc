// The command line as a script or a careful user meets it, through the built program: global
// options anywhere, "--opt=value" and "--", `tav help CMD`, one-line usage errors, one exit
// status per kind of outcome, errors without source positions, questions nobody can answer,
// --json, plain progress lines on stderr, export to stdout and --dry-run.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <regex>

#include "tests/cli/cli_test_support.h"
#include "tests/cli/disk_fixture.h"
#include "tests/cli/json_reader.h"
#include "tests/cli/storage_fixture.h"

namespace tav::cli_test {
namespace {

// "file.cc(123)-function." at the start of a report, as the engine writes it.
bool has_source_position(const std::string& text) {
  // Unanchored search, so the position may sit anywhere in the report. It matches a word-character
  // file name ending in ".cc", a parenthesised number and a dash, as in "reader.cc(88)-". The
  // static regex is built once and shared by every call.
  static const std::regex kPosition(R"([A-Za-z_0-9]+\.cc\([0-9]+\)-)");
  return std::regex_search(text, kPosition);
}

// Counts '\n' characters only, so "a\nb\n" gives 2 but "a\nb" gives 1. A usage error is expected
// to be exactly two newline-terminated lines: the message and the "see 'tav ... --help'" pointer.
size_t count_lines(const std::string& text) { return size_t(std::count(text.begin(), text.end(), '\n')); }

// One command line and what it must give.
struct RunCase {
  // Passed to SCOPED_TRACE so a failure names its case.
  const char* name;
  std::vector<std::string> args;
  int status;
  // An empty string always matches, since find("") returns 0, so "" means stdout is not checked.
  const char* out;  // contained in stdout
  // As with out, "" leaves stderr unchecked.
  const char* err;  // contained in stderr
};

// TwoSnapshotStorageTest supplies storage_, a storage holding two snapshots. scratch_ gives each
// test a fresh directory for runs, copies and output files.
class CommandLineConventionsTest : public TwoSnapshotStorageTest {
 protected:
  // Every run uses scratch_ as its directory, so the captured output and any leftovers land there.
  RunResult tav(const std::vector<std::string>& args) { return run_tav(scratch_, args); }
  // Runs the case and checks its exit status and outputs.
  RunResult expect_run(const RunCase& c) {
    // EXPECT rather than ASSERT, so one bad field still reports the others, and the result is
    // returned for checks specific to the case.
    const RunResult r = tav(c.args);
    EXPECT_TRUE(r.exited) << describe(r);
    EXPECT_EQ(r.exit_status, c.status) << describe(r);
    EXPECT_NE(r.out.find(c.out), std::string::npos) << describe(r);
    EXPECT_NE(r.err.find(c.err), std::string::npos) << describe(r);
    return r;
  }
  TempDir scratch_;
};

TEST_F(CommandLineConventionsTest, ShapesOfTheCommandLine) {
  // A reference, because every case below reads the same storage directory.
  const std::string& dir = storage_->dir;
  const RunCase cases[] = {
      {"help CMD prints that command's help", {"help", "backup"}, 0, "usage: tav backup", ""},
      {"--opt=value", {"list", dir, "--name=imbackup"}, 0, "snapshot", ""},
      {"-- ends the options", {"list", "--", dir}, 0, "snapshot", ""},
      {"--yes after the command", {"list", dir, "--yes"}, 0, "snapshot", ""},
      {"--json before the command", {"--json", "list", dir}, 0, "\"snapshots\"", ""},
      {"--snapshot=N", {"validate", dir, "--snapshot=1", "--no"}, 0, "snapshot 1", ""},
      {"usage error: one line and the pointer", {"backup", dir}, 2, "", "see 'tav backup --help'\n"},
      {"unknown option after --", {"list", "--", "--name"}, 1, "", "tav list:"},
      {"no partition 9 fails like a missing file", {"export", dir, "--snapshot", "1", "--partition", "9",
                                                     scratch_.file("x.img")}, 1, "", "no partition 9"},
      {"no such snapshot", {"validate", dir, "--snapshot", "7"}, 1, "", "no snapshot 7"},
      {"--quiet and --verbose", {"-q", "list", dir, "-v"}, 2, "", "cannot be used together"},
      {"a storage of another base name is named", {"validate", dir, "--name", "mypc"}, 1, "",
       "holds volume files of \"imbackup\" (pick one with --name imbackup)"},
  };
  // Usage errors (status 2) must keep to the two-line shape with an empty stdout. Other statuses
  // only check their substrings.
  for (const RunCase& c : cases) {
    SCOPED_TRACE(c.name);
    const RunResult r = expect_run(c);
    if (c.status == 2) {
      EXPECT_EQ(count_lines(r.err), 2u) << describe(r);
      EXPECT_TRUE(r.out.empty()) << describe(r);
    }
  }
  // The help names the limits --volume-size enforces.
  const RunResult help = tav({"backup", "--help"});
  // Both limits must appear in `backup --help`, the 1M floor and the 3M case for the first
  // partition.
  EXPECT_NE(help.out.find("at least 1M"), std::string::npos) << help.out;
  EXPECT_NE(help.out.find("3M when the first partition"), std::string::npos) << help.out;
}

TEST_F(CommandLineConventionsTest, QuestionsNobodyCanAnswerAndErrorsForPeople) {
  // The copy holds damage that makes the reader ask Abort/Retry/Ignore. An empty string means the
  // copy could not be made.
  const std::string dir = askable_damaged_copy(*storage_, scratch_.file("askable"));
  ASSERT_FALSE(dir.empty());
  // The volume that holds the damage, e.g. first_vol 0 gives "imbackup0.ego". Every case must name
  // it on stderr.
  const std::string volume = "imbackup" + std::to_string(storage_->full.first_vol) + ".ego";
  struct Case {
    const char* name;
    std::vector<std::string> args;
    const char* err;
    // Whether stderr may carry "file.cc(N)-" positions. Only --verbose expects them.
    bool positions;
  };
  const Case cases[] = {
      // No terminal: the safe answer with a note, and --yes does not pretend to answer it.
      {"no terminal", {"validate", dir, "--snapshot", "1"}, "no terminal to ask; answered abort", false},
      {"--yes, no terminal", {"validate", dir, "--snapshot", "1", "--yes"}, "no terminal to ask; answered abort",
       false},
      // --no answers it, and the answer still names the volume.
      {"--no", {"validate", dir, "--snapshot", "1", "--no"}, "(--no)", false},
      {"--verbose shows where", {"validate", dir, "--snapshot", "1", "--verbose"}, "no terminal to ask", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const RunResult r = tav(c.args);
    ASSERT_TRUE(r.exited) << describe(r);
    // All four cases fail with 1: without an answer that goes on, the snapshot does not validate.
    EXPECT_EQ(r.exit_status, 1) << describe(r);
    EXPECT_NE(r.err.find(c.err), std::string::npos) << describe(r);
    EXPECT_NE(r.err.find(volume), std::string::npos) << describe(r);
    EXPECT_NE(r.err.find("does not validate"), std::string::npos) << describe(r);
    EXPECT_EQ(has_source_position(r.err), c.positions) << describe(r);
    // Phrases that must never appear in any of these reports.
    for (const char* stale : {"unknown error", "use --yes or --no", ": Success", "cannot ask"}) {
      EXPECT_EQ(r.err.find(stale), std::string::npos) << stale << "\n" << describe(r);
    }
  }
}

// Stdout must hold only the result, so tools can parse it, while progress goes to stderr.
TEST_F(CommandLineConventionsTest, ScriptsGetJsonAndPlainProgress) {
  const std::string& dir = storage_->dir;
  // Piped: the result alone on stdout, plain progress lines on stderr, up to 100 %.
  RunResult r = tav({"validate", dir, "--snapshot", "2", "--json"});
  ASSERT_TRUE(r.exited) << describe(r);
  ASSERT_EQ(r.exit_status, 0) << describe(r);
  JsonValue doc;
  // The whole of stdout must parse as one JSON document, with no progress text mixed in.
  ASSERT_TRUE(JsonReader::parse(r.out, &doc)) << r.out;
  EXPECT_TRUE(doc["valid"].boolean);
  EXPECT_EQ(doc["snapshot"].u64(), 2u);
  EXPECT_TRUE(doc["problem"].is_null());
  EXPECT_NE(r.err.find("100%"), std::string::npos) << describe(r);
  // Without a terminal, progress must be separate lines rather than redrawn in place with carriage
  // returns.
  EXPECT_EQ(r.err.find('\r'), std::string::npos) << describe(r);

  // Without --json, progress still reaches 100% on stderr and the human result goes to stdout.
  r = tav({"validate", dir, "--snapshot", "2"});
  EXPECT_NE(r.err.find("100%"), std::string::npos) << describe(r);
  EXPECT_NE(r.out.find("every stored unit reads and checks"), std::string::npos) << describe(r);
  // --quiet drops every progress line, leaving stderr empty on success.
  r = tav({"--quiet", "validate", dir, "--snapshot", "2"});
  EXPECT_EQ(r.exit_status, 0) << describe(r);
  EXPECT_TRUE(r.err.empty()) << describe(r);

  // A snapshot that does not validate still gives its JSON, with the problem.
  const std::string damaged = askable_damaged_copy(*storage_, scratch_.file("damaged"));
  ASSERT_FALSE(damaged.empty());
  // --no answers the reader's question so the run ends. It exits 1 yet still prints the JSON, with
  // a non-null problem.
  r = tav({"validate", damaged, "--snapshot", "1", "--json", "--no"});
  EXPECT_EQ(r.exit_status, 1) << describe(r);
  JsonValue failed;
  ASSERT_TRUE(JsonReader::parse(r.out, &failed)) << r.out;
  EXPECT_FALSE(failed["valid"].boolean);
  EXPECT_FALSE(failed["problem"].is_null());
}

TEST_F(CommandLineConventionsTest, BackupSummaryAsJson) {
  const std::string disk = scratch_.file("sample.img");
  // Any failure of the fixture script, including missing tools, skips the test rather than failing
  // it.
  if (shell("bash " + shell_quote(std::string(TAV_SOURCE_DIR) + "/tests/fixtures/make_sample_disk.sh") + " " +
            shell_quote(disk) + " >/dev/null 2>&1") != 0) {
    GTEST_SKIP() << "the sample disk's tools are missing";
  }
  const std::string store = scratch_.file("store");
  // The first backup into an empty store is snapshot 1 and a full one.
  RunResult r = tav({"backup", disk, store, "--json"});
  ASSERT_EQ(r.exit_status, 0) << describe(r);
  JsonValue full;
  ASSERT_TRUE(JsonReader::parse(r.out, &full)) << r.out;  // nothing else on stdout
  EXPECT_EQ(full["snapshot"].u64(), 1u);
  EXPECT_EQ(full["kind"].str(), "full");
  // Local time with a signed hh:mm offset, e.g. "YYYY-MM-DDThh:mm:ss+02:00". There are no
  // fractional seconds and no "Z".
  EXPECT_TRUE(std::regex_match(full["created"].str(),
                               std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d[+-]\d\d:\d\d)")))
      << full["created"].str();
  // The first volume is named after the store path, with base name "imbackup" and volume number 0.
  EXPECT_EQ(full["first_volume"].str(), store + "/imbackup0.ego");
  ASSERT_EQ(full["partitions"].items.size(), 2u);
  EXPECT_EQ(full["partitions"][1].u64(), 2u);
  // Only a loose bound: original_bytes must exceed half of stored_bytes.
  EXPECT_GT(full["original_bytes"].u64(), full["stored_bytes"].u64() / 2);
  EXPECT_NE(r.err.find("100%"), std::string::npos) << describe(r);

  // A second backup into the same store becomes incremental snapshot 2. --quiet keeps stderr empty
  // while the JSON still goes to stdout.
  r = tav({"--quiet", "backup", disk, store, "--json"});
  ASSERT_EQ(r.exit_status, 0) << describe(r);
  JsonValue incremental;
  ASSERT_TRUE(JsonReader::parse(r.out, &incremental)) << r.out;
  EXPECT_EQ(incremental["snapshot"].u64(), 2u);
  EXPECT_EQ(incremental["kind"].str(), "incremental");
  EXPECT_TRUE(r.err.empty()) << describe(r);
}

TEST_F(CommandLineConventionsTest, ExportToStandardOutput) {
  // "-" as the output file sends the partition's bytes to stdout.
  const RunResult r = tav({"export", storage_->dir, "--snapshot", "2", "--partition", "1", "-"});
  ASSERT_TRUE(r.exited) << describe(r);
  ASSERT_EQ(r.exit_status, 0) << r.err;
  // expected() takes a zero-based partition index, so index 0 is "--partition 1".
  const std::vector<uint8_t> expected = storage_->expected(2, 0);
  ASSERT_EQ(r.out.size(), expected.size());
  // The byte-for-byte check; the size was compared first so equal() cannot read past r.out.
  EXPECT_TRUE(std::equal(expected.begin(), expected.end(), reinterpret_cast<const uint8_t*>(r.out.data())));
  // 4096 sectors is partition A, i.e. 2 MiB of 512-byte sectors.
  EXPECT_NE(r.err.find("standard output: 4096 sectors written"), std::string::npos) << r.err;
}

TEST_F(CommandLineConventionsTest, RestoreTakesItsDestinationLikeCloneAndDryRunWritesNothing) {
  // A disk image with one partition large enough for partition A (4096 sectors).
  const std::string disk = scratch_.file("dest.img");
  // An 8 MiB image with one partition at sector 2048 of 8192 sectors (4 MiB), twice the 4096 that
  // A needs. A failure of truncate or sfdisk skips the test.
  if (shell("truncate -s 8M " + shell_quote(disk) + " && echo 'start=2048, size=8192, type=83' | sfdisk -q " +
            shell_quote(disk) + " >/dev/null 2>&1") != 0) {
    GTEST_SKIP() << "sfdisk is not available";
  }
  // The whole image is snapshotted so every case can prove that nothing, not even the partition
  // table, was touched.
  const std::vector<uint8_t> before = read_all(disk);
  const RunCase cases[] = {
      {"positional DEST, dry run", {"restore", storage_->dir, disk + ":1", "--snapshot", "1", "--partition", "1",
                                    "--dry-run"}, 0, "dry run: nothing was written", ""},
      {"--to DEST, dry run", {"restore", storage_->dir, "--to=" + disk + ":1", "--snapshot", "1", "--partition",
                              "1", "--dry-run"}, 0, "dry run: nothing was written", ""},
      // Without a terminal the question is refused, after the summary it asks about.
      {"not confirmed", {"restore", storage_->dir, disk + ":1", "--snapshot", "1", "--partition", "1"}, 1,
       "destination:", "not confirmed"},
  };
  for (const RunCase& c : cases) {
    SCOPED_TRACE(c.name);
    expect_run(c);
    // Checked after each case, including the refused one, which prints the destination summary and
    // then stops.
    EXPECT_TRUE(read_all(disk) == before) << "the destination changed";
  }
}

}  // namespace
}  // namespace tav::cli_test
