// The source position in front of an engine report: taken off for the user, kept with --verbose,
// and text that merely looks like one is left alone.
#include "cli/report_text.h"

#include <gtest/gtest.h>

namespace tav::cli {
namespace {

TEST(ReportTextTest, PositionsAreTakenOffOnlyWhereTheyAre) {
  struct Case {
    const char* text;
    const char* shown;
  };
  const Case cases[] = {
      {"backup_run.cc(335)-end_partition_data.cannot write: No space left", "cannot write: No space left"},
      {"unit_cache.cc(39)-load_cache_unit: inflate error", "inflate error"},
      {"x.cc(1)-operator().bad", "bad"},
      {"a.cc(12)-Ns::Cls::run.done. more", "done. more"},
      {"no position here", "no position here"},
      {"disk.img(2): not a position", "disk.img(2): not a position"},
      {"f.cc()-g.text", "f.cc()-g.text"},
      {"f.cc(7)-.text", "f.cc(7)-.text"},
      {"f.cc(7)-g", "f.cc(7)-g"},
      {"dir/f.cc(7)-g.text", "dir/f.cc(7)-g.text"},
      {"", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(report_for_user(c.text, false), c.shown);
    EXPECT_EQ(report_for_user(c.text, true), c.text);
  }
}

}  // namespace
}  // namespace tav::cli
