// The controls through their real widgets: message boxes and the channel's questions (buttons
// and answer codes as tables), the name prompt, the whole-number edit, the partition resize
// control's drag and keyboard steps (a table), the pie, the tray icon, and the texts of the
// painted controls.
#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPushButton>
#include <QTest>

#include <cerrno>
#include <functional>
#include <vector>

#include "core/last_error.h"
#include "core/ui_sink.h"
#include "tests/ui/gui_test_support.h"
#include "ui/cmd_button.h"
#include "ui/drawing.h"
#include "ui/flat_controls.h"
#include "ui/partition_resize.h"
#include "ui/skin.h"
#include "ui/tav_msgbox.h"
#include "ui/tav_panel.h"
#include "ui/tav_prompts.h"
#include "ui/tav_tray.h"

using namespace tav::ui;
using namespace tav::gui_test;

// Each private slot is one Qt test. initTestCase runs once before them.
class ControlsTest : public QObject {
  Q_OBJECT
 private slots:
  void initTestCase();
  void messageBoxTypes();
  void channelQuestionButtonSets();
  void namePrompt();
  void intEdit();
  void resizeControlSteps();
  void resizeControlLimits();
  void pie();
  void tray();
  void paintedTextsFit();

 private:
  // Created in initTestCase and kept for every test in the run.
  std::unique_ptr<TestHome> home_;
};

// The skin is applied to the application before any test builds a widget.
void ControlsTest::initTestCase() {
  home_ = std::make_unique<TestHome>();
  QVERIFY(home_->ok());
  skin::apply(qApp);
}

// The buttons each type shows, the one pressed and its result.
void ControlsTest::messageBoxTypes() {
  struct Row {
    int type;
    QString title;
    QStringList buttons;  // object names, in order
    QString press;
    int result;
  };
  // Each row gives the box type, the expected title, the button object names in order, the button
  // to press and TavMsgBox's result. Types 0 to 2 and 7 show only OK. Type 3 returns 1 for OK and
  // 2 for Cancel. Type 4 returns 4 for Retry and 5 for Ignore.
  const Row rows[] = {
      {0, "Error", {"ok"}, "ok", 1},
      {1, "Warning", {"ok"}, "ok", 1},
      {2, "Information", {"ok"}, "ok", 1},
      {3, "Confirm", {"ok", "cancel"}, "ok", 1},
      {3, "Confirm", {"ok", "cancel"}, "cancel", 2},
      {4, "Confirm", {"retry", "ignore", "cancel"}, "retry", 4},
      {4, "Confirm", {"retry", "ignore", "cancel"}, "ignore", 5},
      {7, "Information", {"ok"}, "ok", 1},
  };
  QStringList problems;
  for (const Row& row : rows) {
    QStringList seen;
    QString title;
    // The callback gets the box while it is modal. It records the title and buttons, saves
    // screenshots, then presses the row's button so TavMsgBox can return.
    when_modal([&](QWidget* box) {
      title = box->windowTitle();
      for (QPushButton* b : box->findChildren<QPushButton*>()) seen << b->objectName();
      // Screenshot problems are collected and checked once at the end, so they do not stop the
      // comparisons of later rows.
      problems << save_screens(box, QStringLiteral("msgbox-type%1").arg(row.type), box->size());
      box->findChild<QPushButton*>(row.press)->click();
    });
    const int result = TavMsgBox("A message of some length to see how it wraps in the box.", row.type);
    QCOMPARE(result, row.result);
    QCOMPARE(title, row.title);
    QCOMPARE(seen, row.buttons);
  }
  // Closing a box is 2.
  when_modal([](QWidget* box) { box->close(); });
  // Closing gives 2, the same result as Cancel.
  QCOMPARE(TavMsgBox("closed", 3), 2);
  // Type 5 adds the thread's last error on a line of its own and shows an error box.
  tav::set_last_error(ENOENT);
  QString text, title;
  when_modal([&](QWidget* box) {
    text = box->findChild<QLabel*>("text")->text();
    title = box->windowTitle();
    box->findChild<QPushButton*>("ok")->click();
  });
  QCOMPARE(TavMsgBox("Opening the file failed.", 5), 1);
  QCOMPARE(title, QString("Error"));
  const QStringList lines = text.split('\n');
  QCOMPARE(lines.size(), 2);
  QCOMPARE(lines[0], QString("Opening the file failed."));
  // The second line must begin with "Error: " and hold the system's text for ENOENT.
  QVERIFY2(lines[1].startsWith("Error: ") && lines[1].contains("No such file"), qPrintable(lines[1]));
  QVERIFY2(problems.isEmpty(), qPrintable(problems.join("\n")));
}

