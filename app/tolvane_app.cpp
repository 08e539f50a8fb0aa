#include "app/tolvane_app.h"

#include <QCheckBox>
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
#include "server/cmpp_server.h"

#include <cstring>
#include <functional>
#include <memory>

namespace {

constexpr const char* kQtTranslation = "qtbase_zh_CN";
// The limit holds for one wait, not for a picture: a scene that waits twice can take about twice
// as long.
constexpr int kScreenshotWaitMs = 5000;

// Serves events until `done` holds or the wait runs out.
template <typename Done>
bool serve_until(Done done) {
  QElapsedTimer clock;
  clock.start();
  while (!done()) {
    if (clock.elapsed() > kScreenshotWaitMs) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    // processEvents comes back at once when nothing is pending, so without this sleep the loop
    // would keep a core busy.
    QThread::msleep(10);
  }
  return true;
}

// A gateway for the pictures: admits every SP, answers every submit with
// `submit_result`.
class PictureGateway : public CCmppServer {
 public:
  explicit PictureGateway(uint32_t result) : submit_result(result) {
    pool_min_threads = 1;
    pool_max_threads = 2;
  }
  // Called here because once this destructor has finished, submit_result is gone and virtual calls
  // no longer reach answer_submit.
  ~PictureGateway() override { Release(); }

 protected:
  bool answer_submit(const cmpp_spentry&, const cmpp_submit&, uint32_t& result) override {
    result = submit_result;
    return true;
  }
  // A day with some traffic, for the query's answer.
  void answer_query(const cmpp_spentry&, const cmpp_query& query,
                    cmpp_query_resp& answer) override {
    std::memcpy(answer.Time, query.Time, sizeof answer.Time);
    answer.MT_TLMsg = 120;
    answer.MT_Tlusr = 96;
    answer.MT_Scs = 113;
    answer.MT_WT = 4;
    answer.MT_FL = 3;
    answer.MO_Scs = 17;
  }

