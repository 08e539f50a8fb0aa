// Tolvane's dialogs and event log, driven offscreen against an in-process
// gateway of this library.
#include <QComboBox>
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
#include "app/gbk.h"
#include "app/main_dialog.h"
#include "app/secret_store.h"
#include "app/submit_dialog.h"
#include "server/cmpp_server.h"

namespace {

std::mutex g_lock;
std::vector<cmpp_sptosmg> g_received;
QStringList g_boxes;

void on_gateway_message(cmpp_sptosmg m) {
  std::lock_guard<std::mutex> guard(g_lock);
  g_received.push_back(m);
}

bool admit(char*, char*, unsigned int, char*, char*, char* service_code) {
  std::strcpy(service_code, "10658888");
  return true;
}

void quiet(const char*, ...) {}

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string today() {
  char date[9] = {};
  SetLogDate(date, sizeof date);
  return date;
}

class Gateway : public CCmppServer {
 public:
  Gateway() {
    pool_min_threads = 1;
    pool_max_threads = 2;
  }
};

}  // namespace

class TolvaneTest : public QObject {
  Q_OBJECT

 private:
  QTemporaryDir m_home;
  std::unique_ptr<Gateway> m_gateway;

  QLineEdit* edit(QWidget* dialog, int id) { return dialog->findChild<QLineEdit*>(QString("ctl%1").arg(id)); }
  QPlainTextEdit* status(QWidget* dialog) { return dialog->findChild<QPlainTextEdit*>("ctl1006"); }

  std::vector<cmpp_sptosmg> received() {
    std::lock_guard<std::mutex> guard(g_lock);
    return g_received;
  }

  // Fills the main dialog's fields for the in-process gateway.
  void fill(CGatewayClientDlg& dialog, const char* timeout = "10") {
    edit(&dialog, 1000)->setText("127.0.0.1");
    edit(&dialog, 1001)->setText(QString::number(m_gateway->bound_port()));
    edit(&dialog, 1002)->setText("901234");
    edit(&dialog, 1003)->setText("s3cret");
    edit(&dialog, 1004)->setText("10658888");
    edit(&dialog, 1012)->setText(timeout);
  }

  void connect_dialog(CGatewayClientDlg& dialog) {
    fill(dialog);
    dialog.OnConnect();
    QVERIFY(g_bConnected);
    QTRY_VERIFY(tolvane::StatusText().contains(QString::fromUtf8("网关服务启动.")));
  }

 private slots:
  void init() {
    QVERIFY(m_home.isValid());
    for (const auto& entry : std::filesystem::directory_iterator(m_home.path().toStdString()))
      std::filesystem::remove_all(entry.path());
    tolvane::SetAppHome(m_home.path().toStdString());
    qputenv("XDG_CONFIG_HOME", (m_home.path() + "/config").toUtf8());
    g_boxes.clear();
    tolvane::SetMessageBoxHandler([](const QString& text) { g_boxes << text; });
    {
      std::lock_guard<std::mutex> guard(g_lock);
      g_received.clear();
    }
    g_CmppClient.release_pause_ms = 10;
    g_CmppClient.verify_gateway = false;  // the test gateway sends no AuthenticatorISMG
    g_CmppClient.pool_min_threads = 1;
    g_CmppClient.pool_max_threads = 2;
    m_gateway = std::make_unique<Gateway>();
    QCOMPARE(m_gateway->Start("127.0.0.1", 0, on_gateway_message, quiet, admit, "12", "LK01", 5), 0);
  }

  void cleanup() {
    if (g_bConnected) StopGatewayService();
    m_gateway->Release();
    QTRY_COMPARE(m_gateway->connection_count(), 0);
    m_gateway.reset();
  }

  void defaultsWithoutSettings() {
    CGatewayClientDlg dialog;
    for (int id : {1000, 1002, 1003, 1004}) QCOMPARE(edit(&dialog, id)->text(), QString("Not found"));
    for (int id : {1001, 1013, 1014}) QCOMPARE(edit(&dialog, id)->text(), QString("0"));
    QCOMPARE(edit(&dialog, 1012)->text(), QString("10"));
    QCOMPARE(dialog.findChild<QComboBox*>("ctl1005")->currentText(), QString::fromUtf8("单连接"));
    QVERIFY(!edit(&dialog, 1013)->isEnabled());
    QVERIFY(!edit(&dialog, 1014)->isEnabled());
    QVERIFY(edit(&dialog, 1001)->isEnabled());
    QVERIFY(dialog.findChild<QPushButton*>("ctl1007")->isEnabled());
    QVERIFY(!dialog.findChild<QPushButton*>("ctl1009")->isEnabled());
    QCOMPARE(dialog.windowTitle(), QString::fromUtf8("中国移动通信CMPP3.0客户端程序 <- Quenmoor Studio作品 ->"));
  }