void ControlsTest::channelQuestionButtonSets() {
  struct Row {
    uint32_t buttons;
    QStringList shown;
    QString press;  // empty: close the box
    uint32_t answer;
  };
  // Closing the box without a button gives No for Yes/No, Cancel for Yes/No/Cancel and
  // Retry/Cancel, and Abort for Abort/Retry/Ignore. The unknown set 12345 shows only OK, and
  // closing it answers OK.
  const Row rows[] = {
      {tav::kButtonsYesNo, {"yes", "no"}, "yes", tav::kAnswerYes},
      {tav::kButtonsYesNo, {"yes", "no"}, "", tav::kAnswerNo},
      {tav::kButtonsYesNoCancel, {"yes", "no", "cancel"}, "no", tav::kAnswerNo},
      {tav::kButtonsYesNoCancel, {"yes", "no", "cancel"}, "", tav::kAnswerCancel},
      {tav::kButtonsOkCancel, {"ok", "cancel"}, "ok", tav::kAnswerOk},
      {tav::kButtonsRetryCancel, {"retry", "cancel"}, "retry", tav::kAnswerRetry},
      {tav::kButtonsRetryCancel, {"retry", "cancel"}, "", tav::kAnswerCancel},
      {tav::kButtonsAbortRetryIgnore, {"abort", "retry", "ignore"}, "ignore", tav::kAnswerIgnore},
      {tav::kButtonsAbortRetryIgnore, {"abort", "retry", "ignore"}, "", tav::kAnswerAbort},
      {tav::kButtonsOk, {"ok"}, "ok", tav::kAnswerOk},
      {12345, {"ok"}, "", tav::kAnswerOk},
  };
  for (const Row& row : rows) {
    QStringList seen;
    when_modal([&](QWidget* box) {
      for (QPushButton* b : box->findChildren<QPushButton*>()) seen << b->objectName();
      if (row.press.isEmpty()) {
        box->close();
      } else {
        box->findChild<QPushButton*>(row.press)->click();
      }
    });
    QCOMPARE(ask_channel_question(nullptr, tav::kIconQuestion, row.buttons, "", "Question?"), row.answer);
    QCOMPARE(seen, row.shown);
  }
  // From another thread, the prompter asks on the GUI thread and waits.
  GuiPrompter prompter(nullptr);
  // 0 is not any expected answer, so a nonzero value means the worker's call returned.
  uint32_t answer = 0;
  answer_modal("retry");
  std::thread worker([&] { answer = prompter.ask(tav::kIconError, tav::kButtonsRetryCancel, "Read error", "Retry?"); });
  QVERIFY(wait_until([&] { return answer != 0; }));
  worker.join();
  QCOMPARE(answer, tav::kAnswerRetry);
}

