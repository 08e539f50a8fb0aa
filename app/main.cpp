// tolvane [--home DIR] [--screenshot DIR]
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <QtGlobal>

#include "app/app_home.h"
#include "app/tolvane_app.h"
#include "base/log.h"

namespace {

// While pictures are taken offscreen: only Qt's critical and fatal
// messages, none of its notes about the offscreen platform.
void screenshot_messages(QtMsgType type, const QMessageLogContext&, const QString& message) {
  if (type == QtCriticalMsg || type == QtFatalMsg)
    std::fprintf(stderr, "%s\n", message.toLocal8Bit().constData());
}

}  // namespace

int main(int argc, char** argv) {
  std::string home, screenshot;
  if (const char* env = std::getenv("TOLVANE_HOME")) home = env;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if ((arg == "--home" || arg == "--screenshot") && i + 1 < argc) {
      (arg == "--home" ? home : screenshot) = argv[++i];
    } else if (arg == "--help" || arg == "-h") {
      std::printf(
          "usage: tolvane [--home DIR] [--screenshot DIR]\n"
          "  --home DIR        where setting.ini and log/ live (or TOLVANE_HOME; default: the "
          "program's directory)\n"
          "  --screenshot DIR  render the main and the submit dialog into DIR/main.png and "
          "DIR/submit.png,\n"
          "                    and the main dialog while connecting, after a lost link and after a "
          "refused\n"
          "                    submit into DIR/connecting.png, DIR/lost_link.png, "
          "DIR/refused_submit.png\n");
      return 0;
    } else {
      std::fprintf(stderr, "tolvane: unknown argument %s (see --help)\n", arg.c_str());
      return 2;
    }
  }
  if (!home.empty()) tolvane::SetAppHome(home);
  if (!screenshot.empty()) {
    if (!std::getenv("QT_QPA_PLATFORM")) setenv("QT_QPA_PLATFORM", "offscreen", 1);
    qInstallMessageHandler(screenshot_messages);
    SetLogSink(
        [](LogLevel, const std::string&) {});  // the pictures' logins say nothing on the terminal
  }

  CGatewayClientApp app(argc, argv);
  if (!screenshot.empty()) return app.Screenshot(QString::fromStdString(screenshot)) ? 0 : 1;
  app.InitInstance();
  return 0;
}