 private:
  uint32_t submit_result;
};

void ignore_message(cmpp_sptosmg) {}
void ignore_log(const char*, ...) {}
bool admit_all(char*, char*, unsigned int, char*, char*, char* service_code) {
  // Needs nine bytes in the caller's buffer: eight digits and the terminator.
  std::strcpy(service_code, "10658888");
  return true;
}

// Runs `picture` with a main dialog filled in for 127.0.0.1:`port`, in a
// home of its own (the user's settings and key stay untouched).
bool with_dialog(uint16_t port, const std::function<bool(CGatewayClientDlg&)>& picture) {
  // Declared first so that the directory is removed last, after the dialog is gone and the
  // settings point elsewhere again.
  QTemporaryDir home;
  // Must stay ahead of the process-wide changes below, since this return restores nothing.
  if (!home.isValid() || port == 0) return false;
  const std::string saved_home = tolvane::AppHome();
  const QByteArray saved_config = qgetenv("XDG_CONFIG_HOME");
  // qgetenv gives an empty array for an unset variable as well as for an empty one; this flag lets
  // the end of the function restore the right one of the two.
  const bool had_config = qEnvironmentVariableIsSet("XDG_CONFIG_HOME");
  tolvane::SetAppHome(home.path().toStdString());
  qputenv("XDG_CONFIG_HOME", (home.path() + "/config").toUtf8());
  tolvane::SetMessageBoxHandler([](const QString&) {});
  tolvane::ResetStatusText();
  bool ok = false;
  {
    // The inner scope destroys the dialog while the temporary home and the quiet message box
    // handler are still in place.
    CGatewayClientDlg dialog(nullptr);
    const std::pair<int, QString> fields[] = {{1000, "127.0.0.1"}, {1001, QString::number(port)},
                                              {1002, "901234"},    {1003, "secret"},
                                              {1004, "10658888"},  {1012, "1"}};
    // An id becomes an object name, 1001 giving "ctl1001"; a name that is not found is skipped
    // silently.
    for (const auto& [id, text] : fields)
      if (auto* edit = dialog.findChild<QLineEdit*>(QString("ctl%1").arg(id))) edit->setText(text);
    if (auto* verify = dialog.findChild<QCheckBox*>("verifyGateway")) verify->setChecked(false);
    dialog.show();
    ok = picture(dialog);
    // A scene may return with its login still pending, as the connecting one does. The confirm
    // handler answers yes for OnExit, and events are served so that the login can end before the
    // dialog is destroyed.
    if (dialog.IsConnecting()) {
      tolvane::SetConfirmHandler([](const QString&) { return true; });
      dialog.OnExit();
      serve_until([&] { return !dialog.IsConnecting(); });
      tolvane::SetConfirmHandler(nullptr);
    }
    // The connection state is global, so a link left open here would carry over into the next
    // scene.
    if (g_bConnected) StopGatewayService();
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

// Gives an empty string when the control is not found, so a wait for some text then runs to its
// limit.
QString status_text(CGatewayClientDlg& dialog) {
  auto* status = dialog.findChild<QPlainTextEdit*>("ctl1006");
  return status ? status->toPlainText() : QString();
}

// The main dialog while its login waits on a gateway that never answers.
bool connecting_picture(const QString& file) {
  tolvane::SilentListener gateway;
  return with_dialog(gateway.port(), [&](CGatewayClientDlg& dialog) {
    // With the packet trace shown: the login's CMPP_CONNECT is in the area.
    if (auto* trace = dialog.findChild<QCheckBox*>("showTrace")) trace->setChecked(true);
    dialog.OnConnect();
    serve_until([&] { return status_text(dialog).contains("CMPP_CONNECT"); });
    return dialog.IsConnecting() && dialog.grab().save(file);
  });
}

// Connected, then the gateway goes away: the loss, the failed re-login and
// the state.
bool lost_link_picture(const QString& file) {
  auto gateway = std::make_unique<PictureGateway>(0);
  if (gateway->Start("127.0.0.1", 0, ignore_message, ignore_log, admit_all, "12", "LK01", 5) != 0)
    return false;
  return with_dialog(gateway->bound_port(), [&](CGatewayClientDlg& dialog) {
    dialog.OnConnect();
    if (!serve_until([&] { return !dialog.IsConnecting(); }) || !g_bConnected) return false;
    gateway.reset();
    serve_until([&] { return status_text(dialog).contains(QString::fromUtf8("重新登录失败")); });
    QCoreApplication::processEvents();
    return dialog.grab().save(file);
  });
}

// A submit that the gateway refuses with Result 13, in words.
bool refused_submit_picture(const QString& file) {
  PictureGateway gateway(13);
  if (gateway.Start("127.0.0.1", 0, ignore_message, ignore_log, admit_all, "12", "LK01", 5) != 0)
    return false;
  return with_dialog(gateway.bound_port(), [&](CGatewayClientDlg& dialog) {
    dialog.OnConnect();
    if (!serve_until([&] { return !dialog.IsConnecting(); }) || !g_bConnected) return false;
    CSubmitDlg submit(nullptr);
    submit.OnSend();
    serve_until([&] { return status_text(dialog).contains(QString::fromUtf8("被拒绝")); });
    QCoreApplication::processEvents();
    return dialog.grab().save(file);
  });
}

// The trace off (the default): an active test, a submit and a query, each
// answered in a line of its own.
bool query_answer_picture(const QString& file) {
  PictureGateway gateway(0);
  if (gateway.Start("127.0.0.1", 0, ignore_message, ignore_log, admit_all, "12", "LK01", 5) != 0)
    return false;
  return with_dialog(gateway.bound_port(), [&](CGatewayClientDlg& dialog) {
    dialog.OnConnect();
    if (!serve_until([&] { return !dialog.IsConnecting(); }) || !g_bConnected) return false;
    dialog.OnActiveTest();
    serve_until([&] { return status_text(dialog).contains(QString::fromUtf8("网关已应答")); });
    CSubmitDlg submit(nullptr);
    submit.OnSend();
    serve_until([&] { return status_text(dialog).contains(QString::fromUtf8("已接受")); });
    dialog.OnQuery();
    serve_until([&] { return status_text(dialog).contains(QString::fromUtf8("的结果")); });
    QCoreApplication::processEvents();
    return dialog.grab().save(file);
  });
}

}  // namespace

bool InstallQtTranslation(QCoreApplication* app) {
  auto* translator = new QTranslator(app);
  if (!translator->load(QString::fromUtf8(kQtTranslation),
                        QLibraryInfo::path(QLibraryInfo::TranslationsPath))) {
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
  font.setFamilies({QStringLiteral("SimSun"), QStringLiteral("WenQuanYi Micro Hei"),
                    QStringLiteral("Noto Sans CJK SC")});
  font.setPointSize(9);
  setFont(font);
  InstallQtTranslation(this);
}

bool CGatewayClientApp::InitInstance() {
  CGatewayClientDlg dialog(nullptr);
  dialog.exec();
  // exec has already run its own event loop; false comes back however the dialog was closed and
  // signals no failure.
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
  ok = lost_link_picture(QDir(directory).filePath("lost_link.png")) && ok;
  ok = refused_submit_picture(QDir(directory).filePath("refused_submit.png")) && ok;
  ok = query_answer_picture(QDir(directory).filePath("query_answer.png")) && ok;
  return ok;
}
