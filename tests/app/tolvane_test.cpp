// Tolvane's dialogs and event log, driven offscreen against an in-process
// gateway of this library.
#include <QCheckBox>
#include <QClipboard>
#include <QComboBox>
#include <QDate>
#include <QScreen>
#include <QElapsedTimer>
#include <QLabel>
#include <QScrollBar>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QtTest>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <regex>
#include <sstream>

#include "app/app_home.h"
#include "app/event_log.h"
#include "app/app_text.h"
#include "app/main_dialog.h"
#include "app/outcome_text.h"
#include "app/secret_store.h"
#include "app/silent_listener.h"
#include "app/submit_dialog.h"
#include "app/tolvane_app.h"
#include "base/result_codes.h"
#include "protocol/msg_id.h"
#include "server/cmpp_server.h"

namespace {

// Guards g_received only: on_gateway_message appends, received() copies and init() clears under
// it. The message-box and confirm handlers fill the lists below without it.
std::mutex g_lock;
std::vector<cmpp_sptosmg> g_received;
QStringList g_boxes;
QStringList g_questions;
// What the confirm handler answers. init() puts it back to false, so a test must set it to true
// before an exit that is meant to go through.
bool g_answer = false;

void on_gateway_message(cmpp_sptosmg m) {
  std::lock_guard<std::mutex> guard(g_lock);
  g_received.push_back(m);
}

// Lets any login in without looking at its arguments. The service code written here is the number
// fill() types into field 1004; the caller's buffer has to hold its 8 digits and the terminator.
bool admit(char*, char*, unsigned int, char*, char*, char* service_code) {
  std::strcpy(service_code, "10658888");
  return true;
}

void quiet(const char*, ...) {}

// A file that cannot be opened gives an empty string, because the stream's state is not looked at.
// A missing log or setting.ini therefore shows up as a failed search in the test that reads it.
std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Shows `window` (where it is not shown yet) and makes it the active one;
// false when it does not become active.
bool shown_active(QWidget* window) {
  window->show();
  QApplication::setActiveWindow(window);
  return QTest::qWaitForWindowActive(window);
}

// Asks the application's SetLogDate instead of formatting a date here, so that the log paths built
// in the tests follow the form the application uses.
std::string today() {
  char date[9] = {};
  SetLogDate(date, sizeof date);
  return date;
}

// Differs from the Results the tests use (0, 8 and 13), so one atomic can carry either a Result or
// the wish for silence.
constexpr uint32_t kNoAnswer = 0xFFFFFFFF;

// The in-process gateway; `submit_result` decides its SUBMIT_RESPs
// (kNoAnswer: none), `last_msg_id` is the last Msg_Id it gave.
class Gateway : public CCmppServer {
 public:
  Gateway() {
    pool_min_threads = 1;
    pool_max_threads = 2;
  }
  ~Gateway() override { Release(); }
  std::atomic<uint32_t> submit_result{0};
  std::atomic<uint64_t> last_msg_id{0};
  std::atomic<uint32_t> cancel_success{0};
  std::atomic<uint64_t> cancelled_msg_id{0};
  std::atomic<bool> drop_on_active_test{false};

 protected:
  bool accept_packet(const cmpp_spentry&, const cmpp_sptosmg& record) override {
    return !(drop_on_active_test && record.Command_Id == CMPP_ACTIVE_TEST);
  }
  // Counts of the day: 7 submitted to 6 users, 5 delivered, 2 failed; 3 MO.
  void answer_query(const cmpp_spentry&, const cmpp_query& query,
                    cmpp_query_resp& answer) override {
    std::memcpy(answer.Time, query.Time, sizeof answer.Time);
    answer.MT_TLMsg = 7;
    answer.MT_Tlusr = 6;
    answer.MT_Scs = 5;
    answer.MT_FL = 2;
    answer.MO_Scs = 3;
  }
  uint32_t answer_cancel(const cmpp_spentry&, const cmpp_cancel& cancel) override {
    cancelled_msg_id = cancel.Msg_Id;
    return cancel_success;
  }
  bool answer_submit(const cmpp_spentry&, const cmpp_submit& submit, uint32_t& result) override {
    last_msg_id = submit.Msg_Id;
    result = submit_result;
    return result != kNoAnswer;
  }
};

}  // namespace

class TolvaneTest : public QObject {
  Q_OBJECT

 private:
  QTemporaryDir m_home;
  std::unique_ptr<Gateway> m_gateway;

  QLineEdit* edit(QWidget* dialog, int id) {
    return dialog->findChild<QLineEdit*>(QString("ctl%1").arg(id));
  }
  QPlainTextEdit* status(QWidget* dialog) { return dialog->findChild<QPlainTextEdit*>("ctl1006"); }

  // The gateway delivers a status report `stat` from `number` for the
  // submit answered with `msg_id`; Deliver's result.
  int deliver_report(uint64_t msg_id, const char* stat, const std::string& number) {
    char report[71] = {};
    std::memcpy(report, &msg_id, 8);
    std::memcpy(report + 8, stat, 7);
    std::memcpy(report + 35, number.data(), number.size());
    return m_gateway->Deliver(0, "10658888", "-MF", 0, 0, 15, number.c_str(), 0, 1, sizeof report,
                              report, nullptr);
  }

  // Hands out a copy, so a test can read it while the gateway goes on appending. The copy is a
  // temporary: whoever wants a reference into a message must first store the message or the whole
  // vector.
  std::vector<cmpp_sptosmg> received() {
    std::lock_guard<std::mutex> guard(g_lock);
    return g_received;
  }

  // Fills the main dialog's fields for the in-process gateway.
  void fill(CGatewayClientDlg& dialog, const char* timeout = "10") {
    dialog.findChild<QCheckBox*>("verifyGateway")
        ->setChecked(false);  // the test gateway sends no AuthenticatorISMG
    edit(&dialog, 1000)->setText("127.0.0.1");
    edit(&dialog, 1001)->setText(QString::number(m_gateway->bound_port()));
    edit(&dialog, 1002)->setText("901234");
    edit(&dialog, 1003)->setText("s3cret");
    edit(&dialog, 1004)->setText("10658888");
    edit(&dialog, 1012)->setText(timeout);
  }

  // Connects and waits for the library's start to return.
  void connect_and_wait(CGatewayClientDlg& dialog) {
    // OnConnect only begins the login. The waiting macro below keeps the event loop turning,
    // without which the result could not reach the dialog. The wait ends on success and on failure
    // alike, so callers look at g_bConnected themselves.
    dialog.OnConnect();
    QTRY_VERIFY_WITH_TIMEOUT(!dialog.IsConnecting(), 20000);
  }

  // For tests that need a live session. A failed QVERIFY returns from this helper, not from the
  // slot that called it, so the slot would run on unconnected. The last line is waited for because
  // the log text may arrive later than the flag.
  void connect_dialog(CGatewayClientDlg& dialog) {
    fill(dialog);
    connect_and_wait(dialog);
    QVERIFY(g_bConnected);
    QTRY_VERIFY(tolvane::StatusText().contains(QString::fromUtf8("网关服务启动.")));
  }

 private slots:
  void init() {
    QVERIFY(m_home.isValid());
    for (const auto& entry : std::filesystem::directory_iterator(m_home.path().toStdString()))
      std::filesystem::remove_all(entry.path());
    tolvane::SetAppHome(m_home.path().toStdString());
    tolvane::ResetStatusText();
    qputenv("XDG_CONFIG_HOME", (m_home.path() + "/config").toUtf8());
    g_boxes.clear();
    tolvane::SetMessageBoxHandler([](const QString& text) { g_boxes << text; });
    g_questions.clear();
    g_answer = false;
    tolvane::SetConfirmHandler([](const QString& question) {
      g_questions << question;
      return g_answer;
    });
    {
      std::lock_guard<std::mutex> guard(g_lock);
      g_received.clear();
    }
    g_CmppClient.release_pause_ms = 10;
    tolvane::g_submit_wait_ms = 30000;
    g_CmppClient.reconnect_pause = 100;
    g_CmppClient.pool_min_threads = 1;
    g_CmppClient.pool_max_threads = 2;
    m_gateway = std::make_unique<Gateway>();
    QCOMPARE(m_gateway->Start("127.0.0.1", 0, on_gateway_message, quiet, admit, "12", "LK01", 5),
             0);
  }

  // Runs after a failed slot too. The client stops first; otherwise it would take the gateway's
  // end for a lost link and start logging in again. m_gateway is used unchecked, so a test that
  // replaces the gateway must leave one in place.
  void cleanup() {
    if (g_bConnected) StopGatewayService();
    m_gateway->Release();
    QTRY_COMPARE(m_gateway->connection_count(), 0);
    m_gateway.reset();
  }

