// What the GUI tests share: a private program directory with the English language file (so
// every window shows English texts), the screenshots of every page a test visits at two sizes
// with the check that no text is cut off or overlaps (from the widgets' geometry), and helpers
// that answer modal dialogs by pressing their buttons.
#pragma once

#include <QDir>
#include <QSize>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>
#include <QWidget>
#include <functional>
#include <memory>

namespace tav::gui_test {

// Makes a temporary program directory with lang/lang.en-us.xml and points TAV_HOME and
// TAV_RUN_DIR at it. Call before anything reads a text. The directory goes with the object.
class TestHome {
 public:
  TestHome();
  QString path() const { return dir_.path(); }
  bool ok() const { return ok_; }

 private:
  QTemporaryDir dir_;
  bool ok_ = false;
};

// The folder of the screenshots: $TAV_SCREENS_DIR, else <build>/screens.
QString screens_dir();

// The size screenshots are also taken at.
inline const QSize kSmallScreen(800, 600);

// Shows `window` at `default_size` (its current size when empty) and at 800x600, saves
// NAME.png and NAME-800x600.png, and returns what is wrong at either size: texts cut off or
// overlapping, or a window that cannot be made that small. Empty when all is well. The window
// is left at its default size.
QStringList save_screens(QWidget* window, const QString& name, QSize default_size = QSize());

// The text problems of `window` as it is now.
QStringList text_problems(QWidget* window);

// Waits (running the event loop) until a modal dialog is up, then runs `act` on it. Returns
// immediately; the action runs later from the event loop.
// With `name`, waits for a modal dialog of that object name.
void when_modal(std::function<void(QWidget* dialog)> act, int timeout_ms = 10000, const QString& name = QString());
// Presses the button named `object_name` of the next modal dialog (after saving its screens
// as `screens_name` when that is not empty, and checking them into *problems).
void answer_modal(const QString& object_name, const QString& screens_name = QString(), QStringList* problems = nullptr);
// The modal dialog up now, or null.
QWidget* modal();

// Pumps events until `done` or the time is up; false on timeout.
bool wait_until(const std::function<bool()>& done, int timeout_ms = 10000);

}  // namespace tav::gui_test
