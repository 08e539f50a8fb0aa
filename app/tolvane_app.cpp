#include "app/tolvane_app.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFont>
#include <QLibraryInfo>
#include <QLineEdit>
#include <QPixmap>
#include <QPlainTextEdit>
#include <QTemporaryDir>
#include <QThread>
#include <QTranslator>

#include "app/app_home.h"
#include "app/event_log.h"
#include "app/main_dialog.h"
#include "app/silent_listener.h"
#include "app/submit_dialog.h"

namespace {

constexpr const char* kQtTranslation = "qtbase_zh_CN";
constexpr int kScreenshotWaitMs = 5000;

// Serves events until `done` holds or the wait runs out.
template <typename Done>
bool serve_until(Done done) {
  QElapsedTimer clock;
  clock.start();
  while (!done()) {
    if (clock.elapsed() > kScreenshotWaitMs) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    QThread::msleep(10);
  }
  return true;
}

// The main dialog while its login waits on a gateway that never answers.
bool connecting_picture(const QString& file) {
  QTemporaryDir home;
  tolvane::SilentListener gateway;
  if (!home.isValid() || gateway.port() == 0) return false;
  const std::string saved_home = tolvane::AppHome();
  const QByteArray saved_config = qgetenv("XDG_CONFIG_HOME");
  const bool had_config = qEnvironmentVariableIsSet("XDG_CONFIG_HOME");
  tolvane::SetAppHome(home.path().toStdString());
  qputenv("XDG_CONFIG_HOME", (home.path() + "/config").toUtf8());  // the user's own key stays untouched
  tolvane::SetMessageBoxHandler([](const QString&) {});
  bool ok = false;
  {
    CGatewayClientDlg dialog(nullptr);
    const std::pair<int, QString> fields[] = {{1000, "127.0.0.1"}, {1001, QString::number(gateway.port())},
                                              {1002, "901234"},    {1003, "secret"},
                                              {1004, "10658888"},  {1012, "1"}};
    for (const auto& [id, text] : fields)
      if (auto* edit = dialog.findChild<QLineEdit*>(QString("ctl%1").arg(id))) edit->setText(text);
    dialog.show();
    dialog.OnConnect();
    auto* status = dialog.findChild<QPlainTextEdit*>("ctl1006");
    serve_until([&] { return status->toPlainText().contains("CMPP_CONNECT"); });
    ok = dialog.IsConnecting() && dialog.grab().save(file);
    dialog.OnExit();
    serve_until([&] { return !dialog.IsConnecting(); });
    dialog.hide();
  }
  tolvane::SetMessageBoxHandler(nullptr);
  tolvane::SetAppHome(saved_home);
  if (had_config)
    qputenv("XDG_CONFIG_HOME", saved_config);
  else
    qunsetenv("XDG_CONFIG_HOME");
  return ok;
}

}  // namespace

bool InstallQtTranslation(QCoreApplication* app) {
  auto* translator = new QTranslator(app);
  if (!translator->load(QString::fromUtf8(kQtTranslation), QLibraryInfo::path(QLibraryInfo::TranslationsPath))) {
    delete translator;
    return false;
  }
  return QCoreApplication::installTranslator(translator);
}

CGatewayClientApp::CGatewayClientApp(int& argc, char** argv) : QApplication(argc, argv) {
  setApplicationName("Tolvane");
  setWindowIcon(CGatewayClientDlg::AppIcon());
  // "宋体" at 9 points where it exists; a CJK font of this platform otherwise.
  QFont font;
  font.setFamilies({QStringLiteral("SimSun"), QStringLiteral("WenQuanYi Micro Hei"), QStringLiteral("Noto Sans CJK SC")});
  font.setPointSize(9);
  setFont(font);
  InstallQtTranslation(this);
}

bool CGatewayClientApp::InitInstance() {
  CGatewayClientDlg dialog(nullptr);
  dialog.exec();
  return false;
}

bool CGatewayClientApp::Screenshot(const QString& directory) {
  QDir().mkpath(directory);
  bool ok = false;
  {
    CGatewayClientDlg main(nullptr);
    main.show();
    processEvents();
    ok = main.grab().save(QDir(directory).filePath("main.png"));
    CSubmitDlg submit(nullptr);
    submit.show();
    processEvents();
    ok = submit.grab().save(QDir(directory).filePath("submit.png")) && ok;
    submit.hide();
    main.hide();
  }
  // One main dialog at a time: the status area is the live one's.
  ok = connecting_picture(QDir(directory).filePath("connecting.png")) && ok;
  return ok;
}