  void defaultsWithoutSettings() {
    CGatewayClientDlg dialog;
    // Empty fields with a hint of what goes in; the MO link logs in and the
    // trace is off.
    for (int id : {1000, 1002, 1003, 1004}) QCOMPARE(edit(&dialog, id)->text(), QString());
    for (int id : {1000, 1002, 1004}) QVERIFY(!edit(&dialog, id)->placeholderText().isEmpty());
    QVERIFY(dialog.findChild<QCheckBox*>("moLogin")->isChecked());
    QVERIFY(!dialog.findChild<QCheckBox*>("showTrace")->isChecked());
    for (int id : {1001, 1013, 1014}) QCOMPARE(edit(&dialog, id)->text(), QString("0"));
    QCOMPARE(edit(&dialog, 1012)->text(), QString("10"));
    QCOMPARE(dialog.findChild<QComboBox*>("ctl1005")->currentText(), QString::fromUtf8("单连接"));
    QVERIFY(!edit(&dialog, 1013)->isEnabled());
    QVERIFY(!edit(&dialog, 1014)->isEnabled());
    QVERIFY(edit(&dialog, 1001)->isEnabled());
    QVERIFY(dialog.findChild<QPushButton*>("ctl1007")->isEnabled());
    QVERIFY(!dialog.findChild<QPushButton*>("ctl1009")->isEnabled());
    QCOMPARE(dialog.windowTitle(),
             QString::fromUtf8("中国移动通信CMPP3.0客户端程序 <- Quenmoor Studio作品 ->"));
  }

  // Values of a hand-edited file that do not convert are named in the
  // status area and replaced by the default, never read in part; an
  // existing file keeps its own mologin.
  void storedStringsAndGatewayType() {
    std::ofstream(m_home.path().toStdString() + "/setting.ini")
        << "[Setting]\nServIP = 10.0.0.1\\nsecond\nsmgtype=5\npwd=plain-old\nservport=4792O\n"
           "sockettimeout= 20 \nmologin=0\nicpid=Not found\n";
    CGatewayClientDlg dialog;
    QCOMPARE(g_Settings.servip, std::string("10.0.0.1\nsecond"));
    QCOMPARE(g_Settings.pwd, std::string("plain-old"));  // plain values of older files still read
    QCOMPARE(g_Settings.icpid, std::string());           // what older versions wrote for none
    QCOMPARE(g_Settings.sockettimeout, 20);
    QVERIFY(!dialog.findChild<QCheckBox*>("moLogin")->isChecked());
    QCOMPARE(dialog.findChild<QComboBox*>("ctl1005")->currentText(), QString::fromUtf8("单连接"));
    QCOMPARE(edit(&dialog, 1001)->text(), QString("0"));
    QTRY_VERIFY(status(&dialog)->toPlainText().contains(
        QString::fromUtf8("setting.ini: smgtype = 5 不是已知的网关类型")));
    QVERIFY(status(&dialog)->toPlainText().contains(
        QString::fromUtf8("setting.ini: servport = “4792O” 不是整数, 已改用 0")));
  }

  // A fresh start shows the defaults; Enter refuses to log in with them,
  // naming the first field that needs a value, and saves nothing.
  void freshStartRefusesNotFound() {
    CGatewayClientDlg dialog;
    dialog.show();
    QVERIFY(QTest::qWaitForWindowExposed(&dialog));
    QCOMPARE(edit(&dialog, 1002)->text(), QString());
    edit(&dialog, 1000)->setText("127.0.0.1");
    edit(&dialog, 1001)->setText(QString::number(m_gateway->bound_port()));
    edit(&dialog, 1000)->setFocus();
    QTest::keyClick(edit(&dialog, 1000), Qt::Key_Return);
    QVERIFY(!dialog.IsConnecting());
    QCOMPARE(g_boxes, QStringList{QString::fromUtf8("企业代码: 请填入 1 到 6 位数字。")});
    QCOMPARE(QApplication::focusWidget(), edit(&dialog, 1002));
    QVERIFY(!std::filesystem::exists(m_home.path().toStdString() + "/setting.ini"));
    edit(&dialog, 1002)->setText("12345678901");  // an SP id longer than 6 digits is not cut
    QTest::keyClick(edit(&dialog, 1002), Qt::Key_Return);
    QCOMPARE(g_boxes.size(), 2);
    QCOMPARE(g_boxes[1], g_boxes[0]);
    QVERIFY(!dialog.IsConnecting());
    QVERIFY(!g_bConnected);
  }