  void storedStringsAndGatewayType() {
    std::ofstream(m_home.path().toStdString() + "/setting.ini")
        << "[Setting]\nServIP = 10.0.0.1\\nsecond\nsmgtype=5\npwd=plain-old\n";
    CGatewayClientDlg dialog;
    QCOMPARE(g_Settings.servip, std::string("10.0.0.1\nsecond"));
    QCOMPARE(g_Settings.pwd, std::string("plain-old"));  // plain values of older files still read
    QCOMPARE(dialog.findChild<QComboBox*>("ctl1005")->currentIndex(), -1);
    QVERIFY(edit(&dialog, 1001)->isEnabled());
    // Start refuses the type: the dialog stays disconnected.
    dialog.OnConnect();
    QVERIFY(!g_bConnected);
    QVERIFY(g_boxes.contains(QString::fromUtf8("系统启动失败!")));
  }

  void settingsWrittenInOrderWithTheSealedPassword() {
    {
      CGatewayClientDlg dialog;
      fill(dialog);
      dialog.findChild<QComboBox*>("ctl1005")->setCurrentIndex(2);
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
    QCOMPARE(keys, (std::vector<std::string>{"servip", "servport", "smgtype", "icpid", "spid", "pwd", "sockettimeout",
                                             "moport", "mtport"}));
    QVERIFY(text.find("s3cret") == std::string::npos);
    QVERIFY(text.find("pwd=sodium:") != std::string::npos);
    CGatewaySettings again;
    again.Load("setting.ini");
    QCOMPARE(again.pwd, std::string("s3cret"));
    QCOMPARE(again.smgtype, 2);
  }

  void integerFieldsAreChecked() {
    CGatewayClientDlg dialog;
    fill(dialog);
    edit(&dialog, 1012)->setText("abc");
    QVERIFY(!dialog.UpdateData(true));
    QVERIFY(g_boxes.contains(QString::fromUtf8("请键入一个整数。")));
  }

  void connectShowsTheStartLinesInOrder() {
    CGatewayClientDlg dialog;
    connect_dialog(dialog);
    // The status area keeps the text of earlier connections: look at this one's.
    const QString text = tolvane::StatusText();
    const int started = text.lastIndexOf(QString::fromUtf8("LogSystemEvent模块启动."));
    const int login = text.lastIndexOf("CMPP_CONNECT(0x00000001)");
    const int service = text.lastIndexOf(QString::fromUtf8("网关服务启动."));
    QVERIFY(started >= 0);
    QVERIFY(login > started);
    QVERIFY(service > login);
    QTRY_VERIFY(status(&dialog)->toPlainText().contains(QString::fromUtf8("网关服务启动.")));
    QVERIFY(!dialog.findChild<QPushButton*>("ctl1007")->isEnabled());

    dialog.OnActiveTest();
    QTRY_VERIFY(tolvane::StatusText().contains(QRegularExpression("ActiveTest result : 0, SeqId = \\d+")));
    QTRY_VERIFY(tolvane::StatusText().contains(
        QString::fromUtf8("**收到一条消息,总长度 = 13, 命令字 = 0x80000008, 序列号 = ")));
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
    const std::string gbk = tolvane::ToGbk(QString::fromUtf8("MO测试消息!"));
    QCOMPARE(std::string(reinterpret_cast<const char*>(s.Msg_Content), 11), gbk);
    const cmpp_linkid zero{};
    QVERIFY(std::memcmp(&s.LinkID, &zero, sizeof zero) == 0);
    QTRY_VERIFY(tolvane::StatusText().contains(QRegularExpression("Submit result : 0, SeqId = \\d+")));
  }

  void submitFieldCases() {
    CGatewayClientDlg dialog;
    connect_dialog(dialog);
    CSubmitDlg submit;
    // DestUsr_tl 3: the number, then two empty entries.
    edit(&submit, 1034)->setText("3");
    submit.OnSend();
    QTRY_COMPARE(received().size(), size_t(1));
    QCOMPARE(int(received()[0].body.submit.DestUsr_tl), 3);
    QCOMPARE(GetSubStr(received()[0].body.submit.Dest_terminal_Id[1], 32), std::string());

    // Pk_total 256: refused, sent with the earlier values of it and the fields after it.
    edit(&submit, 1034)->setText("1");
    edit(&submit, 1017)->setText("256");
    edit(&submit, 1021)->setText("NEW");
    submit.OnSend();
    QVERIFY(g_boxes.contains(QString::fromUtf8("“请填入一个在0和255之间的整数。”")));
    QTRY_COMPARE(received().size(), size_t(2));
    QCOMPARE(int(received()[1].body.submit.Pk_total), 1);
    QCOMPARE(GetSubStr(received()[1].body.submit.Service_Id, 10), std::string("-MF"));
    QCOMPARE(edit(&submit, 1017)->text(), QString("1"));
    QCOMPARE(edit(&submit, 1021)->text(), QString("-MF"));

    // 300 content bytes count as 44; a Chinese character counts 2.
    submit.findChild<QPlainTextEdit*>("ctl1038")->setPlainText(QString(300, 'x'));
    submit.OnKillfocusContent();
    QCOMPARE(edit(&submit, 1037)->text(), QString("44"));
    submit.findChild<QPlainTextEdit*>("ctl1038")->setPlainText(QString::fromUtf8("你好a"));
    submit.OnKillfocusContent();
    QCOMPARE(edit(&submit, 1037)->text(), QString("5"));
  }

  void disconnectWritesOneEntryAndTheTrailer() {
    CGatewayClientDlg dialog;
    connect_dialog(dialog);
    dialog.OnDisconnect();
    QVERIFY(!g_bConnected);
    const std::string log = read_file(m_home.path().toStdString() + "/log/" + today() + ".log");
    const std::regex entry("(^|\n)\\d\\d:\\d\\d:\\d\\d:\\d{3} \t");
    QCOMPARE(std::distance(std::sregex_iterator(log.begin(), log.end(), entry), std::sregex_iterator()), 1L);
    QVERIFY(log.find("LogSystemEvent模块启动.") != std::string::npos);
    QVERIFY(log.rfind("\n===============Finish Loging CMPP2.0 SMG V1.00================\n\n") ==
            log.size() - std::strlen("\n===============Finish Loging CMPP2.0 SMG V1.00================\n\n"));
    // The closing line comes after the file was closed: not after this connection's start.
    QVERIFY(log.rfind("网关服务停止.") == std::string::npos || log.rfind("网关服务停止.") < log.rfind("网关服务启动."));
    QTRY_VERIFY(status(&dialog)->toPlainText().contains(QString::fromUtf8("网关服务停止.")));
  }

  void logFileInTheWay() {
    std::ofstream(m_home.path().toStdString() + "/log") << "not a directory";
    CGatewayClientDlg dialog;
    fill(dialog);
    dialog.OnConnect();
    QVERIFY(!g_bConnected);
    QCOMPARE(g_boxes, QStringList{QString::fromUtf8("系统启动失败!")});
    QCoreApplication::processEvents();
    QVERIFY(!tolvane::StatusText().contains(QString::fromUtf8("创建日志目录失败")));
  }

  void queueFullAndLongLines() {
    tolvane::CreateQueue();
    for (int i = 0; i < 10001; ++i) ShowMessage("line %d", i);
    auto queue = tolvane::CurrentQueue();
    QCOMPARE(queue->size(), size_t(10000));
    std::string first;
    QVERIFY(queue->Pop(first));
    QCOMPARE(first, std::string("line 0\n"));
    tolvane::DestroyQueue();

    tolvane::CreateQueue();
    std::string big(30000, 'y');
    ShowMessage("%s", big.c_str());
    std::string line;
    QVERIFY(tolvane::CurrentQueue()->Pop(line));
    QCOMPARE(line.size(), size_t(20480));  // 20479 bytes and the line feed
    tolvane::CurrentQueue()->Stop();
    QVERIFY(!tolvane::CurrentQueue()->Pop(line));  // the stop event wins
    tolvane::DestroyQueue();
  }

  void flushAtTheLimit() {
    // The log thread alone, with a sink that stands for the status area.
    tolvane::AttachStatusArea(true);
    int clears = 0;
    auto count_clears = [&] {
      for (const auto& line : tolvane::TakeDisplayLines()) clears += line.clear_first ? 1 : 0;
      return clears;
    };
    std::filesystem::create_directory(m_home.path().toStdString() + "/log");
    std::memset(g_szLogDate, 0, sizeof g_szLogDate);
    g_bStopLog = false;
    tolvane::CreateQueue();
    QVERIFY(OpenDailyLog());
    QVERIFY(StartLogThread());
    std::string chunk(999, 'z');
    for (int i = 0; i < 25; ++i) ShowMessage("%s", chunk.c_str());  // 25000 characters in all
    QTRY_COMPARE(count_clears(), 1);
    g_bStopLog = true;
    tolvane::StopQueue();
    QVERIFY(WaitLogThread());
    tolvane::DestroyQueue();
    CloseDailyLog();
    tolvane::AttachStatusArea(false);
    const std::string log = read_file(m_home.path().toStdString() + "/log/" + today() + ".log");
    const std::regex entry("(^|\n)\\d\\d:\\d\\d:\\d\\d:\\d{3} \t");
    QCOMPARE(std::distance(std::sregex_iterator(log.begin(), log.end(), entry), std::sregex_iterator()), 1L);
    QVERIFY(log.find(std::string(999, 'z')) != std::string::npos);
  }
};

int main(int argc, char** argv) {
  qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  TolvaneTest test;
  return QTest::qExec(&test, argc, argv);
}

#include "tolvane_test.moc"
