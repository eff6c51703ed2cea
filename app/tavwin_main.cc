// tavwin: the main program with windows.
#include <QApplication>
#include <QSocketNotifier>
#include <QTimer>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "app/app_texts.h"
#include "app/command_line.h"
#include "app/commands.h"
#include "app/main_frame.h"
#include "app/single_instance.h"
#include "app/tavwin_app.h"
#include "core/language.h"
#include "core/trace.h"
#include "ui/skin.h"
#include "ui/ui_texts.h"

namespace {

int g_signal_pipe[2] = {-1, -1};

void on_signal(int) {
  const char c = 1;
  (void)!::write(g_signal_pipe[1], &c, 1);
}

// SIGTERM and SIGINT (a session ending, Ctrl-C) close the window as the user would. The
// handler is set first thing; a signal that comes before the window exists waits in the pipe.
void catch_close_signals() {
  if (::pipe2(g_signal_pipe, O_CLOEXEC | O_NONBLOCK) != 0) return;
  struct sigaction action {};
  action.sa_handler = on_signal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  ::sigaction(SIGTERM, &action, nullptr);
  ::sigaction(SIGINT, &action, nullptr);
}

void close_on_signals(QWidget* window) {
  if (g_signal_pipe[0] < 0) return;
  auto* notifier = new QSocketNotifier(g_signal_pipe[0], QSocketNotifier::Read, window);
  QObject::connect(notifier, &QSocketNotifier::activated, window, [window] {
    char c = 0;
    while (::read(g_signal_pipe[0], &c, 1) > 0) {
    }
    window->close();
    QCoreApplication::quit();
  });
}

}  // namespace

int main(int argc, char** argv) {
  catch_close_signals();
  QApplication qt(argc, argv);
  QApplication::setApplicationName("tavwin");
  QApplication::setApplicationVersion(TAV_VERSION_STRING);
  QApplication::setDesktopFileName("tavwin");

  std::vector<std::string> args;
  const QStringList given = QApplication::arguments();
  for (qsizetype i = 1; i < given.size(); ++i) args.push_back(given[i].toStdString());
  const tav::app::CommandLine line = tav::app::parse_command_line(args);
  if (!line.error.empty()) {
    std::fprintf(stderr, "tavwin: %s\n%s", line.error.c_str(), tav::app::kTavwinUsage);
    return 2;
  }
  if (line.help) {
    std::fputs(tav::app::kTavwinUsage, stdout);
    return 0;
  }
  if (line.version) {
    std::printf("tavwin %s\n", TAV_VERSION_STRING);
    return 0;
  }
  TAV_TRACE(3, 0, "TavWin start");
  tav::init_core_language();
  const QString product = tav::app::app_qtext(tav::app::AppText::kProductName);
  if (::geteuid() == 0) {
    // Every privileged step is a job of the service; the program itself needs no rights.
    std::fprintf(stderr, "tavwin: %s\n",
                 tav::ui::qformat(tav::app::app_text(tav::app::AppText::kNotNeededAsRoot), product.toUtf8().constData())
                     .toUtf8()
                     .constData());
  }

  tav::app::SingleInstance instance;
  if (!instance.acquire()) {
    if (tav::app::SingleInstance::activate_first()) {
      std::fprintf(stderr, "tavwin: %s\n",
                   tav::ui::qformat(tav::app::app_text(tav::app::AppText::kAlreadyRunning), product.toUtf8().constData())
                       .toUtf8()
                       .constData());
      return 0;
    }
    // The holder does not answer (it is starting or ending): go on as a second window.
    TAV_TRACE(1, 0, "the running instance does not answer");
  }

  tav::ui::skin::apply(&qt);
  tav::app::CTavWinApp::Options options;
  options.disks = line.disks;
  tav::app::CTavWinApp app(options);
  app.connect_service();

  // A wizard switch runs that wizard alone; the scheduler switch opens the task page.
  const bool available = tav::app::command_available(line.command);
  const bool hidden = line.command != tav::app::kCmdNone && !line.scheduler && available;
  const int first_page = line.scheduler ? tav::app::CMainFrame::kTopicTasks : tav::app::CMainFrame::kTopicHome;
  tav::app::CMainFrame frame(&app, first_page);
  QObject::connect(&instance, &tav::app::SingleInstance::activation_requested, &frame,
                   [&frame] { tav::app::bring_to_front(&frame); });
  close_on_signals(&frame);
  if (hidden) {
    frame.set_run_hidden(true);
    QTimer::singleShot(0, &frame, [&frame, &line] { frame.on_command(line.command); });
  } else {
    frame.show();
    if (line.command != tav::app::kCmdNone && !line.scheduler) {
      QTimer::singleShot(0, &frame, [&frame, &line] { frame.on_command(line.command); });
    }
  }
  TAV_TRACE(3, 0, "Init successful");
  const int status = qt.exec();
  TAV_TRACE(3, 0, "TavWin exit");
  return status;
}