  void settingsWrittenInOrderWithTheSealedPassword() {
    {
      CGatewayClientDlg dialog;
      fill(dialog);
      dialog.findChild<QComboBox*>("ctl1005")->setCurrentIndex(2);
      dialog.findChild<QCheckBox*>("moLogin")->setChecked(true);
      dialog.findChild<QComboBox*>("cmppVersion")->setCurrentText("2.0");
      dialog.OnSelchangeGatewayType();
      QVERIFY(!edit(&dialog, 1001)->isEnabled());
      QVERIFY(edit(&dialog, 1013)->isEnabled());
      dialog.SaveDialogToSettings();
    }
    const std::string text = read_file(m_home.path().toStdString() + "/setting.ini");
    std::vector<std::string> keys;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);)
      if (line.find('=') != std::string::npos) keys.push_back(line.substr(0, line.find('=')));
    QCOMPARE(keys,
             (std::vector<std::string>{"servip", "servport", "smgtype", "icpid", "spid", "pwd",
                                       "sockettimeout", "moport", "mtport", "verifygateway",
                                       "mologin", "cmppversion", "deadaftertests", "showtrace"}));
    QVERIFY(text.find("verifygateway=0") != std::string::npos);
    QVERIFY(text.find("deadaftertests=3") != std::string::npos);  // the default
    QVERIFY(text.find("mologin=1") != std::string::npos);
    QVERIFY(text.find("s3cret") == std::string::npos);
    QVERIFY(text.find("pwd=sodium:") != std::string::npos);
    CGatewaySettings again;
    again.Load("setting.ini");
    QCOMPARE(again.pwd, std::string("s3cret"));
    QCOMPARE(again.smgtype, 2);
    QVERIFY(again.mologin);
    QVERIFY(!again.verifygateway);
    QCOMPARE(again.cmppversion, std::string("2.0"));
    QCOMPARE(int{again.LoginVersion()}, 0x20);
    QCOMPARE(again.deadaftertests, 3);
  }

  // One message naming the field and its range; nothing is connected.
  void fieldRangeMessages_data() {
    QTest::addColumn<int>("id");
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("message");
    const QString port = QString::fromUtf8("端口号: 请键入一个1到65535之间的整数。");
    QTest::newRow("port 99999") << 1001 << "99999" << port;
    QTest::newRow("port 0") << 1001 << "0" << port;
    QTest::newRow("empty port") << 1001 << "" << port;
    QTest::newRow("test time") << 1012 << "abc"
                               << QString::fromUtf8("连接测试(秒): 请键入一个1到3600之间的整数。");
  }

  void fieldRangeMessages() {
    QFETCH(int, id);
    QFETCH(QString, text);
    QFETCH(QString, message);
    CGatewayClientDlg dialog;
    dialog.show();
    // After this the other fields hold valid values, so the one field changed next must account
    // for the only box.
    fill(dialog);
    edit(&dialog, id)->setText(text);
    QTest::mouseClick(dialog.findChild<QPushButton*>("ctl1007"), Qt::LeftButton);
    QCOMPARE(g_boxes, QStringList{message});
    QVERIFY(!dialog.IsConnecting());
    QVERIFY(!g_bConnected);
  }

  void connectShowsTheStartLinesInOrder() {
    CGatewayClientDlg dialog;
    connect_dialog(dialog);
    // The status area keeps the text of earlier connections: look at this one's.
    const QString text =
        QString::fromStdString(read_file(m_home.path().toStdString() + "/log/" + today() + ".log"));
    const int started = text.lastIndexOf(QString::fromUtf8("LogSystemEvent模块启动."));
    const int login = text.lastIndexOf("CMPP_CONNECT(0x00000001)");
    const int service = text.lastIndexOf(QString::fromUtf8("网关服务启动."));
    QVERIFY(started >= 0);
    QVERIFY(login > started);
    QVERIFY(service > login);
    QTRY_VERIFY(status(&dialog)->toPlainText().contains(QString::fromUtf8("网关服务启动.")));
    QVERIFY(!dialog.findChild<QPushButton*>("ctl1007")->isEnabled());

    QTest::mouseClick(dialog.findChild<QPushButton*>("ctl1010"), Qt::LeftButton);
    QTRY_VERIFY(tolvane::StatusText().contains(
        QRegularExpression(QString::fromUtf8("活动测试 \\(序列号 \\d+\\): 已发出, 等待应答."))));
    QTRY_VERIFY(tolvane::StatusText().contains(
        QRegularExpression(QString::fromUtf8("活动测试 \\(序列号 \\d+\\): 网关已应答."))));
    // The trace stays out of the area until it is asked for; the box
    // brings back what was kept, and is remembered.
    const QString received =
        QString::fromUtf8("**收到一条消息,总长度 = 13, 命令字 = 0x80000008, 序列号 = ");
    QTRY_VERIFY(status(&dialog)->toPlainText().contains(QString::fromUtf8("网关已应答")));
    QVERIFY(!status(&dialog)->toPlainText().contains(received));
    QVERIFY(!status(&dialog)->toPlainText().contains("CMPP_CONNECT(0x00000001)"));
    auto* trace = dialog.findChild<QCheckBox*>("showTrace");
    trace->setFocus();
    QTest::keyClick(trace, Qt::Key_Space);
    QVERIFY(status(&dialog)->toPlainText().contains(received));
    QVERIFY(status(&dialog)->toPlainText().contains("CMPP_CONNECT(0x00000001)"));
    QVERIFY(status(&dialog)->toPlainText().indexOf(QString::fromUtf8("网关服务启动.")) >
            status(&dialog)->toPlainText().indexOf("CMPP_CONNECT(0x00000001)"));
    dialog.OnDisconnect();
    dialog.SaveDialogToSettings();
    QVERIFY(read_file(m_home.path().toStdString() + "/setting.ini").find("showtrace=1") !=
            std::string::npos);
  }

  void submitFormUnchanged() {
    CGatewayClientDlg dialog;
    connect_dialog(dialog);
    CSubmitDlg submit;
    submit.OnSend();
    QTRY_VERIFY(!received().empty());
    const cmpp_sptosmg m = received().front();
    const cmpp_submit& s = m.body.submit;
    QCOMPARE(m.Command_Id, uint32_t(CMPP_SUBMIT));
    QCOMPARE(int(s.Pk_total), 1);
    QCOMPARE(int(s.Pk_number), 1);
    QCOMPARE(int(s.Registered_Delivery), 1);
    QCOMPARE(int(s.Msg_level), 0);
    QCOMPARE(GetSubStr(s.Service_Id, 10), std::string("-MF"));
    QCOMPARE(int(s.Msg_Fmt), 15);
    QCOMPARE(GetSubStr(s.Msg_Src, 6), std::string("901234"));
    QCOMPARE(GetSubStr(s.Src_Id, 21), std::string("10658888"));
    QCOMPARE(GetSubStr(s.FeeType, 2), std::string("01"));
    QCOMPARE(GetSubStr(s.FeeCode, 6), std::string("10"));
    QCOMPARE(int(s.DestUsr_tl), 1);
    QCOMPARE(GetSubStr(s.Dest_terminal_Id[0], 32), std::string("13912345678"));
    QCOMPARE(int(s.Msg_Length), 11);
    const std::string gbk = tolvane::ToGbk(QString::fromUtf8("MT测试消息!"));
    QCOMPARE(std::string(reinterpret_cast<const char*>(s.Msg_Content), 11), gbk);
    const cmpp_linkid zero{};
    QVERIFY(std::memcmp(&s.LinkID, &zero, sizeof zero) == 0);
    QTRY_VERIFY(tolvane::StatusText().contains(
        QRegularExpression(QString::fromUtf8("提交 #\\d+: 已接受, Msg_Id = [0-9a-f]{16}"))));
    const uint64_t msg_id = m_gateway->last_msg_id;
    QVERIFY(
        tolvane::StatusText().contains(QString::fromStdString(MsgId::from_wire(msg_id).text())));

    // Its status report, in words.
    QCOMPARE(deliver_report(msg_id, "DELIVRD", "13912345678"), 0);
    QTRY_VERIFY(tolvane::StatusText().contains(
        QString::fromUtf8("状态报告: DELIVRD (已送达), 号码 13912345678, Msg_Id = ") +
        QString::fromStdString(MsgId::from_wire(msg_id).text()) + QString::fromUtf8(" (提交 #")));
  }

  // Each outcome in words: refused with its Result and meaning, or not
  // answered within the wait.
  void submitOutcomeLines_data() {
    QTest::addColumn<uint32_t>("result");
    QTest::addColumn<QString>("line");
    QTest::newRow("Result 13") << uint32_t(13)
                               << QString::fromUtf8("被拒绝, Result = 13 (Dest_terminal_Id 错误)");
    QTest::newRow("Result 8") << uint32_t(8)
                              << QString::fromUtf8("被拒绝, Result = 8 (流量控制错)");
    QTest::newRow("no answer") << kNoAnswer << QString::fromUtf8("1 秒内无应答");
  }

  void submitOutcomeLines() {
    QFETCH(uint32_t, result);
    QFETCH(QString, line);
    tolvane::g_submit_wait_ms = 1000;
    m_gateway->submit_result = result;
    CGatewayClientDlg dialog;
    connect_dialog(dialog);
    CSubmitDlg submit;
    submit.show();
    QTest::mouseClick(submit.findChild<QPushButton*>("ctl1009"), Qt::LeftButton);
    QTRY_VERIFY_WITH_TIMEOUT(
        tolvane::StatusText().contains(QRegularExpression(QString::fromUtf8("提交 #\\d+: ") +
                                                          QRegularExpression::escape(line))),
        15000);
    QVERIFY(!tolvane::StatusText().contains(QString::fromUtf8("已接受")));
  }

  void submitFieldCases() {
    CGatewayClientDlg dialog;
    connect_dialog(dialog);
    CSubmitDlg submit;
    submit.show();
    auto* send = submit.findChild<QPushButton*>("ctl1009");
    // A list of two numbers: DestUsr_tl follows it.
    edit(&submit, 1035)->setText("13900000001, 13900000002");
    QTest::mouseClick(send, Qt::LeftButton);
    QTRY_COMPARE(received().size(), size_t(1));
    QCOMPARE(int(received()[0].body.submit.DestUsr_tl), 2);
    QCOMPARE(GetSubStr(received()[0].body.submit.Dest_terminal_Id[0], 32),
             std::string("13900000001"));
    QCOMPARE(GetSubStr(received()[0].body.submit.Dest_terminal_Id[1], 32),
             std::string("13900000002"));
    QCOMPARE(edit(&submit, 1034)->text(), QString("2"));

    // Refused before anything is sent: a number out of form, a byte field
    // out of range; each named in one message.
    struct Case {
      int id;
      const char* text;
      const char* message;
    };
    const Case cases[] = {
        {1035, "13900000001,139x", "Dest_terminal_id: “139x” 不是 5 到 21 位的数字。"},
        {1035, "1234", "Dest_terminal_id: “1234” 不是 5 到 21 位的数字。"},
        {1035, "+8613900000001,+1234", "Dest_terminal_id: “+1234” 不是 5 到 21 位的数字。"},
        {1035, " , ", "Dest_terminal_id: 请至少填入一个号码。"},
        {1017, "256", "Pk_total: “请填入一个在0和255之间的整数。”"},
    };
    for (const Case& c : cases) {
      const QString held = edit(&submit, c.id)->text();
      edit(&submit, c.id)->setText(QString::fromUtf8(c.text));
      g_boxes.clear();
      QTest::mouseClick(send, Qt::LeftButton);
      QCOMPARE(g_boxes, QStringList{QString::fromUtf8(c.message)});
      edit(&submit, c.id)->setText(held);
    }
    std::string list;
    for (int i = 0; i < 101; ++i) list += "139000000" + std::to_string(10 + i % 90) + " ";
    edit(&submit, 1035)->setText(QString::fromStdString(list));
    g_boxes.clear();
    QTest::mouseClick(send, Qt::LeftButton);
    QCOMPARE(g_boxes,
             QStringList{QString::fromUtf8("Dest_terminal_id: 最多 100 个号码, 现有 101 个。")});
    QCOMPARE(received().size(), size_t(1));

    // A Chinese character counts 2.
    submit.findChild<QPlainTextEdit*>("ctl1038")->setPlainText(QString::fromUtf8("你好a"));
    submit.OnKillfocusContent();
    QCOMPARE(edit(&submit, 1037)->text(), QString("5"));
  }

  // 200 pasted Chinese characters go as three parts, each with its outcome.
  void longTextGoesAsParts() {
    CGatewayClientDlg dialog;
    connect_dialog(dialog);
    CSubmitDlg submit;
    QVERIFY(shown_active(&submit));
    auto* content = submit.findChild<QPlainTextEdit*>("ctl1038");
    content->setFocus();
    content->selectAll();
    QApplication::clipboard()->setText(QString(200, QChar(0x6D4B)));  // 测
    QTest::keyClick(content, Qt::Key_V, Qt::ControlModifier);
    QCOMPARE(content->toPlainText().size(), 200);
    QTest::keyClick(content, Qt::Key_Tab);
    QCOMPARE(submit.findChild<QLabel*>("parts")->text(),
             QString::fromUtf8("共 400 字节, 分 3 条发送 (parts 3)"));
    QVERIFY(!edit(&submit, 1037)->isEnabled());
    QTest::keyClick(&submit, Qt::Key_S, Qt::AltModifier);
    QTRY_COMPARE(received().size(), size_t(3));
    std::string joined;
    const std::vector<cmpp_sptosmg> parts = received();
    for (int i = 0; i < 3; ++i) {
      const cmpp_submit& s = parts[i].body.submit;
      QCOMPARE(int(s.Pk_total), 3);
      QCOMPARE(int(s.Pk_number), i + 1);
      QCOMPARE(int(s.TP_udhi), 1);
      joined.append(reinterpret_cast<const char*>(s.Msg_Content) + 6, s.Msg_Length - 6);
    }
    QCOMPARE(joined, tolvane::ToGbk(QString(200, QChar(0x6D4B))));
    QTRY_VERIFY(tolvane::StatusText().contains(
        QRegularExpression(QString::fromUtf8("提交 #\\d+: parts 3/3 已接受"))));
    for (int part = 1; part <= 3; ++part)
      QVERIFY(tolvane::StatusText().contains(QRegularExpression(
          QString::fromUtf8("第 %1/3 条: 已接受, Msg_Id = [0-9a-f]{16}").arg(part))));
  }

  // Each line reaches the day's file once, stamped with the time it was
  // queued, before the status area shows it; two connections end in two
  // trailers and repeat nothing.
  void dailyLogStampsEveryLineOnce() {
    CGatewayClientDlg dialog;
    dialog.show();
    fill(dialog);
    const std::string path = m_home.path().toStdString() + "/log/" + today() + ".log";
    for (int round = 1; round <= 2; ++round) {
      QVERIFY(shown_active(&dialog));
      QTest::keyClick(&dialog, Qt::Key_C, Qt::AltModifier);  // 连接(&C)
      QTRY_VERIFY_WITH_TIMEOUT(g_bConnected, 20000);
      QTRY_VERIFY(status(&dialog)->toPlainText().count(QString::fromUtf8("网关服务启动.")) ==
                  round);
      // Shown, so written already.
      QCOMPARE(QString::fromStdString(read_file(path)).count(QString::fromUtf8("网关服务启动.")),
               round);
      QTest::keyClick(&dialog, Qt::Key_D, Qt::AltModifier);  // 断开(&D)
      QTRY_VERIFY(!g_bConnected);
    }
    const std::string log = read_file(path);
    const auto count = [&](const std::string& pattern) {
      const std::regex re(pattern);
      return std::distance(std::sregex_iterator(log.begin(), log.end(), re),
                           std::sregex_iterator());
    };
    const std::string stamp = "(^|\n)\\d\\d:\\d\\d:\\d\\d:\\d{3} \t";
    for (const char* line : {"LogSystemEvent模块启动\\.",
                             "正在连接网关 127\\.0\\.0\\.1:\\d+ \\.\\.\\.", "网关服务启动\\."})
      QCOMPARE(count(stamp + line), 2L);
    QCOMPARE(count(stamp + "SP->SMG:"), count("SP->SMG:"));  // a traced packet is one entry
    QVERIFY(count("SP->SMG:") >= 2);
    QCOMPARE(count("网关服务启动"), 2L);
    QCOMPARE(count("\r"), 0L);  // no carriage returns in the file
    const std::string trailer = "=============== Tolvane 日志结束 ===============\n\n";
    QCOMPARE(count(trailer), 2L);
    QVERIFY(log.size() >= trailer.size() &&
            log.compare(log.size() - trailer.size(), trailer.size(), trailer) == 0);
    // The closing line comes after the file was closed: it is the area's alone.
    QVERIFY(log.find("网关服务停止.") == std::string::npos);
    QTRY_VERIFY(status(&dialog)->toPlainText().contains(QString::fromUtf8("网关服务停止.")));
  }

  void logFileInTheWay() {
    std::ofstream(m_home.path().toStdString() + "/log") << "not a directory";
    const int from = tolvane::StatusText().size();  // the module keeps earlier tests' text
    CGatewayClientDlg dialog;
    fill(dialog);
    dialog.OnConnect();
    QVERIFY(!dialog.IsConnecting());  // the library was never started
    QVERIFY(!g_bConnected);
    // The cause is said, in the box and in the status area; nothing claims
    // that a service stopped.
    QCOMPARE(g_boxes, QStringList{QString::fromUtf8("系统启动失败!\n创建日志目录失败.")});
    const QString text = tolvane::StatusText().mid(from);
    QVERIFY(text.contains(QString::fromUtf8("创建日志目录失败.")));
    QVERIFY(text.indexOf(QString::fromUtf8("创建日志目录失败.")) <
            text.indexOf(QString::fromUtf8("系统退出.")));
    QVERIFY(!text.contains(QString::fromUtf8("网关服务停止.")));
    QTRY_VERIFY(status(&dialog)->toPlainText().contains(QString::fromUtf8("创建日志目录失败.")));
  }

  // A gateway that accepts and never answers: the dialog keeps serving
  // events while the login waits, shows that it connects, and the lines come
  // in the connect sequence's order, in the status area and in the file.
  void connectToASilentGatewayKeepsTheDialogWorking() {
    tolvane::SilentListener silent;
    QVERIFY(silent.port() != 0);
    CGatewayClientDlg dialog;
    fill(dialog, "1");
    edit(&dialog, 1001)->setText(QString::number(silent.port()));
    dialog.show();
    QVERIFY(QTest::qWaitForWindowExposed(&dialog));
    QTest::mouseClick(dialog.findChild<QCheckBox*>("showTrace"), Qt::LeftButton);
    int ticks = 0;
    QTimer ticker;
    connect(&ticker, &QTimer::timeout, [&] { ++ticks; });
    ticker.start(5);

    edit(&dialog, 1000)->setFocus();
    QTest::keyClick(edit(&dialog, 1000), Qt::Key_Return);  // the default button: 连接
    QVERIFY(dialog.IsConnecting());
    QCOMPARE(dialog.cursor().shape(), Qt::BusyCursor);
    for (int id : {1007, 1009, 1010})
      QVERIFY(!dialog.findChild<QPushButton*>(QString("ctl%1").arg(id))->isEnabled());
    QVERIFY(dialog.findChild<QPushButton*>("ctl1008")->isEnabled());  // cancels
    QVERIFY(dialog.findChild<QPushButton*>("ctl1015")->isEnabled());
    QVERIFY(!edit(&dialog, 1000)->isEnabled());
    // The login's trace reaches the window while the login still waits.
    QTRY_VERIFY(status(&dialog)->toPlainText().contains("CMPP_CONNECT(0x00000001)"));
    QVERIFY(dialog.IsConnecting());
    QVERIFY(ticks > 0);

    QTRY_VERIFY_WITH_TIMEOUT(!dialog.IsConnecting(), 20000);
    QVERIFY(!g_bConnected);
    QVERIFY(dialog.cursor().shape() != Qt::BusyCursor);
    QVERIFY(dialog.findChild<QPushButton*>("ctl1007")->isEnabled());
    const QString meaning = QString::fromStdString(tolvane::StartResultText(CMPP_RESULT_TIMED_OUT));
    QCOMPARE(g_boxes, QStringList{QString::fromUtf8("系统启动失败!\n错误码 5: ") + meaning + "."});

    const QStringList sequence = {
        QString::fromUtf8("LogSystemEvent模块启动."),
        QString::fromUtf8("正在连接网关 127.0.0.1:%1 ...").arg(silent.port()),
        "CMPP_CONNECT(0x00000001)",
        QString::fromUtf8("CMPP模块初始化失败,错误码: 5."),
        QString::fromUtf8("错误码 5: ") + meaning,
        QString::fromUtf8("系统退出.")};
    QTRY_VERIFY(status(&dialog)->toPlainText().contains(sequence.back()));
    const QString file =
        QString::fromStdString(read_file(m_home.path().toStdString() + "/log/" + today() + ".log"));
    // This connection's part of each (the module keeps earlier tests' text).
    for (QString text : {status(&dialog)->toPlainText(), file}) {
      text = text.mid(text.lastIndexOf(sequence[0]));
      int at = -1;
      for (const QString& line : sequence) {
        const int next = text.indexOf(line, at + 1);
        QVERIFY2(next > at, qPrintable(line));
        at = next;
      }
      QVERIFY(!text.contains(QString::fromUtf8("网关服务停止.")));
    }
  }

  // A connect in progress can be cancelled (断开, Escape): the library's
  // login ends long before its 60 s; 退出 during one asks, cancels and ends
  // the dialog at once; the close button follows the same rule.
  void connectCanBeCancelled() {
    tolvane::SilentListener silent;
    CGatewayClientDlg dialog;
    fill(dialog, "60");
    edit(&dialog, 1001)->setText(QString::number(silent.port()));
    dialog.show();
    QVERIFY(QTest::qWaitForWindowExposed(&dialog));
    auto* state = dialog.findChild<QLabel*>("linkState");
    auto* disconnect = dialog.findChild<QPushButton*>("ctl1008");
    // The first round cancels with the button, the second with Escape. Reaching the second round
    // also shows that the dialog can connect again after a cancel.
    for (bool escape : {false, true}) {
      dialog.OnConnect();
      QVERIFY(dialog.IsConnecting());
      QVERIFY(disconnect->isEnabled());
      QCOMPARE(state->text(), QString::fromUtf8("状态: 正在连接"));
      if (escape)
        QTest::keyClick(&dialog, Qt::Key_Escape);
      else
        QTest::mouseClick(disconnect, Qt::LeftButton);
      // Cancelling only asks the login to stop. The dialog says so at once and disables the button
      // against a second press, while IsConnecting() stays true until the login has really ended.
      QCOMPARE(state->text(), QString::fromUtf8("状态: 正在取消连接"));
      QVERIFY(!disconnect->isEnabled());
      QVERIFY(!tolvane::CurrentQueue());  // the event log is down
      QVERIFY(dialog.isVisible());
      // The limit of 20 s is well under the login's own 60 s, so only a cancel that works can end
      // the wait in time.
      QTRY_VERIFY_WITH_TIMEOUT(!dialog.IsConnecting(), 20000);
      QCOMPARE(state->text(), QString::fromUtf8("状态: 未连接"));
      QVERIFY(dialog.findChild<QPushButton*>("ctl1007")->isEnabled());
    }
    QVERIFY(g_boxes.isEmpty());
    QCOMPARE(tolvane::StatusText().count(QString::fromUtf8("连接已取消.")), 2);

    dialog.OnConnect();
    g_answer = false;
    // Answered with no: the window stays, and the login goes on as if nothing had been asked.
    QVERIFY(!dialog.close());
    QCOMPARE(g_questions.size(), 1);
    QVERIFY(dialog.IsConnecting());
    g_answer = true;
    QTest::mouseClick(dialog.findChild<QPushButton*>("ctl1015"), Qt::LeftButton);
    QCOMPARE(g_questions.size(), 2);
    // No waiting here: after a yes the dialog closes within the click, without sitting out the
    // login.
    QVERIFY(!dialog.isVisible());
    QVERIFY(!g_bConnected);
    QVERIFY(g_boxes.isEmpty());
  }

  // The failed start says what its code means, and "系统退出." shows after
  // every failed connect (the log thread's end does not drop it).
  void failedConnectsSayWhyAndAlwaysShowTheExitLine() {
    uint16_t closed_port = 0;
    {
      tolvane::SilentListener gone;
      closed_port = gone.port();
    }
    CGatewayClientDlg dialog;
    fill(dialog, "1");
    edit(&dialog, 1001)->setText(QString::number(closed_port));
    const QString meaning =
        QString::fromStdString(tolvane::StartResultText(CMPP_SOCK_ECONNREFUSED));
    QCOMPARE(meaning, QString::fromUtf8("连接被拒绝(该端口无人监听)"));
    const int before = tolvane::StatusText().count(QString::fromUtf8("系统退出."));
    for (int i = 1; i <= 4; ++i) {
      connect_and_wait(dialog);
      QVERIFY(!g_bConnected);
      QCOMPARE(g_boxes.size(), i);
      QCOMPARE(g_boxes.last(), QString::fromUtf8("系统启动失败!\n错误码 10061: ") + meaning + ".");
      const QString text = tolvane::StatusText();
      QCOMPARE(text.count(QString::fromUtf8("系统退出.")), before + i);
      QVERIFY(text.lastIndexOf(QString::fromUtf8("错误码 10061: ") + meaning) <
              text.lastIndexOf(QString::fromUtf8("系统退出.")));
    }
    QTRY_COMPARE(status(&dialog)->toPlainText().count(QString::fromUtf8("系统退出.")), 4);
  }

  // Enter in a field of the submit form sends nothing; Alt+S sends once.
  // Tab leaves Msg_Content without a tab character and walks the form top to
  // bottom, left column first.
  void submitFormKeys() {
    CGatewayClientDlg dialog;
    connect_dialog(dialog);
    CSubmitDlg submit;
    QVERIFY(shown_active(&submit));
    QCOMPARE(QApplication::focusWidget(), edit(&submit, 1017));
    for (int id : {1017, 1021, 1035, 1037, 1043}) {
      edit(&submit, id)->setFocus();
      QTest::keyClick(edit(&submit, id), Qt::Key_Return);
      QTest::keyClick(edit(&submit, id), Qt::Key_Enter);
    }
    QVERIFY(submit.isVisible());
    const QRegularExpression result(QString::fromUtf8("提交 #\\d+ 已排队"));
    const int before = tolvane::StatusText().count(result);
    QTest::keyClick(&submit, Qt::Key_S, Qt::AltModifier);
    QTRY_VERIFY(tolvane::StatusText().count(result) > before);
    QCOMPARE(tolvane::StatusText().count(result),
             before + 1);  // an earlier send would have shown first
    QTRY_COMPARE(received().size(), size_t(1));

    auto* content = submit.findChild<QPlainTextEdit*>("ctl1038");
    content->setFocus();
    content->moveCursor(QTextCursor::End);
    QTest::keyClick(content, Qt::Key_Tab);
    QVERIFY(!content->toPlainText().contains('\t'));
    QCOMPARE(QApplication::focusWidget(), submit.findChild<QPushButton*>("ctl1009"));
    QCOMPARE(edit(&submit, 1037)->text(), QString("11"));

    // Pk_total down the left column, then the right one from Msg_Fmt.
    edit(&submit, 1017)->setFocus();
    const int order[] = {1018, 1019, 1020, 1021, 1028, 1029, 1030, 1027, 1026, 1025, 1024};
    for (int id : order) {
      QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
      QCOMPARE(QApplication::focusWidget(), edit(&submit, id));
    }
  }

  // Digits-only fields refuse letters whatever text they hold.
  void digitsOnlyFieldsFilterTyping_data() {
    QTest::addColumn<int>("id");
    QTest::addColumn<QString>("held");
    QTest::newRow("empty enterprise code") << 1002 << QString();
    QTest::newRow("empty service number") << 1004 << QString();
    QTest::newRow("port holding a number") << 1001 << QString("0");
    QTest::newRow("test time holding a number") << 1012 << QString("10");
  }

  void digitsOnlyFieldsFilterTyping() {
    QFETCH(int, id);
    QFETCH(QString, held);
    CGatewayClientDlg dialog;
    dialog.show();
    QLineEdit* field = edit(&dialog, id);
    QCOMPARE(field->text(), held);
    field->setFocus();
    // Moves the cursor to the end without selecting, so the keys are added to the held text
    // instead of replacing it.
    field->end(false);
    // Of "a1-b2 " only the digits get through: "Not found" becomes "Not found12". The filter looks
    // at what is typed, not at whether the whole field would be a number.
    QTest::keyClicks(field, "a1-b2 ");
    QCOMPARE(field->text(), held + "12");
  }

  // A sealed password that this user's key cannot open is reported, and the
  // stored value stays until a new password is typed.
  void unreadablePasswordIsReportedAndKept() {
    // Has to be sealed before the variable changes below, while the key of the first directory is
    // still the one in use.
    const std::string sealed = *tolvane::SealSecret("other-users-secret");
    qputenv("XDG_CONFIG_HOME", (m_home.path() + "/config-of-another-user").toUtf8());
    const std::string ini = m_home.path().toStdString() + "/setting.ini";
    std::ofstream(ini) << "[setting]\npwd=" << sealed << "\n";
    // Reads the value straight from the file, past the settings code, so that the stored text
    // itself can be compared. substr(4) cuts off "pwd="; without such a line the result is empty.
    auto stored_pwd = [&] {
      std::istringstream lines(read_file(ini));
      for (std::string line; std::getline(lines, line);)
        if (line.rfind("pwd=", 0) == 0) return line.substr(4);
      return std::string();
    };
    {
      CGatewayClientDlg dialog;
      // The field stays empty, so the sealed text is neither shown nor taken for a password.
      QCOMPARE(edit(&dialog, 1003)->text(), QString());
      QVERIFY(tolvane::StatusText().contains(QString::fromUtf8("保存的口令无法解开")));
      QTRY_VERIFY(status(&dialog)->toPlainText().contains(QString::fromUtf8("保存的口令无法解开")));
      dialog.OnExit();  // saves the settings
    }
    // Exit saved the settings with an empty password field. The value must still be the old one,
    // which its owner's key can open.
    QCOMPARE(stored_pwd(), sealed);
    {
      CGatewayClientDlg dialog;
      edit(&dialog, 1003)->setText("new-secret");
      dialog.OnExit();
    }
    QVERIFY(stored_pwd() != sealed);
    // The new password is sealed with the key of the second directory, so it opens here, which the
    // old value did not.
    QCOMPARE(tolvane::OpenSecret(stored_pwd()).value_or(""), std::string("new-secret"));
  }

  // 退出 and the close button ask before ending a connected session;
  // Escape ends nothing.
  void quittingWhileConnectedAsks() {
    CGatewayClientDlg dialog;
    QVERIFY(shown_active(&dialog));
    connect_dialog(dialog);
    g_answer = false;
    QTest::keyClick(&dialog, Qt::Key_Escape);
    QVERIFY(g_questions.isEmpty());
    QVERIFY(!dialog.close());
    QTest::keyClick(&dialog, Qt::Key_X, Qt::AltModifier);  // 退出(&X)
    QTRY_COMPARE(g_questions.size(), 2);
    QVERIFY(dialog.isVisible());
    QVERIFY(g_bConnected);
    g_answer = true;
    QTest::mouseClick(dialog.findChild<QPushButton*>("ctl1015"), Qt::LeftButton);
    QVERIFY(!dialog.isVisible());
    QVERIFY(!g_bConnected);
  }

  // Enter in the find box finds, and does not press the default button.
  void findBoxAndClear() {
    CGatewayClientDlg dialog;
    dialog.show();
    // Puts text into the status area without a connection, so no log queue has to be set up.
    tolvane::AppendStatusDirectly("first line\nneedle here\n");
    QTRY_VERIFY(status(&dialog)->toPlainText().contains("needle"));
    auto* find = dialog.findChild<QLineEdit*>("find");
    find->setFocus();
    QTest::keyClicks(find, "needle");
    QTest::keyClick(find, Qt::Key_Return);
    QVERIFY(!dialog.IsConnecting());
    QCOMPARE(status(&dialog)->textCursor().selectedText(), QString("needle"));
    QVERIFY(dialog.findChild<QLabel*>("findResult")->text().isEmpty());
    // Nothing matches: said, and the found line stays selected.
    find->clear();
    QTest::keyClicks(find, "absent");
    QTest::mouseClick(dialog.findChild<QPushButton*>("findNext"), Qt::LeftButton);
    QCOMPARE(dialog.findChild<QLabel*>("findResult")->text(), QString::fromUtf8("未找到"));
    QCOMPARE(status(&dialog)->textCursor().selectedText(), QString("needle"));
    // New lines neither move the view nor the selection while searching.
    std::string many;
    for (int i = 0; i < 300; ++i) many += "line " + std::to_string(i) + "\n";
    // From the top, 300 new lines reach far beyond the view, so any scrolling along with them
    // would show as a value other than 0.
    status(&dialog)->verticalScrollBar()->setValue(0);
    tolvane::AppendStatusDirectly(many);
    QTRY_VERIFY(status(&dialog)->toPlainText().contains("line 299"));
    QCOMPARE(status(&dialog)->verticalScrollBar()->value(), 0);
    QCOMPARE(status(&dialog)->textCursor().selectedText(), QString("needle"));
    // Clearing empties the window only; the module's own text must keep what was shown.
    QTest::mouseClick(dialog.findChild<QPushButton*>("clear"), Qt::LeftButton);
    QVERIFY(status(&dialog)->toPlainText().isEmpty());
    QVERIFY(tolvane::StatusText().contains("needle"));  // the file still gets it
  }

  // The main dialog's settings, top to bottom, left column first (the MO
  // port is disabled in single-connection mode).
  void mainTabOrder() {
    CGatewayClientDlg dialog;
    QVERIFY(shown_active(&dialog));
    edit(&dialog, 1000)->setFocus();
    const char* order[] = {"ctl1002", "ctl1012", "ctl1001", "ctl1003", "ctl1005", "ctl1004"};
    for (const char* name : order) {
      QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
      QCOMPARE(QApplication::focusWidget()->objectName(), QString(name));
    }
  }

  // The status area is read-only and Tab leaves it; each main button has
  // its Alt shortcut; F1 and 帮助 show About.
  void statusAreaAndButtonKeys() {
    CGatewayClientDlg dialog;
    QVERIFY(shown_active(&dialog));
    tolvane::AppendStatusDirectly("a line\n");
    QTRY_VERIFY(status(&dialog)->toPlainText().contains("a line"));
    status(&dialog)->setFocus();
    QTest::keyClicks(status(&dialog), "typed");
    QTest::keyClick(status(&dialog), Qt::Key_Tab, Qt::ControlModifier);
    QCOMPARE(status(&dialog)->toPlainText(), QString("a line\n"));
    status(&dialog)->setFocus();
    QTest::keyClick(status(&dialog), Qt::Key_Tab);
    QVERIFY(QApplication::focusWidget() != status(&dialog));
    QVERIFY(!status(&dialog)->toPlainText().contains('\t'));
    const std::pair<const char*, const char*> labels[] = {
        {"ctl1007", "连接(&C)"},     {"ctl1008", "断开(&D)"}, {"ctl1009", "发送消息(&M)"},
        {"ctl1010", "活动测试(&T)"}, {"help", "帮助(&H)"},    {"ctl1015", "退出(&X)"}};
    for (const auto& [name, label] : labels)
      QCOMPARE(dialog.findChild<QPushButton*>(name)->text(), QString::fromUtf8(label));
    // Alt+C connects (the fields refuse the defaults: one box says so).
    QTest::keyClick(&dialog, Qt::Key_C, Qt::AltModifier);
    QTRY_COMPARE(g_boxes.size(), 1);
    // F1: the About box.
    bool about = false;
    QTimer::singleShot(0, [&] {
      if (auto* box = qobject_cast<QDialog*>(QApplication::activeModalWidget())) {
        about = box->objectName() == "dlg100";
        box->accept();
      }
    });
    QTest::keyClick(&dialog, Qt::Key_F1);
    QVERIFY(about);
  }

  // A killed gateway shows: the library's line, the loss and each failed
  // login with its meaning, the state, and the buttons that need the link;
  // once the gateway is back, the re-login.
  void lostLinkShowsAndRecovers() {
    CGatewayClientDlg dialog;
    dialog.show();
    dialog.findChild<QCheckBox*>("showTrace")->click();  // the library's own line is in the trace
    connect_dialog(dialog);
    auto* state = dialog.findChild<QLabel*>("linkState");
    auto* send = dialog.findChild<QPushButton*>("ctl1009");
    auto* test = dialog.findChild<QPushButton*>("ctl1010");
    QCOMPARE(state->text(), QString::fromUtf8("状态: 已连接"));
    const uint16_t port = m_gateway->bound_port();
    m_gateway->Release();
    QTRY_VERIFY_WITH_TIMEOUT(
        status(&dialog)->toPlainText().contains(QString::fromUtf8("网关连接中断, 正在重新登录...")),
        15000);
    QVERIFY(status(&dialog)->toPlainText().contains(QString::fromUtf8("接收出错与对方断开连接")));
    const QString refused =
        QString::fromStdString(tolvane::StartResultText(CMPP_SOCK_ECONNREFUSED));
    QTRY_VERIFY_WITH_TIMEOUT(
        status(&dialog)->toPlainText().contains(
            QString::fromUtf8("网关连接重新登录失败, 错误码 10061: ") + refused + "."),
        15000);
    QTRY_COMPARE(state->text(), QString::fromUtf8("状态: 正在重连 (网关连接)"));
    QVERIFY(!send->isEnabled());
    QVERIFY(!test->isEnabled());
    QVERIFY(dialog.findChild<QPushButton*>("ctl1008")->isEnabled());

    m_gateway = std::make_unique<Gateway>();
    QCOMPARE(m_gateway->Start("127.0.0.1", port, on_gateway_message, quiet, admit, "12", "LK01", 5),
             0);
    QTRY_VERIFY_WITH_TIMEOUT(
        status(&dialog)->toPlainText().contains(QString::fromUtf8("网关连接已重新登录.")), 15000);
    QTRY_COMPARE(state->text(), QString::fromUtf8("状态: 已连接"));
    QVERIFY(send->isEnabled());
    QVERIFY(test->isEnabled());
    QTest::mouseClick(dialog.findChild<QPushButton*>("ctl1008"), Qt::LeftButton);
    QCOMPARE(state->text(), QString::fromUtf8("状态: 未连接"));
  }

  // With the gateway gone and a listener on its port that never answers,
  // every press of 发送 returns at once and is queued; the window keeps
  // serving events.
  void sendNeverBlocksTheWindow() {
    CGatewayClientDlg dialog;
    fill(dialog, "1");
    connect_and_wait(dialog);
    QVERIFY(g_bConnected);
    const uint16_t port = m_gateway->bound_port();
    m_gateway->Release();
    QTRY_COMPARE(m_gateway->connection_count(), 0);
    TCPSocket silent;
    QCOMPARE(silent.Create(1), 0);
    QCOMPARE(silent.Bind(port, "127.0.0.1"), 0);
    QCOMPARE(silent.Listen(8), 0);

    CSubmitDlg submit;
    QVERIFY(shown_active(&submit));
    const QRegularExpression queued(QString::fromUtf8("提交 #\\d+ 已排队"));
    const QRegularExpression ended(
        QString::fromUtf8("提交 #\\d+: (未能发出|断开时仍无应答|链路中断)"));
    const int before = tolvane::StatusText().count(queued);
    const int ended_before = tolvane::StatusText().count(ended);
    constexpr int kPresses = 10;
    qint64 slowest = 0;
    for (int i = 0; i < kPresses; ++i) {
      QElapsedTimer press;
      press.start();
      QTest::keyClick(&submit, Qt::Key_S, Qt::AltModifier);
      slowest = std::max(slowest, press.elapsed());
    }
    QVERIFY2(slowest < 100, qPrintable(QString("slowest press %1 ms").arg(slowest)));
    QTRY_COMPARE(tolvane::StatusText().count(queued), before + kPresses);
    // Each ends in a line of its own (not written, or stopped by the disconnect).
    dialog.OnDisconnect();
    QTRY_COMPARE(tolvane::StatusText().count(ended), ended_before + kPresses);
    silent.Close();
    m_gateway = std::make_unique<Gateway>();
    QCOMPARE(m_gateway->Start("127.0.0.1", 0, on_gateway_message, quiet, admit, "12", "LK01", 5),
             0);
  }

  // What goes on the wire for each Msg_Fmt: the text in that encoding,
  // in one message or as parts, typed into the dialog 发送消息 opens.
  void contentEncodedAsItsFormat_data() {
    QTest::addColumn<int>("fmt");
    QTest::addColumn<QString>("text");
    QTest::addColumn<int>("parts");
    QTest::addColumn<QByteArray>("bytes");  // the content, part headers left out
    const auto ucs2 = [](const QString& text) {
      QByteArray out;
      for (QChar c : text) out.append(char(c.unicode() >> 8)).append(char(c.unicode() & 0xFF));
      return out;
    };
    const QString hello = QString::fromUtf8("你好UCS2");
    QTest::newRow("UCS-2, short") << 8 << hello << 1 << ucs2(hello);
    QTest::newRow("UCS-2, 70 characters: one message")
        << 8 << QString(70, QChar(0x6D4B)) << 1 << ucs2(QString(70, QChar(0x6D4B)));
    QTest::newRow("UCS-2, 71 characters: two parts")
        << 8 << QString(71, QChar(0x6D4B)) << 2 << ucs2(QString(71, QChar(0x6D4B)));
    QTest::newRow("GBK, short") << 15 << QString::fromUtf8("你好") << 1
                                << QByteArray::fromHex("c4e3bac3");
    QTest::newRow("GBK, 80 characters: two parts")
        << 15 << QString(80, QChar(0x6D4B)) << 2
        << QByteArray::fromStdString(tolvane::ToGbk(QString(80, QChar(0x6D4B))));
    QTest::newRow("ASCII, short") << 0 << QString("hello") << 1 << QByteArray("hello");
  }

  void contentEncodedAsItsFormat() {
    QFETCH(int, fmt);
    QFETCH(QString, text);
    QFETCH(int, parts);
    QFETCH(QByteArray, bytes);
    CGatewayClientDlg dialog;
    dialog.show();
    connect_dialog(dialog);
    QTest::mouseClick(dialog.findChild<QPushButton*>("ctl1009"), Qt::LeftButton);
    CSubmitDlg* submit = dialog.SubmitDialog();
    QVERIFY(submit && submit->isVisible());
    QVERIFY(shown_active(submit));
    QLineEdit* format = edit(submit, 1025);
    format->setFocus();
    format->selectAll();
    QTest::keyClicks(format, QString::number(fmt));
    QTest::keyClick(submit, Qt::Key_C, Qt::AltModifier);  // to Msg_Content
    auto* content = submit->findChild<QPlainTextEdit*>("ctl1038");
    QCOMPARE(QApplication::focusWidget(), content);
    content->selectAll();
    QApplication::clipboard()->setText(text);
    QTest::keyClick(content, Qt::Key_V, Qt::ControlModifier);
    QTest::keyClick(content, Qt::Key_Tab);
    QTest::keyClick(submit, Qt::Key_S, Qt::AltModifier);
    QTRY_COMPARE(received().size(), size_t(parts));
    QByteArray wire;
    for (const cmpp_sptosmg& m : received()) {
      const cmpp_submit& s = m.body.submit;
      QCOMPARE(int(s.Msg_Fmt), fmt);
      QCOMPARE(int(s.Pk_total), parts);
      QCOMPARE(int(s.TP_udhi), parts > 1 ? 1 : 0);
      const int header = parts > 1 ? 6 : 0;
      wire.append(reinterpret_cast<const char*>(s.Msg_Content) + header, s.Msg_Length - header);
    }
    QCOMPARE(wire.toHex(), bytes.toHex());
  }

  // A text the format cannot carry and an At_Time out of form are named
  // and nothing is sent.
  void contentAndTimesRefusedByName() {
    CGatewayClientDlg dialog;
    connect_dialog(dialog);
    CSubmitDlg submit;
    submit.show();
    struct Case {
      int id;  // 0: the content
      const char* text;
      const char* message;
    };
    const Case cases[] = {
        {1032, "明天",
         "At_Time: 请留空, 或填入 16 位的时间 YYMMDDhhmmsstnnp (如 270103120000032+)。"},
        {1031, "270103120000032x",
         "Valid_Time: 请留空, 或填入 16 位的时间 YYMMDDhhmmsstnnp (如 270103120000032+)。"},
        {1025, "0", "Msg_Content: 按 Msg_Fmt 0 无法编码第 3 个字符 “测”。"},
    };
    for (const Case& c : cases) {
      const QString held = edit(&submit, c.id)->text();
      edit(&submit, c.id)->setText(QString::fromUtf8(c.text));
      g_boxes.clear();
      QTest::mouseClick(submit.findChild<QPushButton*>("ctl1009"), Qt::LeftButton);
      QCOMPARE(g_boxes.size(), 1);
      QVERIFY2(g_boxes[0].startsWith(QString::fromUtf8(c.message)), qPrintable(g_boxes[0]));
      edit(&submit, c.id)->setText(held);
    }
    QTest::mouseClick(submit.findChild<QPushButton*>("ctl1009"), Qt::LeftButton);
    QTRY_COMPARE(received().size(), size_t(1));  // mended, it goes
  }

  // Where the send dialog goes: wholly on the main window's screen.
  void sendDialogPlacement_data() {
    QTest::addColumn<QRect>("main");
    QTest::addColumn<QRect>("screen");
    QTest::addColumn<QPoint>("remembered");  // (-1, -1): none
    QTest::addColumn<QPoint>("at");
    const QSize main(960, 720);
    const QPoint none(-1, -1);
    QTest::newRow("right of it where it fits")
        << QRect(QPoint(100, 50), main) << QRect(0, 0, 1920, 1080) << none << QPoint(1068, 50);
    QTest::newRow("left of it where only that fits")
        << QRect(QPoint(900, 50), main) << QRect(0, 0, 1920, 1080) << none << QPoint(252, 50);
    QTest::newRow("centred over it on a small screen")
        << QRect(QPoint(0, 0), main) << QRect(0, 0, 1400, 900) << none << QPoint(160, 60);
    QTest::newRow("kept on the screen when centring would leave it")
        << QRect(QPoint(600, 300), main) << QRect(0, 0, 1400, 900) << none << QPoint(760, 300);
    QTest::newRow("on a second screen")
        << QRect(QPoint(2000, 0), main) << QRect(1920, 0, 1920, 1080) << none << QPoint(2968, 0);
    QTest::newRow("remembered while it fits") << QRect(QPoint(0, 0), main) << QRect(0, 0, 1400, 900)
                                              << QPoint(700, 250) << QPoint(700, 250);
    QTest::newRow("remembered no more once it does not")
        << QRect(QPoint(0, 0), main) << QRect(0, 0, 1400, 900) << QPoint(1177, 0)
        << QPoint(160, 60);
  }

  void sendDialogPlacement() {
    QFETCH(QRect, main);
    QFETCH(QRect, screen);
    QFETCH(QPoint, remembered);
    QFETCH(QPoint, at);
    const std::optional<QPoint> kept =
        remembered == QPoint(-1, -1) ? std::nullopt : std::optional<QPoint>(remembered);
    QCOMPARE(tolvane::PlaceBeside(main, QSize(640, 600), screen, kept), at);
  }

  // The dialog 发送消息 opens is not modal: the status area scrolls and the
  // main window's buttons work while it is open; it opens on the screen,
  // and keeps what was typed.
  void sendDialogLeavesTheMainWindowUsable() {
    CGatewayClientDlg dialog;
    dialog.show();
    connect_dialog(dialog);
    QVERIFY(shown_active(&dialog));
    QTest::keyClick(&dialog, Qt::Key_M, Qt::AltModifier);  // 发送消息(&M)
    QTRY_VERIFY(dialog.SubmitDialog() && dialog.SubmitDialog()->isVisible());
    CSubmitDlg* submit = dialog.SubmitDialog();
    QCOMPARE(QApplication::activeModalWidget(), nullptr);
    const QRect area = dialog.screen()->availableGeometry();
    QVERIFY2(area.contains(submit->frameGeometry()),
             qPrintable(QString("%1,%2 %3x%4")
                            .arg(submit->x())
                            .arg(submit->y())
                            .arg(submit->frameGeometry().width())
                            .arg(submit->frameGeometry().height())));
    QVERIFY(shown_active(submit));
    QTest::keyClick(submit, Qt::Key_D, Qt::AltModifier);  // to Dest_terminal_id
    QCOMPARE(QApplication::focusWidget(), edit(submit, 1035));
    edit(submit, 1035)->selectAll();
    QTest::keyClicks(edit(submit, 1035), "13900000009");
    QTest::keyClick(submit, Qt::Key_X, Qt::AltModifier);  // 退出(&X)
    QTRY_VERIFY(!submit->isVisible());
    // The main window's own request while the dialog was open, then again.
    QTest::mouseClick(dialog.findChild<QPushButton*>("ctl1009"), Qt::LeftButton);
    QTRY_VERIFY(submit->isVisible());
    QCOMPARE(dialog.SubmitDialog(), submit);
    QCOMPARE(edit(submit, 1035)->text(), QString("13900000009"));
    QTest::mouseClick(dialog.findChild<QPushButton*>("ctl1010"), Qt::LeftButton);
    QTRY_VERIFY(status(&dialog)->toPlainText().contains(QString::fromUtf8("网关已应答")));
    // The settings belong to the link: locked while it is up.
    QVERIFY(!edit(&dialog, 1000)->isEnabled());
    QVERIFY(!dialog.findChild<QComboBox*>("ctl1005")->isEnabled());
  }

  // Double port with the defaults: the MO link logs in, and when it comes
  // back the line says it logged in again (an MO link without a login says
  // it was connected again, never that it logged in).
  void doublePortMoLinkLogsInByDefault_data() {
    QTest::addColumn<bool>("login");
    QTest::addColumn<QString>("back");
    QTest::addColumn<QString>("never");
    QTest::newRow("logged in (the default)")
        << true << QString::fromUtf8("MO链路已重新登录.") << QString::fromUtf8("已重新连接");
    QTest::newRow("connection only") << false << QString::fromUtf8("MO链路已重新连接 (未登录")
                                     << QString::fromUtf8("MO链路已重新登录");
  }

  void doublePortMoLinkLogsInByDefault() {
    QFETCH(bool, login);
    QFETCH(QString, back);
    QFETCH(QString, never);
    auto mo = std::make_unique<Gateway>();
    QCOMPARE(mo->Start("127.0.0.1", 0, on_gateway_message, quiet, admit, "12", "LK01", 5), 0);
    const uint16_t mo_port = mo->bound_port();
    CGatewayClientDlg dialog;
    dialog.show();
    fill(dialog);
    QVERIFY(dialog.findChild<QCheckBox*>("moLogin")->isChecked());
    dialog.findChild<QCheckBox*>("moLogin")->setChecked(login);
    dialog.findChild<QComboBox*>("ctl1005")->setCurrentIndex(2);
    dialog.OnSelchangeGatewayType();
    edit(&dialog, 1013)->setText(QString::number(mo_port));
    edit(&dialog, 1014)->setText(QString::number(m_gateway->bound_port()));
    connect_and_wait(dialog);
    QVERIFY(g_bConnected);
    QTRY_COMPARE(mo->connection_count(), 1);
    mo.reset();  // the MO link is lost
    QTRY_VERIFY_WITH_TIMEOUT(
        status(&dialog)->toPlainText().contains(QString::fromUtf8("MO链路中断, 正在重新登录...")),
        15000);
    mo = std::make_unique<Gateway>();
    QCOMPARE(mo->Start("127.0.0.1", mo_port, on_gateway_message, quiet, admit, "12", "LK01", 5), 0);
    QTRY_VERIFY_WITH_TIMEOUT(status(&dialog)->toPlainText().contains(back), 15000);
    QVERIFY(!status(&dialog)->toPlainText().contains(never));
    dialog.OnDisconnect();
  }

  // An active test nobody answers is said to be unanswered, once its
  // interval has passed.
  void unansweredActiveTest() {
    m_gateway->drop_on_active_test = true;
    CGatewayClientDlg dialog;
    dialog.show();
    fill(dialog, "2");
    connect_and_wait(dialog);
    QVERIFY(g_bConnected);
    QTest::mouseClick(dialog.findChild<QPushButton*>("ctl1010"), Qt::LeftButton);
    QTRY_VERIFY_WITH_TIMEOUT(status(&dialog)->toPlainText().contains(QRegularExpression(
                                 QString::fromUtf8("活动测试 \\(序列号 \\d+\\): 2 秒内无应答."))),
                             10000);
    QVERIFY(!status(&dialog)->toPlainText().contains(QString::fromUtf8("网关已应答")));
  }

  // Query and cancel from their buttons, answers in words; fields out of
  // form named before anything is sent.
  void queryAndCancel() {
    m_gateway->cancel_success = 1;
    CGatewayClientDlg dialog;
    dialog.show();
    connect_dialog(dialog);
    QVERIFY(shown_active(&dialog));
    auto* date = dialog.findChild<QLineEdit*>("queryDate");
    QCOMPARE(date->text(), QDate::currentDate().toString("yyyyMMdd"));
    date->selectAll();
    QTest::keyClicks(date, "20270230");
    QTest::keyClick(&dialog, Qt::Key_Q, Qt::AltModifier);  // 查询(&Q)
    QTRY_COMPARE(g_boxes.size(), 1);
    QVERIFY(g_boxes[0].startsWith(QString::fromUtf8("查询日期:")));
    date->selectAll();
    QTest::keyClicks(date, "20270103");
    QTest::keyClick(&dialog, Qt::Key_Q, Qt::AltModifier);
    QTRY_VERIFY(status(&dialog)->toPlainText().contains(QString::fromUtf8(
        "查询 20270103 (全部业务) 的结果: MT 共 7 条, 用户 6 个, 成功 5, 待发 0, 失败 2; "
        "MO 成功 3, 待转发 0, 转发失败 0")));

    auto* id = dialog.findChild<QLineEdit*>("cancelMsgId");
    id->setFocus();
    QTest::keyClicks(id, "c9213c80000c00zz");
    QTest::keyClick(&dialog, Qt::Key_L, Qt::AltModifier);  // 取消短信(&L)
    QTRY_COMPARE(g_boxes.size(), 2);
    QVERIFY(g_boxes[1].startsWith(QString::fromUtf8("Msg_Id:")));
    id->selectAll();
    QTest::keyClicks(id, "c9213c80000c0001");
    QTest::keyClick(&dialog, Qt::Key_L, Qt::AltModifier);
    QTRY_VERIFY(status(&dialog)->toPlainText().contains(QString::fromUtf8(
        "取消 Msg_Id = c9213c80000c0001: 未能取消 (Success_Id = 1, 已发出或不存在)")));
    QCOMPARE(MsgId::from_wire(m_gateway->cancelled_msg_id.load()).text(),
             std::string("c9213c80000c0001"));
  }

  // An MO message has its own line; the trace shows Msg_Ids as the outcome
  // lines do; a report says which number of how many it is about.
  void moReportsAndTraceIds() {
    CGatewayClientDlg dialog;
    dialog.show();
    dialog.findChild<QCheckBox*>("showTrace")->click();
    connect_dialog(dialog);
    const std::string gbk = tolvane::ToGbk(QString::fromUtf8("你好"));
    QCOMPARE(m_gateway->Deliver(0, "10658888", "-MF", 0, 0, 15, "13900000001", 0, 0,
                                static_cast<unsigned char>(gbk.size()), gbk.c_str(), nullptr),
             0);
    QTRY_VERIFY(status(&dialog)->toPlainText().contains(
        QString::fromUtf8("上行短信: 来自 13900000001, 发往 10658888, Msg_Fmt 15, 内容 “你好”")));

    CSubmitDlg submit;
    edit(&submit, 1035)->setText("13900000001,13900000002");
    submit.OnSend();
    QTRY_VERIFY(m_gateway->last_msg_id != 0);
    const uint64_t msg_id = m_gateway->last_msg_id;
    const QString id = QString::fromStdString(MsgId::from_wire(msg_id).text());
    QTRY_VERIFY(
        status(&dialog)->toPlainText().contains(QString::fromUtf8("已接受, Msg_Id = ") + id));
    QTRY_VERIFY(status(&dialog)->toPlainText().contains("<" + id + ">"));  // the SUBMIT_RESP
    QVERIFY(!status(&dialog)->toPlainText().contains(QString("<%1>").arg(msg_id)));
    QCOMPARE(deliver_report(msg_id, "UNDELIV", "13900000002"), 0);
    QTRY_VERIFY(tolvane::StatusText().contains(
        QRegularExpression(QString::fromUtf8("状态报告: UNDELIV \\(无法送达\\), 号码 13900000002, "
                                             "Msg_Id = %1 \\(提交 #\\d+, 号码 2/2, 第 1/1 条\\)")
                               .arg(id))));
  }

  void resultCodesSayWhatTheyMean_data() {
    QTest::addColumn<int>("code");
    QTest::addColumn<QString>("meaning");
    QTest::newRow("time-out") << int(CMPP_RESULT_TIMED_OUT) << "no reply within the time limit";
    QTest::newRow("closed") << int(CMPP_RESULT_CLOSED) << "the gateway closed the connection";
    QTest::newRow("refused login")
        << 13 << "the gateway refused the login with Status 3 (authentication failed)";
    QTest::newRow("other refusal")
        << 19 << "the gateway refused the login with Status 9 (other error)";
    QTest::newRow("refused connection")
        << int(CMPP_SOCK_ECONNREFUSED) << "the connection was refused (nothing listens there)";
    QTest::newRow("reset") << 10054 << "the connection was reset by the gateway";
    QTest::newRow("no Winsock number") << 20002 << "system error 2 (No such file or directory)";
    QTest::newRow("unknown socket code") << 10099 << "socket error 10099";
  }

  void resultCodesSayWhatTheyMean() {
    QFETCH(int, code);
    QFETCH(QString, meaning);
    QCOMPARE(QString::fromStdString(cmpp_result_text(code)), meaning);
  }

  void qtSpeaksChinese() {
    // The context and key are those Qt uses for the OK button of its standard boxes. The answer
    // comes from the translation installed in main().
    QCOMPARE(QCoreApplication::translate("QPlatformTheme", "OK"), QString::fromUtf8("确定"));
  }

  void queueFullAndLongLines() {
    tolvane::CreateQueue();
    for (int i = 0; i < 10001; ++i) ShowMessage("line %d", i);
    auto queue = tolvane::CurrentQueue();
    QCOMPARE(queue->size(), size_t(10000));
    tolvane::LogEntry first;
    QVERIFY(queue->Pop(first));
    QCOMPARE(first.text, std::string("line 0\n"));
    QVERIFY(!first.trace);
    tolvane::DestroyQueue();

    tolvane::CreateQueue();
    std::string big(30000, 'y');
    ShowMessage("%s", big.c_str());
    tolvane::LogEntry line;
    QVERIFY(tolvane::CurrentQueue()->Pop(line));
    QCOMPARE(line.text.size(), size_t(20480));  // 20479 bytes and the line feed
    tolvane::CurrentQueue()->Stop();
    QVERIFY(!tolvane::CurrentQueue()->Pop(line));  // the stop event wins
    tolvane::DestroyQueue();
  }

  // The stamp is the time a line was queued, not the time it was written.
  void stampIsTheQueuedTime() {
    std::filesystem::create_directory(m_home.path().toStdString() + "/log");
    std::memset(g_szLogDate, 0, sizeof g_szLogDate);
    QVERIFY(OpenDailyLog());
    const auto at = std::chrono::system_clock::now() - std::chrono::hours(1);
    WriteLogLine(tolvane::CurrentLogFile().get(), "queued earlier\r\n", at);
    CloseDailyLog();
    const std::time_t seconds = std::chrono::system_clock::to_time_t(at);
    std::tm t{};
    localtime_r(&seconds, &t);
    char stamp[16];
    std::snprintf(stamp, sizeof stamp, "%02d:%02d:%02d:", t.tm_hour, t.tm_min, t.tm_sec);
    const std::string log = read_file(m_home.path().toStdString() + "/log/" + today() + ".log");
    QVERIFY2(log.rfind(stamp, 0) == 0, log.c_str());
    QVERIFY(log.find(" \tqueued earlier\n=") != std::string::npos);
  }
};

int main(int argc, char** argv) {
  // Has to be set before QApplication is created, which picks its platform then. Offscreen needs
  // no display.
  qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  // Installed before the first widget exists, so standard buttons are created with their Chinese
  // texts.
  InstallQtTranslation(&app);
  TolvaneTest test;
  return QTest::qExec(&test, argc, argv);
}

#include "tolvane_test.moc"
