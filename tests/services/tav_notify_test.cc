// The current ITavNotify: one long operation at a time holds it, the reporting step's types, and
// the copy progress.
#include "services/tav_notify.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

#include "core/language.h"
#include "core/last_error.h"

namespace tav::services {
namespace {

// Records what the code under test sends: each progress value, and each message as "type:text".
// ShowMessage returns 7, so a report that returns 7 must have reached this notify.
class RecordingNotify : public ITavNotify {
 public:
  int IsCanceled() override { return canceled; }
  int OnCode(int) override { return 0; }
  int SetProgress(int percent) override {
    progress.push_back(percent);
    return 1;
  }
  int ShowMessage(unsigned type, const char* text) override {
    shown.push_back(std::to_string(type) + ":" + text);
    return 7;
  }
  int canceled = 0;
  std::vector<int> progress;
  std::vector<std::string> shown;
};

// Only one NotifyClaim holds the current notify at a time. A second claim fails, sets EBUSY as the
// last error and leaves the first claim in place. When the first claim's scope ends, the notify is
// released and a later claim succeeds.
TEST(TavNotify, SecondLongOperationIsRefusedInsteadOfSharingTheNotify) {
  RecordingNotify first, second;
  {
    NotifyClaim a(&first);
    ASSERT_TRUE(a.held());
    NotifyClaim b(&second);
    EXPECT_FALSE(b.held());
    EXPECT_EQ(get_last_error(), uint32_t(EBUSY));
    EXPECT_EQ(current_notify(), &first);
  }
  EXPECT_EQ(current_notify(), nullptr);
  NotifyClaim again(&second);
  EXPECT_TRUE(again.held());
}

TEST(TavNotify, ReportsAndProgressGoToTheCurrentNotifyOnly) {
  // With no claim held, reports and progress return 0 and notify_canceled reads false.
  EXPECT_EQ(notify_report(kNotifyItem, "%s", "nobody"), 0);
  EXPECT_EQ(notify_copy_progress(1, 2), 0);
  EXPECT_FALSE(notify_canceled());
  RecordingNotify n;
  NotifyClaim claim(&n);
  ASSERT_TRUE(claim.held());
  EXPECT_EQ(notify_report(kNotifyItem, "%s", "a.ego"), 7);
  set_last_error(ENOENT);
  // The status-with-last-error type appends CRLF and the formatted text of the thread's last
  // error, as checked below.
  notify_report(kNotifyStatusWithLastError, "Copy %s failed.", "b.ego");
  ASSERT_EQ(n.shown.size(), 2u);
  EXPECT_EQ(n.shown[0], "259:a.ego");
  EXPECT_EQ(n.shown[1], "256:Copy b.ego failed.\r\n" + TavFormatMessage(ENOENT));
  struct Case {
    uint64_t done, total;
    int percent;
  };
  // 50 of 200 gives 25. 300 of 200 stops at 100. 0 of 0 gives 0. 2^62 of 2^63 gives 50, although
  // 2^62 times 100 would not fit in 64 bits.
  const Case cases[] = {{0, 0, 0}, {50, 200, 25}, {300, 200, 100}, {uint64_t(1) << 62, uint64_t(1) << 63, 50}};
  for (const Case& c : cases) notify_copy_progress(c.done, c.total);
  EXPECT_EQ(n.progress, (std::vector<int>{0, 25, 100, 50}));
  n.canceled = 1;
  EXPECT_TRUE(notify_canceled());
}

}  // namespace
}  // namespace tav::services