void ControlsTest::namePrompt() {
  QStringList problems;
  // Blanks only: OK stays disabled; the name is kept.
  QString name = "Old";
  bool ok_enabled = true;
  when_modal([&](QWidget* dlg) {
    auto* edit = dlg->findChild<QLineEdit*>("name");
    edit->setText("   ");
    ok_enabled = dlg->findChild<QPushButton*>("ok")->isEnabled();
    problems << save_screens(dlg, "name-prompt", dlg->size());
    dlg->findChild<QPushButton*>("cancel")->click();
  });
  QCOMPARE(TavGetNameDlg("Rename Task", name), 0);
  QVERIFY(!ok_enabled);
  QCOMPARE(name, QString("Old"));
  // A name with blanks around it is stored trimmed.
  when_modal([&](QWidget* dlg) {
    // Surrounding blanks are trimmed before the name is stored, and OK returns 1.
    dlg->findChild<QLineEdit*>("name")->setText("  Weekly system  ");
    dlg->findChild<QPushButton*>("ok")->click();
  });
  QCOMPARE(TavGetNameDlg("Rename Task", name), 1);
  QCOMPARE(name, QString("Weekly system"));
  QVERIFY2(problems.isEmpty(), qPrintable(problems.join("\n")));
}

void ControlsTest::intEdit() {
  CIntEdit edit;
  edit.AddSpin();
  edit.SetRange(1, 512, 100);
  edit.show();
  edit.selectAll();
  // Typed input above the maximum is clamped, so "999" becomes 512.
  QTest::keyClicks(&edit, "999");
  QCOMPARE(edit.text(), QString("512"));
  QCOMPARE(edit.GetValue(), 512);
  // Stepping wraps: up from the maximum gives the minimum 1, and down from 1 gives 512.
  edit.stepUp();
  QCOMPARE(edit.GetValue(), 1);
  edit.stepDown();
  QCOMPARE(edit.GetValue(), 512);
  edit.SetRange(10, 5, 7);  // minimum above maximum: nothing changes
  QCOMPARE(edit.minimum(), 1);
  QCOMPARE(edit.maximum(), 512);
  QCOMPARE(edit.GetValue(), 512);
}

// Drags and key steps on a control 216 pixels wide (L = 200): each row starts from the same
// geometry (start 50, end 150, widths 40..120) and says where the partition ends up and which
// notice the parent got.
void ControlsTest::resizeControlSteps() {
  // Records which of the three signals fired last.
  enum Notice { kNone, kMoved, kLeft, kRight };
  struct Row {
    const char* name;
    std::function<void(CPartitionResizePic&)> act;
    int start, end;
    Notice notice;
  };
  // Builds a row action that presses at from_x, moves to to_x and releases there, all at y 40.
  auto drag = [](int from_x, int to_x) {
    return [from_x, to_x](CPartitionResizePic& w) {
      QTest::mousePress(&w, Qt::LeftButton, {}, QPoint(from_x, 40));
      QTest::mouseMove(&w, QPoint(to_x, 40));
      QTest::mouseRelease(&w, Qt::LeftButton, {}, QPoint(to_x, 40));
    };
  };
  auto key = [](Qt::Key k, Qt::KeyboardModifiers m, int times = 1) {
    return [k, m, times](CPartitionResizePic& w) {
      for (int i = 0; i < times; ++i) QTest::keyClick(&w, k, m);
    };
  };
  // In moves, the width stays at 100: dragging +90 would end at 240, so the end stops at L (200)
  // and the start at 100. A left-edge drag of +80 would leave a width of 20, below the minimum 40,
  // so the start stops at 150 - 40 = 110. A left-edge drag of -50 would give a width of 150, above
  // 120, so the start stops at 30. A right-edge drag of -80 stops at the end 50 + 40 = 90.
  // Ctrl+PageDown nine times stops at 50 + 120 = 170.
  const Row rows[] = {
      {"move the body right", drag(100, 120), 70, 170, kMoved},
      {"move stops at the right end", drag(100, 190), 100, 200, kMoved},
      {"move stops at the left end", drag(100, 0), 0, 100, kMoved},
      {"left edge left grows", drag(52, 32), 30, 150, kLeft},
      {"left edge right to the smallest width stops there", drag(52, 132), 110, 150, kLeft},
      {"left edge left to the largest width stops there", drag(52, 2), 30, 150, kLeft},
      {"right edge right grows", drag(164, 184), 50, 170, kRight},
      {"right edge left to the smallest width stops there", drag(164, 84), 50, 90, kRight},
      {"a press outside the partition does nothing", drag(20, 60), 50, 150, kNone},
      {"Right moves one pixel", key(Qt::Key_Right, Qt::NoModifier), 51, 151, kMoved},
      {"Page Up moves ten pixels left", key(Qt::Key_PageUp, Qt::NoModifier), 40, 140, kMoved},
      {"Shift+Left moves the left edge", key(Qt::Key_Left, Qt::ShiftModifier, 3), 47, 150, kLeft},
      {"Ctrl+Left shrinks to the smallest width", key(Qt::Key_Left, Qt::ControlModifier, 80), 50, 90, kRight},
      {"Ctrl+PageDown grows to the control's end", key(Qt::Key_PageDown, Qt::ControlModifier, 9), 50, 170, kRight},
  };
  // Every row builds a fresh control. InvalidateCtrl after show lays it out at 216 pixels, which
  // must give a partition length of 200.
  for (const Row& row : rows) {
    CPartitionResizePic w;
    w.setFixedWidth(216);
    w.show();
    w.InvalidateCtrl();
    QCOMPARE(w.area().part_len(), 200);
    QVERIFY(w.area().set_x_start(50));
    QVERIFY(w.area().set_x_end(150));
    w.area().set_size_limits(40, 120);
    w.area().set_used(30);
    Notice got = kNone;
    int start = -1, end = -1;
    connect(&w, &CPartitionResizePic::moved, [&](int s, int e) { got = kMoved, start = s, end = e; });
    connect(&w, &CPartitionResizePic::left_edge_dragged, [&](int s, int e) { got = kLeft, start = s, end = e; });
    connect(&w, &CPartitionResizePic::right_edge_dragged, [&](int s, int e) { got = kRight, start = s, end = e; });
    w.setFocus();
    row.act(w);
    QVERIFY2(w.area().x_start() == row.start, row.name);
    QVERIFY2(w.area().x_end() == row.end, row.name);
    QVERIFY2(got == row.notice, row.name);
    // The signal's arguments must equal the final start and end.
    if (got != kNone) QVERIFY2(start == row.start && end == row.end, row.name);
  }
}

