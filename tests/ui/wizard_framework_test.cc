// The wizard framework driven through its real widgets: the page rules (which buttons a page
// gets, when Next is enabled, where Next, Back, Finish and Cancel lead) as a table, the header
// band, the close rules, the dialog and frame geometry rules, and the shared progress page with
// a scripted operation (progress, a question, the end, a cancel, hiding).
#include <QLabel>
#include <QPushButton>
#include <QTest>
#include <QTextEdit>
#include <QVBoxLayout>

#include <functional>
#include <vector>

#include "core/ui_sink.h"
#include "tests/ui/gui_test_support.h"
#include "ui/progress_page.h"
#include "ui/skin.h"
#include "ui/tav_dialog.h"
#include "ui/tav_frame.h"
#include "ui/tav_page.h"
#include "ui/tav_tray.h"
#include "ui/tav_wizard.h"
#include "ui/ui_texts.h"

using namespace tav::ui;
using namespace tav::gui_test;

namespace {

// A page whose answers the test sets.
class ScriptedPage : public CTavPage {
 public:
  ScriptedPage(const QString& title, int buttons) {
    SetHeader(title, title.isEmpty() ? QString() : "subtitle of " + title);
    wizardButtons = buttons;
    auto* l = new QVBoxLayout(this);
    l->addWidget(new QLabel("page " + title, this));
  }
  bool enable_next = true;
  bool kill_ok = true;
  int next_result = 0;
  int back_result = 0;
  bool finish_ok = true;
  bool cancel_ok = true;
  int activations = 0;

  void OnSetActive() override { ++activations; }
  bool OnKillActive() override { return kill_ok; }
  int OnWizardNext() override { return next_result; }
  int OnWizardBack() override { return back_result; }
  bool OnWizardFinish() override { return finish_ok; }
  bool OnQueryCancel() override { return cancel_ok; }
  bool OnEnableNext() override { return enable_next; }
};

// An operation the test drives by hand.
class ScriptedOperation : public WizardOperation {
 public:
  bool start_ok = true;
  bool is_running = false;
  int cancels = 0;
  std::vector<std::pair<uint64_t, uint32_t>> answers;

  bool start() override {
    is_running = start_ok;
    return start_ok;
  }
  bool running() const override { return is_running; }
  void request_cancel() override { ++cancels; }
  void answer(uint64_t ticket, uint32_t code) override { answers.push_back({ticket, code}); }

  void say(int percent, const QString& info) {
    OperationProgress p;
    p.percent = percent;
    p.sub_percent = percent;
    p.info_text = info;
    p.status = "working";
    p.remain_seconds = 125;
    emit progress(p);
  }
  void end(bool success, bool cancelled, const QString& message) {
    is_running = false;
    emit finished(success, cancelled, message);
  }
};

}  // namespace

class WizardFrameworkTest : public QObject {
  Q_OBJECT
 private slots:
  void initTestCase();
  void pageRulesTable();
  void headerBandFollowsThePage();
  void closeRules();
  void dialogAndFrameGeometry();
  void progressPageRunsAndEnds();
  void progressPageCancelAsksAndClosesAfterTheEnd();
  void progressPageThatCannotStart();

 private:
  std::unique_ptr<TestHome> home_;
};

void WizardFrameworkTest::initTestCase() {
  home_ = std::make_unique<TestHome>();
  QVERIFY(home_->ok());
  skin::apply(qApp);
}

