// Shared pieces of the GUI tests.
#include "tests/ui/gui_test_support.h"

#include <QAbstractButton>
#include <QAbstractScrollArea>
#include <QApplication>
#include <QDeadlineTimer>
#include <QFile>
#include <QLabel>
#include <QListWidget>
#include <QPointer>
#include <QRadioButton>
#include <QCheckBox>
#include <QPushButton>
#include <QTimer>
#include <QToolButton>

#include "ui/painted_texts.h"

namespace tav::gui_test {

TestHome::TestHome() {
  // Without a usable temporary directory nothing is set up: ok_ stays false and the environment
  // variables are left as they were.
  if (!dir_.isValid()) return;
  QDir(dir_.path()).mkpath("lang");
  QDir(dir_.path()).mkpath("run");
  // ok_ reflects only this copy, which fails when the source file is missing or the target already
  // exists; the variables below are set either way.
  ok_ = QFile::copy(QStringLiteral(TAV_SOURCE_DIR "/lang/lang.en-us.xml"), dir_.path() + "/lang/lang.en-us.xml");
  // The run directory is a subfolder of the same temporary home, so both are removed along with
  // the QTemporaryDir.
  qputenv("TAV_HOME", dir_.path().toUtf8());
  qputenv("TAV_RUN_DIR", (dir_.path() + "/run").toUtf8());
}

QString screens_dir() {
  const QByteArray env = qgetenv("TAV_SCREENS_DIR");
  // An unset or empty TAV_SCREENS_DIR falls back to the build tree's screens folder.
  const QString dir = env.isEmpty() ? QStringLiteral(TAV_BINARY_DIR "/screens") : QString::fromUtf8(env);
  // Created on every call so that callers can save into it straight away; mkpath also succeeds
  // when the folder already exists.
  QDir().mkpath(dir);
  return dir;
}

namespace {

// Names a widget for messages: its object name, or its class name when it has none. It is prefixed
// by the nearest named ancestor inside the same window whose name does not start with qt_. For
// example, an unnamed QLabel under optionsPage reads optionsPage/QLabel. Only one ancestor is
// added because of the break.
QString describe(const QWidget* w) {
  QString name = w->objectName().isEmpty() ? QString::fromUtf8(w->metaObject()->className()) : w->objectName();
  for (const QWidget* p = w->parentWidget(); p != nullptr && !p->isWindow(); p = p->parentWidget()) {
    if (!p->objectName().isEmpty() && !p->objectName().startsWith("qt_")) {
      name = p->objectName() + "/" + name;
      break;
    }
  }
  return name;
}

QString text_of(const QWidget* w) {
  // Only labels and buttons give a text; for any other widget the messages show an empty string.
  if (auto* l = qobject_cast<const QLabel*>(w)) return l->text();
  if (auto* b = qobject_cast<const QAbstractButton*>(w)) return b->text();
  return QString();
}

// Whether `w` lies inside something that scrolls (its clipping there is scrolling, not a cut).
bool inside_scroll_area(const QWidget* w, const QWidget* window) {
  // Stops before the window, so a scroll area outside the window, or the window itself being one,
  // does not count.
  for (const QWidget* p = w->parentWidget(); p != nullptr && p != window; p = p->parentWidget()) {
    if (qobject_cast<const QAbstractScrollArea*>(p) != nullptr) return true;
  }
  return false;
}

// Text widgets: visible labels with text and buttons with text.
bool is_text_widget(const QWidget* w) {
  // A label showing a pixmap counts as an image even when it also holds text.
  if (auto* l = qobject_cast<const QLabel*>(w)) return !l->text().isEmpty() && l->pixmap().isNull();
  if (auto* b = qobject_cast<const QAbstractButton*>(w)) return !b->text().isEmpty();
  return false;
}

QRect in_window(const QWidget* w, const QWidget* window) {
  // The widget's whole rectangle in window coordinates, with no clipping by its parents.
  return QRect(w->mapTo(window, QPoint(0, 0)), w->size());
}

// The part of `w` its ancestors leave visible, in window coordinates.
QRect visible_part(const QWidget* w, const QWidget* window) {
  // Intersected with each ancestor up to and including the window. For example, a 100x20 label at
  // x=350 in a parent 400 wide keeps 50x20, which differs from its whole rectangle and is reported
  // as cut.
  QRect r = in_window(w, window);
  for (const QWidget* p = w->parentWidget(); p != nullptr; p = p->parentWidget()) {
    r &= in_window(p, window);
    if (p == window) break;
  }
  return r;
}

}  // namespace

// Each message is a readable string. texts gathers the label and button widgets during the loop
// for the pairwise overlap check that follows it.
QStringList text_problems(QWidget* window) {
  QStringList problems;
  std::vector<QWidget*> texts;
  for (QWidget* w : window->findChildren<QWidget*>()) {
    // w->window() drops widgets that belong to separate top-level children such as open dialogs;
    // isVisibleTo judges visibility relative to the window itself.
    if (!w->isVisibleTo(window) || w->window() != window) continue;
    if (inside_scroll_area(w, window)) continue;
    // A short list made to fit its items (options, panes) must show them whole.
    if (auto* list = qobject_cast<QListWidget*>(w);
        list != nullptr && list->property("fitsItems").toBool() && list->sizeHintForColumn(0) > list->viewport()->width()) {
      // The list is not skipped by the scroll-area test, which looks only at parents. Only lists
      // with the fitsItems property compare their widest item against the viewport.
      problems << QStringLiteral("%1: its items are wider than the list").arg(describe(w));
    }
    // This runs before the text-widget filter, so painted widgets that are neither labels nor
    // buttons are checked too. A text short in either dimension is reported.
    if (auto* painted = dynamic_cast<ui::PaintedTexts*>(w)) {
      for (const ui::PaintedText& t : painted->painted_texts()) {
        if (t.needed.width() > t.room.width() || t.needed.height() > t.room.height()) {
          problems << QStringLiteral("%1: \"%2\" needs %3x%4, has %5x%6")
                          .arg(describe(w), t.text)
                          .arg(t.needed.width())
                          .arg(t.needed.height())
                          .arg(t.room.width())
                          .arg(t.room.height());
        }
      }
    }
    if (!is_text_widget(w)) continue;
    // Painted labels and buttons still take part in the overlap check but skip the geometry checks
    // below.
    texts.push_back(w);
    // Widgets that paint their own texts were checked by what they report.
    if (dynamic_cast<ui::PaintedTexts*>(w) != nullptr) continue;
    QSize needed;
    if (auto* l = qobject_cast<QLabel*>(w)) {
      const QRect c = l->contentsRect();
      if (l->wordWrap()) {
        // A wrapping label may be narrower than its one-line hint, so its width need is capped at
        // its contents width and its height is what wrapping at its current width takes.
        needed = QSize(std::min(l->minimumSizeHint().width(), c.width()), l->heightForWidth(l->width()));
      } else {
        needed = l->sizeHint();
      }
    } else if (qobject_cast<QPushButton*>(w) || qobject_cast<QToolButton*>(w)) {
      // Push and tool buttons only need their minimum hint, not their preferred size.
      needed = w->minimumSizeHint();
    } else {
      needed = w->sizeHint();  // check and radio boxes: their box and text
    }
    // Short in either dimension: a label needing 120x16 at 100x20 reads "needs 120x16, has
    // 100x20".
    if (w->width() < needed.width() || w->height() < needed.height()) {
      problems << QStringLiteral("%1: \"%2\" needs %3x%4, has %5x%6")
                      .arg(describe(w), text_of(w))
                      .arg(needed.width())
                      .arg(needed.height())
                      .arg(w->width())
                      .arg(w->height());
    }
    const QRect whole = in_window(w, window);
    // Any clipping by an ancestor counts, even a single pixel.
    if (visible_part(w, window) != whole) {
      problems << QStringLiteral("%1: \"%2\" is cut by its parent (%3,%4 %5x%6 shows %7x%8)")
                      .arg(describe(w), text_of(w))
                      .arg(whole.x())
                      .arg(whole.y())
                      .arg(whole.width())
                      .arg(whole.height())
                      .arg(visible_part(w, window).width())
                      .arg(visible_part(w, window).height());
    }
  }
  // Each unordered pair is compared once. A widget nested in another shares its area, so such
  // pairs are skipped.
  for (size_t i = 0; i < texts.size(); ++i) {
    for (size_t j = i + 1; j < texts.size(); ++j) {
      if (texts[i]->isAncestorOf(texts[j]) || texts[j]->isAncestorOf(texts[i])) continue;
      const QRect a = in_window(texts[i], window), b = in_window(texts[j], window);
      // QRect edges are inclusive, so rectangles that only touch side by side do not intersect.
      if (a.intersects(b)) {
        problems << QStringLiteral("%1 \"%2\" overlaps %3 \"%4\"")
                        .arg(describe(texts[i]), text_of(texts[i]), describe(texts[j]), text_of(texts[j]));
      }
    }
  }
  return problems;
}

static void settle(QWidget* window) {
  // Several rounds let resizes and layout requests posted during one round be handled in the next.
  for (int i = 0; i < 5; ++i) {
    QApplication::processEvents();
    QApplication::sendPostedEvents();
  }
  (void)window;
}

// The 800x600 shot comes first and the default one last, so the window ends at its default size.
// Each shot is resized, settled, checked for a refused size, grabbed and then checked for text
// problems. Each message is prefixed with the name and the requested size.
QStringList save_screens(QWidget* window, const QString& name, QSize default_size) {
  QStringList problems;
  // An empty default means the window's size at the call, read before the first resize.
  if (default_size.isEmpty()) default_size = window->size();
  const QString dir = screens_dir();
  struct Shot {
    QSize size;
    QString file;
  };
  const Shot shots[] = {{kSmallScreen, dir + "/" + name + "-800x600.png"}, {default_size, dir + "/" + name + ".png"}};
  if (!window->isVisible()) window->show();
  for (const Shot& shot : shots) {
    window->resize(shot.size);
    settle(window);
    // A window that keeps another size, for example because of a larger minimum, is still grabbed
    // and checked at whatever size it kept.
    if (window->size() != shot.size) {
      problems << QStringLiteral("%1: the window cannot be %2x%3 (it stays %4x%5)")
                      .arg(name)
                      .arg(shot.size.width())
                      .arg(shot.size.height())
                      .arg(window->width())
                      .arg(window->height());
    }
    window->grab().save(shot.file);
    for (const QString& p : text_problems(window)) {
      problems << QStringLiteral("%1 at %2x%3: %4").arg(name).arg(shot.size.width()).arg(shot.size.height()).arg(p);
    }
  }
  return problems;
}

// Qt's active modal widget, which may be a dialog opened before the one being waited for.
QWidget* modal() { return QApplication::activeModalWidget(); }

void when_modal(std::function<void(QWidget*)> act, int timeout_ms, const QString& name) {
  // A timer of its own polls for the dialog and goes when it has acted or its time is up.
  auto* timer = new QTimer(qApp);
  // Captured before polling so that a modal already up at the call is not taken for the new one.
  // QPointer becomes null if that dialog is destroyed.
  QPointer<QWidget> before = modal();
  // The deadline runs from the call, not from the first tick.
  QDeadlineTimer deadline(timeout_ms);
  timer->setInterval(20);
  // With the timer as the context object, the connection goes away when the timer is deleted.
  QObject::connect(timer, &QTimer::timeout, timer, [timer, act, before, name, deadline] {
    QWidget* m = modal();
    // The poll continues while the modal is the earlier one, hidden, or has the wrong object name
    // when a name was given.
    if (m != nullptr && m != before && m->isVisible() && (name.isEmpty() || m->objectName() == name)) {
      timer->stop();
      // Stopped and scheduled for deletion before act, so a nested event loop inside act cannot
      // fire this poll again.
      timer->deleteLater();
      act(m);
      return;
    }
    // When time is up, the action never runs and nothing is reported.
    if (deadline.hasExpired()) {
      timer->stop();
      timer->deleteLater();
    }
  });
  timer->start();
}

void answer_modal(const QString& object_name, const QString& screens_name, QStringList* problems) {
  when_modal([object_name, screens_name, problems](QWidget* dialog) {
    if (!screens_name.isEmpty()) {
      // Screens are saved before the click, while the dialog is still up, at its current size and
      // at 800x600.
      const QStringList found = save_screens(dialog, screens_name, dialog->size());
      if (problems != nullptr) *problems << found;
    }
    // findChild searches the dialog's descendants recursively. Without a problems list, a missing
    // button goes unreported.
    if (auto* b = dialog->findChild<QAbstractButton*>(object_name)) {
      b->click();
    } else if (problems != nullptr) {
      *problems << QStringLiteral("no button %1 in %2").arg(object_name, dialog->objectName());
    }
  });
}

bool wait_until(const std::function<bool()>& done, int timeout_ms) {
  QDeadlineTimer deadline(timeout_ms);
  // done is checked first, so a condition that is already true returns at once without processing
  // events. It is also checked once more after the last wait, before the deadline can fail the
  // call.
  while (!done()) {
    if (deadline.hasExpired()) return false;
    QApplication::processEvents(QEventLoop::AllEvents, 20);
  }
  return true;
}

}  // namespace tav::gui_test