// Out-of-range ends are refused and return false. After InvalidateCtrl the end is at L, 200.
void ControlsTest::resizeControlLimits() {
  CPartitionResizePic w;
  w.setFixedWidth(216);
  w.show();
  w.InvalidateCtrl();
  QVERIFY(!w.area().set_x_end(201));  // above L: ignored
  QCOMPARE(w.area().x_end(), 200);
  QVERIFY(!w.area().set_x_start(-1));
  QVERIFY(w.area().set_x_start(20));
  QVERIFY(w.area().set_x_end(120));
  w.area().set_size_limits(40, 180);
  w.area().set_disable_resize(true);
  // With resizing off, an edge press moves the partition and the edge keys do nothing.
  QCOMPARE(w.area().hit(22, 40), ResizeArea::Drag::kNone);
  QCOMPARE(w.area().hit(60, 40), ResizeArea::Drag::kMove);
  QTest::keyClick(&w, Qt::Key_Left, Qt::ShiftModifier);
  QCOMPARE(w.area().x_start(), 20);
  // The control's look is saved to the screenshot directory for inspection.
  w.area().set_partition_type(2);
  w.grab().save(screens_dir() + "/resize-control.png");
}

void ControlsTest::pie() {
  const QColor magenta(255, 0, 255);
  // Draws a pie on a white image and counts its magenta pixels.
  auto draw = [](double percent) {
    QImage image(200, 100, QImage::Format_RGB32);
    image.fill(Qt::white);
    QPainter p(&image);
    TavDrawPie(p, 100, 40, percent);
    return image;
  };
  auto count = [&](const QImage& image) {
    int n = 0;
    for (int y = 0; y < image.height(); ++y) {
      for (int x = 0; x < image.width(); ++x) n += QColor(image.pixel(x, y)) == magenta;
    }
    return n;
  };
  // At 0 percent and 0.005 percent no magenta pixel is drawn.
  QCOMPARE(count(draw(0)), 0);
  QCOMPARE(count(draw(0.005)), 0);
  const QImage full = draw(100);
  QCOMPARE(QColor(full.pixel(100, 40)), magenta);
  QCOMPARE(QColor(full.pixel(45, 40)), magenta);
  QCOMPARE(QColor(full.pixel(155, 40)), magenta);
  const int quarter = count(draw(25)), half = count(draw(50));
  // The magenta area must grow strictly from 25 to 50 to 100 percent.
  QVERIFY(quarter > 0 && half > quarter && count(full) > half);
  // For centre 100,40 the pie's rectangle spans x 38 to 162 and y 14 to 76.
  QCOMPARE(TavGetPieRect(100, 40), QRect(QPoint(38, 14), QPoint(162, 76)));
  QImage box(20, 20, QImage::Format_RGB32);
  QPainter p(&box);
  // The box's inside takes the given colour, and its left and right borders take fixed colours of
  // their own.
  TavDrawBox(p, 0, 0, 20, 20, QColor(10, 20, 30));
  p.end();
  QCOMPARE(QColor(box.pixel(10, 10)), QColor(10, 20, 30));
  QCOMPARE(QColor(box.pixel(0, 5)), QColor(168, 168, 152));
  QCOMPARE(QColor(box.pixel(19, 5)), QColor(248, 252, 248));
}