// Each row: the buttons of three pages, what the pages answer, the button pressed, and where the
// wizard is afterwards (the page, or -1 when it ended) with which result.
void WizardFrameworkTest::pageRulesTable() {
  struct Row {
    const char* name;
    int start;                      // the page shown before the press
    std::function<void(std::vector<ScriptedPage*>&)> setup;
    const char* press;              // "next", "back", "finish", "cancel"
    int after;                      // page afterwards, -1 ended
    int result;                     // when ended
    bool next_enabled;              // Next's state on the starting page
    bool back_enabled;
  };
  const int bn = kWizBack | kWizNext;
  const Row rows[] = {
      {"next goes on", 0, nullptr, "next", 1, 0, true, false},
      {"first page has no back even when asked", 0, nullptr, "back", 0, 0, true, false},
      {"next disabled by the page does nothing", 0, [](auto& p) { p[0]->enable_next = false; }, "next", 0, 0, false,
       false},
      {"refused input keeps the page", 0, [](auto& p) { p[0]->kill_ok = false; }, "next", 0, 0, true, false},
      {"OnWizardNext -1 keeps the page", 1, [](auto& p) { p[1]->next_result = -1; }, "next", 1, 0, true, true},
      {"back goes to the page before", 1, nullptr, "back", 0, 0, true, true},
      {"OnWizardBack -1 keeps the page", 1, [](auto& p) { p[1]->back_result = -1; }, "back", 1, 0, true, true},
      {"a page without kWizBack has no back", 1, [](auto& p) { p[1]->wizardButtons = kWizNext; }, "back", 1, 0, true,
       false},
      {"finish ends with kFinished", 2, nullptr, "finish", -1, CTavWizard::kFinished, false, true},
      {"finish refused by the page", 2, [](auto& p) { p[2]->finish_ok = false; }, "finish", 2, 0, false, true},
      {"cancel ends with kCancelled", 1, nullptr, "cancel", -1, CTavWizard::kCancelled, true, true},
      {"cancel refused by the page", 1, [](auto& p) { p[1]->cancel_ok = false; }, "cancel", 1, 0, true, true},
      {"next on a finish page does nothing", 2, nullptr, "next", 2, 0, false, true},
  };
  for (const Row& row : rows) {
    CTavWizard wizard(nullptr, 0, "Test", "wizard_header", nullptr);
    std::vector<ScriptedPage*> pages = {new ScriptedPage("", kWizNext), new ScriptedPage("Second", bn),
                                        new ScriptedPage("Last", kWizBack | kWizFinish)};
    for (ScriptedPage* p : pages) wizard.AddPage(p);
    if (row.setup) row.setup(pages);
    wizard.start();
    wizard.show();
    for (int i = 0; i < row.start; ++i) wizard.press_next();
    QVERIFY2(wizard.active_index() == row.start, row.name);
    wizard.update_buttons();
    const bool finish_page = (pages[size_t(row.start)]->wizardButtons & kWizFinish) != 0;
    QVERIFY2(wizard.next_button()->isVisibleTo(&wizard) == !finish_page, row.name);
    QVERIFY2(wizard.finish_button()->isVisibleTo(&wizard) == finish_page, row.name);
    QVERIFY2(wizard.next_button()->isEnabled() == row.next_enabled, row.name);
    QVERIFY2(wizard.back_button()->isEnabled() == row.back_enabled, row.name);
    QPushButton* pressed = wizard.findChild<QPushButton*>(row.press);
    QVERIFY2(pressed != nullptr, row.name);
    // Pressed as a user would: a click on a disabled or hidden button does nothing.
    if (pressed->isVisibleTo(&wizard)) QTest::mouseClick(pressed, Qt::LeftButton);
    if (row.after < 0) {
      QVERIFY2(!wizard.isVisible(), row.name);
      QVERIFY2(wizard.result() == row.result, row.name);
    } else {
      QVERIFY2(wizard.isVisible(), row.name);
      QVERIFY2(wizard.active_index() == row.after, row.name);
    }
  }
}

// A page without a header title (a welcome page) uses the whole height; one with a title sits
// below the header band, which shows its title and subtitle. Every page is saved as a screen.
void WizardFrameworkTest::headerBandFollowsThePage() {
  CTavWizard wizard(nullptr, 0, "Test", "wizard_header", nullptr);
  auto* first = new ScriptedPage("", kWizNext);
  auto* second = new ScriptedPage("Second", kWizBack | kWizNext);
  wizard.AddPage(first);
  wizard.AddPage(second);
  wizard.resize(640, 480);
  wizard.start();
  wizard.show();
  QCOMPARE(wizard.windowTitle(), QString("Test Wizard"));
  QWidget* header = wizard.findChild<QWidget*>("wizardHeader");
  QVERIFY(header != nullptr);
  QVERIFY(!header->isVisible());
  const int top_without = first->mapTo(&wizard, QPoint(0, 0)).y();
  QStringList problems = save_screens(&wizard, "framework-page-without-header", QSize(640, 480));
  wizard.press_next();
  QVERIFY(header->isVisible());
  QCOMPARE(wizard.findChild<QLabel*>("headerTitle")->text(), QString("Second"));
  QCOMPARE(wizard.findChild<QLabel*>("headerSubtitle")->text(), QString("subtitle of Second"));
  const int top_with = second->mapTo(&wizard, QPoint(0, 0)).y();
  QVERIFY(top_with >= header->geometry().bottom());
  QVERIFY(top_with > top_without);
  problems << save_screens(&wizard, "framework-page-with-header", QSize(640, 480));
  QVERIFY2(problems.isEmpty(), qPrintable(problems.join("\n")));
}

// Escape and the window's close act as Cancel (asking the page); with DisableClose they do
// nothing, while the Cancel button still asks.
void WizardFrameworkTest::closeRules() {
  for (bool disabled : {false, true}) {
    CTavWizard wizard(nullptr, 0, "Test", "wizard_header", nullptr);
    auto* page = new ScriptedPage("Only", kWizFinish);
    wizard.AddPage(page);
    wizard.start();
    wizard.show();
    wizard.DisableClose(disabled);
    QTest::keyClick(&wizard, Qt::Key_Escape);
    QCOMPARE(wizard.isVisible(), disabled);
    if (!disabled) continue;
    wizard.close();
    QVERIFY(wizard.isVisible());
    page->cancel_ok = false;
    wizard.press_cancel();
    QVERIFY(wizard.isVisible());
    page->cancel_ok = true;
    wizard.press_cancel();
    QVERIFY(!wizard.isVisible());
    QCOMPARE(wizard.result(), CTavWizard::kCancelled);
  }
}

void WizardFrameworkTest::dialogAndFrameGeometry() {
  // A dialog without a button bar has more room for content than one with it.
  CTavDialog with(nullptr, true), without(nullptr, false);
  with.resize(400, 300);
  without.resize(400, 300);
  with.show();
  without.show();
  QApplication::processEvents();
  QVERIFY(without.GetClientPos().height() > with.GetClientPos().height());
  QCOMPARE(with.findChild<QPushButton*>("ok")->text(), QString("OK"));
  QCOMPARE(with.findChild<QPushButton*>("cancel")->text(), QString("Cancel"));
  with.DisableClose(true);
  with.close();
  QVERIFY(with.isVisible());
  QVERIFY(!with.cancel_button()->isEnabled());

  CTavFrame frame;
  frame.setCentralWidget(new QWidget);
  frame.show();
  frame.resize(100, 100);
  QApplication::processEvents();
  QVERIFY(frame.width() >= CTavFrame::kMinWidth && frame.height() >= CTavFrame::kMinHeight);
  frame.DisableTitleBtn(3, true);
  for (unsigned i = 0; i < 3; ++i) QVERIFY(!frame.title_button_disabled(i));
  frame.DisableTitleBtn(2, true);
  frame.close();
  QVERIFY(frame.isVisible());
  frame.DisableTitleBtn(2, false);
  frame.close();
  QVERIFY(!frame.isVisible());
}