void ControlsTest::tray() {
  CTavTray tray;
  // A 200-character tip is cut to kMaxTipChars.
  QVERIFY(tray.Create(false, skin::app_icon(), QString(200, 'x')));
  QCOMPARE(tray.tip().size(), CTavTray::kMaxTipChars);
  QVERIFY(!tray.IsShow());
  tray.ShowIcon();
  QVERIFY(tray.IsShow());  // also where there is no tray host: not an error
  // A list of two icons starts animation. Setting a single icon, or a list of only one, leaves the
  // icon still.
  tray.SetIcon(QList<QIcon>{skin::icon("backup"), skin::icon("restore")});
  QVERIFY(tray.animating());
  tray.SetIcon(skin::app_icon());
  QVERIFY(!tray.animating());
  tray.SetIcon(QList<QIcon>{skin::icon("backup")});
  QVERIFY(!tray.animating());
  tray.HideIcon();
  QVERIFY(!tray.IsShow());
}

// The panel and the command buttons report their painted texts; at a narrow width a long title
// is reported as not fitting, at a normal width nothing is.
void ControlsTest::paintedTextsFit() {
  // text_problems reports painted texts that do not fit. At 300 pixels wide the button's texts
  // fit, and at 120 by 40 they no longer do.
  QWidget window;
  auto* panel = new CTavPanel(&window);
  panel->AddItem("Home", skin::icon("home"));
  panel->AddItem("Scheduled Tasks", skin::icon("tasks"));
  panel->setGeometry(0, 0, CTavPanel::kWidth, 300);
  auto* button = new CCmdBtn(skin::icon("backup"), "Disk and Partition Backup",
                             "Back up a whole disk or chosen partitions into a backup file.", &window);
  // The button's height is taken from heightForWidth, so its two texts have room at that width.
  button->setGeometry(250, 10, 300, button->heightForWidth(300));
  window.resize(600, 320);
  window.show();
  // Events are processed before the check, so the widgets have been laid out and painted.
  QApplication::processEvents();
  QVERIFY2(text_problems(&window).isEmpty(), qPrintable(text_problems(&window).join("\n")));
  button->setGeometry(250, 10, 120, 40);
  QVERIFY(!text_problems(&window).isEmpty());
}

// QTEST_MAIN creates the QApplication and runs the slots in order. The moc include is needed
// because the Q_OBJECT class lives in this .cc file.
QTEST_MAIN(ControlsTest)
#include "controls_test.moc"