// The operation starts once, when the page shows; progress reaches the bars, the report and the
// time left; a question is asked in a box and answered; at the end Finish reads Done and the
// wizard can close. Finish (Hide) while it runs minimises where there is no tray.
void WizardFrameworkTest::progressPageRunsAndEnds() {
  CTavWizard wizard(nullptr, 0, "Test", "wizard_header", nullptr);
  auto* op = new ScriptedOperation;
  auto* page = new CProgressPage(op, "Working, %d%% done");
  wizard.AddPage(new ScriptedPage("Before", kWizNext));
  wizard.AddPage(page);
  wizard.resize(640, 480);
  wizard.start();
  wizard.show();
  QVERIFY(!page->started());
  wizard.press_next();
  QVERIFY(page->started() && page->running());
  QVERIFY(wizard.close_disabled());
  QCOMPARE(wizard.finish_button()->text(), QString("Hide"));
  op->say(40, "first line");
  op->say(60, "second line");
  QCOMPARE(page->findChild<QWidget*>("totalBar")->property("value").toInt(), 60);
  QVERIFY(page->report_text().contains("first line\nsecond line"));
  QCOMPARE(page->findChild<QLabel*>("remaining")->text(), QString("2 minutes 5 seconds remaining"));
  QCOMPARE(page->tray()->tip(), QString("Working, 60% done"));
  QStringList problems = save_screens(&wizard, "framework-progress-running", QSize(640, 480));

  answer_modal("yes", "framework-progress-question", &problems);
  emit op->question(77, tav::kIconQuestion, tav::kButtonsYesNo, "", "Go on?");
  QCOMPARE(op->answers.size(), size_t(1));
  QCOMPARE(op->answers[0].first, uint64_t(77));
  QCOMPARE(op->answers[0].second, tav::kAnswerYes);

  if (!CTavTray::available()) {
    wizard.press_finish();
    QVERIFY(wizard.isVisible());
    QVERIFY(page->hidden_to_tray());
    QVERIFY(wizard.isMinimized() || wizard.windowState() & Qt::WindowMinimized);
  }
  op->end(true, false, "all done");
  QVERIFY(page->ended() && page->succeeded());
  QVERIFY(!page->hidden_to_tray());
  QCOMPARE(wizard.finish_button()->text(), QString("Done"));
  QVERIFY(!wizard.cancel_button()->isEnabled());
  QVERIFY(!wizard.close_disabled());
  QVERIFY(page->report_text().endsWith("all done"));
  problems << save_screens(&wizard, "framework-progress-done", QSize(640, 480));
  wizard.press_finish();
  QVERIFY(!wizard.isVisible());
  QCOMPARE(wizard.result(), CTavWizard::kFinished);
  QVERIFY2(problems.isEmpty(), qPrintable(problems.join("\n")));
}

// Cancel while running asks first: No goes on, Yes asks the operation to stop and the wizard
// stays until it has, then closes by itself.
void WizardFrameworkTest::progressPageCancelAsksAndClosesAfterTheEnd() {
  CTavWizard wizard(nullptr, 0, "Test", "wizard_header", nullptr);
  auto* op = new ScriptedOperation;
  auto* page = new CProgressPage(op, "Working, %d%% done");
  wizard.AddPage(page);
  wizard.start();
  wizard.show();
  QVERIFY(page->running());
  QStringList problems;
  answer_modal("no", "framework-progress-cancel-question", &problems);
  wizard.press_cancel();
  QCOMPARE(op->cancels, 0);
  QVERIFY(wizard.isVisible());
  answer_modal("yes");
  wizard.press_cancel();
  QCOMPARE(op->cancels, 1);
  QVERIFY(wizard.isVisible());
  op->end(false, true, "cancelled");
  QVERIFY(!wizard.isVisible());
  QVERIFY2(problems.isEmpty(), qPrintable(problems.join("\n")));
}

void WizardFrameworkTest::progressPageThatCannotStart() {
  CTavWizard wizard(nullptr, 0, "Test", "wizard_header", nullptr);
  auto* op = new ScriptedOperation;
  op->start_ok = false;
  auto* page = new CProgressPage(op, "Working, %d%% done");
  wizard.AddPage(page);
  wizard.start();
  wizard.show();
  QVERIFY(page->started() && !page->running());
  QVERIFY(!wizard.finish_button()->isEnabled());
  QVERIFY(wizard.cancel_button()->isEnabled());
  wizard.press_cancel();
  QVERIFY(!wizard.isVisible());
}

QTEST_MAIN(WizardFrameworkTest)
#include "wizard_framework_test.moc"
