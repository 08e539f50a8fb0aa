#include "app/main_dialog.h"

#include <QAction>
#include <algorithm>
#include <cstdarg>
#include <cstring>
#include <QCloseEvent>
#include <QDesktopServices>
#include <QFontDatabase>
#include <QKeyEvent>
#include <QGridLayout>
#include <QDate>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLinearGradient>
#include <QMessageBox>
#include <QPainter>
#include <QRegularExpressionValidator>
#include <QScrollBar>
#include <QShortcut>
#include <QUrl>
#include <QVBoxLayout>

#include "app/app_text.h"
#include "app/event_log.h"
#include "app/outcome_text.h"
#include "app/submit_dialog.h"
#include "base/result_codes.h"

#include <arpa/inet.h>

#include "protocol/msg_id.h"

QPlainTextEdit* g_pStatusWnd = nullptr;

const char* const kProjectPage = "https://kestrix.example/tolvane";

using tolvane::u;

namespace {

constexpr const char* kTitle = "中国移动通信CMPP3.0客户端程序 <- Quenmoor Studio作品 ->";
constexpr const char* kAboutItem = "关于 Tolvane(&A)...";  // string resource 101
constexpr const char* kRangeMessage = "%1 请键入一个%2到%3之间的整数。";
constexpr const char* kAddressMessage = "网关地址: 请填入点分格式的 IPv4 地址, 如 127.0.0.1。";
constexpr const char* kIcpIdMessage = "企业代码: 请填入 1 到 6 位数字。";
constexpr const char* kPwdMessage = "口令: 请填入登录口令。";
constexpr const char* kSpIdMessage = "特服号: 请填入 1 到 21 位数字。";
constexpr const char* kServPortLabel = "端口号:";
constexpr const char* kSocketTimeoutLabel = "连接测试(秒):";
constexpr const char* kMoPortLabel = "MO端口:";
constexpr const char* kMtPortLabel = "MT端口:";
constexpr const char* kVerifyLabel = "校验网关";
constexpr const char* kVerifyTip = "登录时检查网关应答中的 AuthenticatorISMG";
constexpr const char* kMoLoginLabel = "MO链路登录(双端口)";
constexpr const char* kMoLoginTip = "双端口时 MO 链路也发送 CMPP_CONNECT 登录";
constexpr const char* kVersionTip = "登录的CMPP版本; auto: 先以3.0登录, 网关只支持2.0时改以2.0登录";
constexpr const char* kNotMatched = "未找到";
constexpr const char* kConnectingQuestion = "正在连接网关, 确定取消连接并退出吗?";
constexpr const char* kActiveTestSent = "活动测试 (序列号 %u): 已发出, 等待应答.\r\n";
constexpr const char* kActiveTestFailed = "活动测试: 未能发出, %s.\r\n";
constexpr const char* kActiveTestUnanswered = "活动测试 (序列号 %u): %d 秒内无应答.\r\n";
constexpr const char* kQueryLabel = "查询(&Q)";
constexpr const char* kCancelLabel = "取消短信(&L)";
constexpr const char* kQueryDateMessage = "查询日期: 请填入 8 位日期 YYYYMMDD, 如 20270103。";
constexpr const char* kQueryCodeMessage = "业务代码: 最多 10 个字符 (留空查询全部业务)。";
constexpr const char* kCancelIdMessage =
    "Msg_Id: 请填入要取消的短信的 Msg_Id (16 位十六进制, 如 状态区中 “已接受, Msg_Id = ” 之后的)。";
constexpr const char* kRequestFailed = "%s: 未能发出, %s.\r\n";
constexpr const char* kQuerySent = "查询 %s (%s): 已发出.\r\n";
constexpr const char* kCancelSent = "取消 Msg_Id = %s: 已发出.\r\n";
constexpr const char* kTraceLabel = "显示报文跟踪(&P)";
constexpr const char* kTraceTip =
    "每个收发的报文 (十六进制与各字段); 关闭时只显示结果, 日志文件总是全部记录";
constexpr const char* kStateDisconnected = "状态: 未连接";
constexpr const char* kStateConnecting = "状态: 正在连接";
constexpr const char* kStateConnected = "状态: 已连接";
constexpr const char* kStateReconnecting = "状态: 正在重连 (%1)";
constexpr int kMaxStatusLines = 10000;
constexpr int kMaxPort = 65535;
constexpr int kMaxTestSeconds = 3600;
constexpr size_t kIcpIdDigits = 6;
constexpr size_t kSpIdDigits = 21;
constexpr const char* kSettingsFailed = "参数配置失败!";
constexpr const char* kStateCancelling = "状态: 正在取消连接";
constexpr const char* kQuitQuestion = "网关已连接,确定断开并退出吗?";
constexpr const char* kPasswordUnreadable =
    "保存的口令无法解开(密钥不符或已丢失): 请重新输入口令; 不输入则保留原来保存的值.\r\n";
constexpr const char* kFindPlaceholder = "在系统状态中查找";
constexpr const char* kSettingsFile = "setting.ini";
constexpr int kAboutCommand = 16;
constexpr int kDisplayPeriodMs = 30;

bool all_digits(const std::string& text, size_t max) {
  // An empty text fails. With max 6, "901234" passes and "9012345" fails; the comparison with '0'
  // and '9' admits ASCII digits alone.
  if (text.empty() || text.size() > max) return false;
  for (char c : text)
    if (c < '0' || c > '9') return false;
  return true;
}

// Digits-only fields refuse every other typed character, whatever text the
// program put into them.
class DigitsOnly : public QObject {
 public:
  using QObject::QObject;

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (event->type() == QEvent::KeyPress) {
      const QString text = static_cast<QKeyEvent*>(event)->text();
      // Backspace, Tab and other control keys carry no printable text and pass on; a letter is
      // swallowed by returning true before the field sees it.
      for (QChar c : text)
        if (c.isPrint() && !c.isDigit()) return true;
    }
    return QObject::eventFilter(watched, event);
  }
};

QPixmap banner_pixmap() {
  QPixmap pixmap(652, 58);
  QPainter p(&pixmap);
  QLinearGradient g(0, 0, 652, 0);
  g.setColorAt(0, QColor(0x0b, 0x3d, 0x91));
  g.setColorAt(1, QColor(0x1e, 0x88, 0xe5));
  p.fillRect(pixmap.rect(), g);
  p.setPen(Qt::white);
  QFont f = p.font();
  f.setPointSize(14);
  f.setBold(true);
  p.setFont(f);
  p.drawText(pixmap.rect().adjusted(16, 0, -16, 0), Qt::AlignVCenter | Qt::AlignLeft,
             u("CMPP 3.0  ·  Tolvane"));
  f.setPointSize(9);
  f.setBold(false);
  p.setFont(f);
  p.drawText(pixmap.rect().adjusted(16, 0, -16, 0), Qt::AlignVCenter | Qt::AlignRight,
             u("Kestrix"));
  return pixmap;
}

}  // namespace

// ---------------------------------------------------------------- dialogs

QIcon CGatewayClientDlg::AppIcon() {
  QPixmap pixmap(64, 64);
  pixmap.fill(Qt::transparent);
  QPainter p(&pixmap);
  p.setRenderHint(QPainter::Antialiasing);
  p.setBrush(QColor(0x0b, 0x3d, 0x91));
  p.setPen(Qt::NoPen);
  p.drawRoundedRect(4, 4, 56, 56, 12, 12);
  p.setPen(Qt::white);
  QFont f = p.font();
  f.setPixelSize(30);
  f.setBold(true);
  p.setFont(f);
  p.drawText(pixmap.rect(), Qt::AlignCenter, QStringLiteral("T"));
  return QIcon(pixmap);
}

CAboutDlg::CAboutDlg(QWidget* parent) : QDialog(parent) {
  setWindowTitle(u("关于 Tolvane"));
  setObjectName("dlg100");
  auto* layout = new QHBoxLayout(this);
  auto* icon = new QLabel(this);
  icon->setPixmap(CGatewayClientDlg::AppIcon().pixmap(48, 48));
  layout->addWidget(icon);
  layout->addWidget(new QLabel(u("Tolvane 1.0 版"), this), 1);
  auto* ok = new QPushButton(u("确定"), this);
  ok->setDefault(true);
  connect(ok, &QPushButton::clicked, this, &QDialog::accept);
  layout->addWidget(ok);
}

CGatewayClientDlg::CGatewayClientDlg(QWidget* parent, int day_check_ms) : ExchangeDialog(parent) {
  setObjectName("dlg102");
  setWindowTitle(u(kTitle));
  setWindowIcon(AppIcon());
  setWindowFlags(Qt::Window | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                 Qt::WindowMinimizeButtonHint | Qt::WindowCloseButtonHint);

  auto* layout = new QVBoxLayout(this);
  m_banner = new QLabel(this);
  m_banner->setObjectName("ctl1040");
  m_banner->setPixmap(banner_pixmap());
  m_banner->setScaledContents(true);
  m_banner->setFixedHeight(58);
  m_banner->setCursor(Qt::PointingHandCursor);
  m_banner->installEventFilter(this);
  layout->addWidget(m_banner);

  auto* group = new QGroupBox(u("参数配置"), this);
  m_settings_group = group;
  auto* grid = new QGridLayout(group);
  auto* digits = new QRegularExpressionValidator(QRegularExpression("[0-9]*"), this);
  auto* digits_only = new DigitsOnly(this);
  struct Field {
    Setting setting;
    int control;
    const char* label;
    int row, column;
    bool digits_only;
  };
  const Field fields[] = {{Setting::kServIp, 1000, "网关地址:", 0, 0, false},
                          {Setting::kServPort, 1001, kServPortLabel, 0, 1, true},
                          {Setting::kIcpId, 1002, "企业代码:", 1, 0, true},
                          {Setting::kPwd, 1003, "口令:", 1, 1, false},
                          {Setting::kSpId, 1004, "特服号:", 1, 2, true},
                          {Setting::kSocketTimeout, 1012, kSocketTimeoutLabel, 2, 0, true},
                          {Setting::kMoPort, 1013, kMoPortLabel, 2, 1, true},
                          {Setting::kMtPort, 1014, kMtPortLabel, 2, 2, true}};
  for (const Field& f : fields) {
    auto* line = new QLineEdit(group);
    line->setObjectName(QString("ctl%1").arg(f.control));
    if (f.digits_only) {
      line->setValidator(digits);
      line->installEventFilter(digits_only);
    }
    m_edits[static_cast<size_t>(f.setting)] = line;
    auto* label = new QLabel(u(f.label), group);
    label->setBuddy(line);
    grid->addWidget(label, f.row, 2 * f.column, Qt::AlignRight);
    grid->addWidget(line, f.row, 2 * f.column + 1);
  }
  edit(Setting::kPwd)->setEchoMode(QLineEdit::Password);
  // What goes into the fields a fresh start leaves empty.
  const std::pair<Setting, const char*> hints[] = {{Setting::kServIp, "如 127.0.0.1"},
                                                   {Setting::kIcpId, "6 位数字"},
                                                   {Setting::kPwd, "登录口令"},
                                                   {Setting::kSpId, "接入号, 如 10658888"}};
  for (const auto& [setting, hint] : hints) edit(setting)->setPlaceholderText(u(hint));
  m_combo = new QComboBox(group);
  m_combo->setObjectName("ctl1005");
  m_combo->addItems({u("单连接"), u("双连接"), u("双端口")});
  auto* type_label = new QLabel(u("网关类型:"), group);
  type_label->setBuddy(m_combo);
  grid->addWidget(type_label, 0, 4, Qt::AlignRight);
  grid->addWidget(m_combo, 0, 5);
  m_verify = new QCheckBox(u(kVerifyLabel), group);
  m_verify->setObjectName("verifyGateway");
  m_verify->setToolTip(u(kVerifyTip));
  m_mo_login = new QCheckBox(u(kMoLoginLabel), group);
  m_mo_login->setObjectName("moLogin");
  m_mo_login->setToolTip(u(kMoLoginTip));
  m_version = new QComboBox(group);
  m_version->setObjectName("cmppVersion");
  m_version->addItems({"3.0", "2.0", "auto"});
  m_version->setToolTip(u(kVersionTip));
  auto* version_label = new QLabel(u("CMPP版本:"), group);
  version_label->setBuddy(m_version);
  auto* choices = new QHBoxLayout();
  choices->addWidget(m_verify);
  choices->addWidget(m_mo_login);
  choices->addWidget(version_label);
  choices->addWidget(m_version);
  choices->addStretch(1);
  grid->addLayout(choices, 3, 0, 1, 6);
  for (int c : {1, 3, 5}) grid->setColumnStretch(c, 1);
  layout->addWidget(group);

  auto* status_row = new QHBoxLayout();
  status_row->addWidget(new QLabel(u("系统状态:"), this));
  m_link_state = new QLabel(this);
  m_link_state->setObjectName("linkState");
  QFont bold = m_link_state->font();
  bold.setBold(true);
  m_link_state->setFont(bold);
  status_row->addWidget(m_link_state);
  status_row->addStretch(1);
  m_find = new QLineEdit(this);
  m_find->setObjectName("find");
  m_find->setPlaceholderText(u(kFindPlaceholder));
  m_find->installEventFilter(this);
  status_row->addWidget(m_find, 2);
  m_find_button = new QPushButton(u("查找"), this);
  m_find_button->setObjectName("findNext");
  m_find_button->setAutoDefault(false);
  status_row->addWidget(m_find_button);
  m_find_result = new QLabel(this);
  m_find_result->setObjectName("findResult");
  status_row->addWidget(m_find_result);
  m_show_trace = new QCheckBox(u(kTraceLabel), this);
  m_show_trace->setObjectName("showTrace");
  m_show_trace->setToolTip(u(kTraceTip));
  status_row->addWidget(m_show_trace);
  m_clear = new QPushButton(u("清空"), this);
  m_clear->setObjectName("clear");
  m_clear->setAutoDefault(false);
  status_row->addWidget(m_clear);
  layout->addLayout(status_row);
  m_status = new QPlainTextEdit(this);
  m_status->setObjectName("ctl1006");
  m_status->setLineWrapMode(QPlainTextEdit::NoWrap);
  m_status->setReadOnly(true);  // selectable and searchable, never edited
  m_status->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
  m_status->setTabChangesFocus(true);
  m_status->setMaximumBlockCount(kMaxStatusLines);
  QFont fixed = QFontDatabase::systemFont(QFontDatabase::FixedFont);
  fixed.setPointSize(9);
  m_status->setFont(fixed);
  m_status->setMinimumHeight(360);
  layout->addWidget(m_status, 1);

  auto* buttons = new QHBoxLayout();
  auto make_button = [&](int id, const char* text) {
    auto* b = new QPushButton(u(text), this);
    b->setObjectName(QString("ctl%1").arg(id));
    b->setAutoDefault(false);
    buttons->addWidget(b);
    return b;
  };
  m_connect = make_button(1007, "连接(&C)");
  m_disconnect = make_button(1008, "断开(&D)");
  m_send = make_button(1009, "发送消息(&M)");
  m_active_test = make_button(1010, "活动测试(&T)");
  m_help = make_button(0, "帮助(&H)");
  m_help->setObjectName("help");
  m_exit = make_button(1015, tolvane::kExitLabel);
  m_connect->setDefault(true);
  layout->addLayout(buttons);

  // Query and cancel: their fields beside their buttons.
  auto* requests = new QHBoxLayout();
  const auto add_field = [&](const char* label, const char* name, int width) {
    auto* field = new QLineEdit(this);
    field->setObjectName(name);
    auto* text = new QLabel(u(label), this);
    text->setBuddy(field);
    requests->addWidget(text);
    requests->addWidget(field, width);
    return field;
  };
  m_query_date = add_field("查询日期:", "queryDate", 2);
  m_query_date->setPlaceholderText(u("YYYYMMDD"));
  m_query_date->setText(QDate::currentDate().toString(QStringLiteral("yyyyMMdd")));
  m_query_code = add_field("业务代码:", "queryCode", 2);
  m_query_code->setPlaceholderText(u("留空: 全部业务"));
  m_query = new QPushButton(u(kQueryLabel), this);
  m_query->setObjectName("query");
  m_query->setAutoDefault(false);
  requests->addWidget(m_query);
  requests->addSpacing(16);
  m_cancel_id = add_field("Msg_Id:", "cancelMsgId", 3);
  m_cancel_id->setPlaceholderText(u("16 位十六进制"));
  m_cancel_message = new QPushButton(u(kCancelLabel), this);
  m_cancel_message->setObjectName("cancelMessage");
  m_cancel_message->setAutoDefault(false);
  requests->addWidget(m_cancel_message);
  layout->addLayout(requests);

  // Tab order: the settings top to bottom, left column first, the buttons,
  // then the status area with its tools.
  QWidget* order[] = {edit(Setting::kServIp),
                      edit(Setting::kIcpId),
                      edit(Setting::kSocketTimeout),
                      edit(Setting::kServPort),
                      edit(Setting::kPwd),
                      edit(Setting::kMoPort),
                      m_combo,
                      edit(Setting::kSpId),
                      edit(Setting::kMtPort),
                      m_verify,
                      m_mo_login,
                      m_version,
                      m_connect,
                      m_disconnect,
                      m_send,
                      m_active_test,
                      m_help,
                      m_exit,
                      m_query_date,
                      m_query_code,
                      m_query,
                      m_cancel_id,
                      m_cancel_message,
                      m_find,
                      m_find_button,
                      m_show_trace,
                      m_clear,
                      m_status};
  for (size_t i = 1; i < std::size(order); ++i) setTabOrder(order[i - 1], order[i]);
  resize(960, 720);  // a trace line with its Sequence_Id fits

  // The system menu's About item: on this platform the window manager owns
  // that menu, so the item lives in the dialog's own context menu.
  auto* about = new QAction(u(kAboutItem), this);
  connect(about, &QAction::triggered, this, [this] { OnSysCommand(kAboutCommand); });
  addAction(about);
  setContextMenuPolicy(Qt::ActionsContextMenu);
  auto* f1 = new QShortcut(QKeySequence(Qt::Key_F1), this);
  connect(f1, &QShortcut::activated, this, &CGatewayClientDlg::OnHelp);
  connect(m_help, &QPushButton::clicked, this, &CGatewayClientDlg::OnHelp);

  connect(m_connect, &QPushButton::clicked, this, &CGatewayClientDlg::OnConnect);
  connect(m_disconnect, &QPushButton::clicked, this, &CGatewayClientDlg::OnDisconnect);
  connect(m_send, &QPushButton::clicked, this, &CGatewayClientDlg::OnSendMessage);
  connect(m_active_test, &QPushButton::clicked, this, &CGatewayClientDlg::OnActiveTest);
  connect(m_query, &QPushButton::clicked, this, &CGatewayClientDlg::OnQuery);
  connect(m_cancel_message, &QPushButton::clicked, this, &CGatewayClientDlg::OnCancelMessage);
  connect(m_show_trace, &QCheckBox::toggled, this, [this](bool on) {
    g_Settings.showtrace = on;
    show_history();
  });
  connect(m_exit, &QPushButton::clicked, this, &CGatewayClientDlg::OnExit);
  connect(m_find_button, &QPushButton::clicked, this, &CGatewayClientDlg::find_next);
  connect(m_clear, &QPushButton::clicked, this, [this] {
    m_history.clear();  // the view only: the file keeps all
    m_status->clear();
  });
  connect(m_combo, &QComboBox::activated, this, [this](int) { OnSelchangeGatewayType(); });
  connect(m_version, &QComboBox::currentTextChanged, this,
          [](const QString& text) { g_Settings.cmppversion = text.toStdString(); });
  connect(&m_timer, &QTimer::timeout, this, &CGatewayClientDlg::OnTimer);

  // Data exchange, in the template's order.
  m_fields.text(edit(Setting::kIcpId), &g_Settings.icpid);
  m_fields.text(edit(Setting::kPwd), &g_Settings.pwd);
  m_fields.text(edit(Setting::kSpId), &g_Settings.spid);
  m_fields.text(edit(Setting::kServIp), &g_Settings.servip);
  // A port the mode does not use may hold 0; check_required tests the others.
  m_fields.integer(edit(Setting::kServPort), &g_Settings.servport, port_message(Setting::kServPort),
                   0, kMaxPort);
  m_fields.integer(edit(Setting::kSocketTimeout), &g_Settings.sockettimeout,
                   range(kSocketTimeoutLabel, 1, kMaxTestSeconds), 1, kMaxTestSeconds);
  m_fields.integer(edit(Setting::kMoPort), &g_Settings.moport, port_message(Setting::kMoPort), 0,
                   kMaxPort);
  m_fields.integer(edit(Setting::kMtPort), &g_Settings.mtport, port_message(Setting::kMtPort), 0,
                   kMaxPort);
  m_fields.check(m_verify, &g_Settings.verifygateway);
  m_fields.check(m_mo_login, &g_Settings.mologin);
  m_fields.check(m_show_trace, &g_Settings.showtrace);

  // Initialisation.
  g_pStatusWnd = m_status;
  tolvane::AttachStatusArea(true);
  // What the log thread handed on is shown here, on the GUI thread.
  connect(&m_display_timer, &QTimer::timeout, this, &CGatewayClientDlg::show_display_lines);
  connect(&m_display_timer, &QTimer::timeout, this, &CGatewayClientDlg::poll_connect);
  m_display_timer.start(kDisplayPeriodMs);
  m_timer.start(day_check_ms);
  UpdateButtons();
  LoadSettingsToDialog();
  UpdatePortFields();
  UpdateData(false);
  // No queue runs yet: the lines go to the status area at once.
  for (const std::string& line : g_Settings.load_problems)
    tolvane::AppendStatusDirectly(line + "\n");
  if (g_Settings.pwd_unreadable) tolvane::AppendStatusDirectly(kPasswordUnreadable);
}

CGatewayClientDlg::~CGatewayClientDlg() {
  if (g_pStatusWnd == m_status) {
    g_pStatusWnd = nullptr;
    tolvane::AttachStatusArea(false);
  }
}

void CGatewayClientDlg::show_history() {
  m_status->clear();
  QTextCursor end(m_status->document());
  for (const tolvane::DisplayLine& line : m_history) {
    if (line.trace && !m_show_trace->isChecked()) continue;
    QString shown = QString::fromUtf8(line.text);
    shown.remove(QLatin1Char('\r'));
    end.insertText(shown);
  }
  m_status->verticalScrollBar()->setValue(m_status->verticalScrollBar()->maximum());
}

void CGatewayClientDlg::show_display_lines() {
  std::vector<tolvane::DisplayLine> lines = tolvane::TakeDisplayLines();
  if (lines.empty()) return;
  for (const tolvane::DisplayLine& line : lines) m_history.push_back(line);
  while (m_history.size() > static_cast<size_t>(kMaxStatusLines)) m_history.pop_front();
  // The area keeps its last lines (the file has them all); it follows the
  // end only while the user is at the end and not searching.
  QScrollBar* bar = m_status->verticalScrollBar();
  const bool follow = bar->value() >= bar->maximum() && !m_find->hasFocus() &&
                      !m_status->textCursor().hasSelection();
  const int kept = bar->value();
  QTextCursor end(m_status->document());
  end.movePosition(QTextCursor::End);
  for (const tolvane::DisplayLine& line : lines) {
    if (line.trace && !m_show_trace->isChecked()) continue;
    QString shown = QString::fromUtf8(line.text);
    shown.remove(QLatin1Char('\r'));
    end.insertText(shown);
  }
  if (follow)
    bar->setValue(bar->maximum());
  else
    bar->setValue(kept);
}

void CGatewayClientDlg::UpdateButtons() {
  const bool idle = !m_connector.connecting();
  // While a link is being logged in again, 断开 stays (it ends the
  // reconnecting); sending and testing wait for the link.
  const bool down = g_bConnected && (tolvane::LinkDown(0) || tolvane::LinkDown(1));
  m_shown_down = down;
  m_connect->setEnabled(idle && !g_bConnected);
  m_disconnect->setEnabled(idle && g_bConnected);
  m_send->setEnabled(idle && g_bConnected && !down);
  m_active_test->setEnabled(idle && g_bConnected && !down);
  m_query->setEnabled(idle && g_bConnected && !down);
  m_cancel_message->setEnabled(idle && g_bConnected && !down);
  QString state = u(kStateDisconnected);
  if (m_connector.connecting()) {
    state = u(m_connector.cancelled() ? kStateCancelling : kStateConnecting);
  } else if (down) {
    QStringList links;
    for (int link : {0, 1})
      if (tolvane::LinkDown(link)) links << u(tolvane::LinkName(link));
    state = u(kStateReconnecting).arg(links.join(QStringLiteral(", ")));
  } else if (g_bConnected) {
    state = u(kStateConnected);
  }
  m_link_state->setText(state);
  // During a connect 断开 cancels it.
  m_disconnect->setEnabled((idle && g_bConnected) ||
                           (m_connector.connecting() && !m_connector.cancelled()));
  // The settings are those of the link: locked while it is up or coming up.
  m_settings_group->setEnabled(idle && !g_bConnected);
}

void CGatewayClientDlg::UpdatePortFields() {
  const bool double_port = g_Settings.smgtype == 2;
  edit(Setting::kMoPort)->setEnabled(double_port);
  edit(Setting::kMtPort)->setEnabled(double_port);
  edit(Setting::kServPort)->setEnabled(!double_port);
}

void CGatewayClientDlg::LoadSettingsToDialog() {
  g_Settings.Load(kSettingsFile);
  m_combo->setCurrentIndex(g_Settings.smgtype);
  m_version->setCurrentText(QString::fromStdString(g_Settings.cmppversion));
  UpdateData(false);
}

void CGatewayClientDlg::SaveDialogToSettings() {
  // The result is not looked at: OnConnect has already read the fields with success. Writing back
  // afterwards shows the stored form, " 080" as "80".
  UpdateData(true);
  if (!g_Settings.Save(kSettingsFile)) MessageBoxF("%s", kSettingsFailed);
  UpdateData(false);
}

// --------------------------------------------------------------- handlers

void CGatewayClientDlg::OnSysCommand(int id) {
  // The low four bits are ignored: 16 is 0x10, so ids from 0x10 to 0x1F match and 0x20 does not.
  if ((id & 0xFFF0) == kAboutCommand) {
    CAboutDlg about(this);
    about.exec();
  }
}

QString CGatewayClientDlg::range(const char* label, int min, int max) {
  // The label fills %1 and brings its own colon: 端口号: 请键入一个1到65535之间的整数。
  return u(kRangeMessage).arg(u(label)).arg(min).arg(max);
}

QString CGatewayClientDlg::port_message(Setting port) {
  const char* label = port == Setting::kServPort ? kServPortLabel
                      : port == Setting::kMoPort ? kMoPortLabel
                                                 : kMtPortLabel;
  return range(label, 1, kMaxPort);
}

bool CGatewayClientDlg::check_required() {
  const auto missing = [](const std::string& text) {
    return text.empty() || text == kSettingNotFound;
  };
  in_addr address{};
  const std::pair<bool, std::pair<Setting, const char*>> checks[] = {
      {missing(g_Settings.servip) || inet_pton(AF_INET, g_Settings.servip.c_str(), &address) != 1,
       {Setting::kServIp, kAddressMessage}},
      {!all_digits(g_Settings.icpid, kIcpIdDigits), {Setting::kIcpId, kIcpIdMessage}},
      {missing(g_Settings.pwd), {Setting::kPwd, kPwdMessage}},
      {!all_digits(g_Settings.spid, kSpIdDigits), {Setting::kSpId, kSpIdMessage}},
  };
  for (const auto& [failed, what] : checks) {
    if (!failed) continue;
    tolvane::ShowFieldMessage(u(what.second));
    edit(what.first)->setFocus();
    edit(what.first)->selectAll();
    return false;
  }
  const bool double_port = g_Settings.smgtype == 2;
  const std::pair<Setting, int> ports[] = {
      {Setting::kServPort, double_port ? 1 : g_Settings.servport},
      {Setting::kMoPort, double_port ? g_Settings.moport : 1},
      {Setting::kMtPort, double_port ? g_Settings.mtport : 1}};
  for (const auto& [port, value] : ports) {
    if (value >= 1) continue;
    tolvane::ShowFieldMessage(port_message(port));
    edit(port)->setFocus();
    edit(port)->selectAll();
    return false;
  }
  return true;
}

void CGatewayClientDlg::OnConnect() {
  if (m_connector.connecting() || g_bConnected) return;
  // One message for the first field out of form; nothing is saved or
  // connected until it is mended.
  if (!UpdateData(true) || !check_required()) return;
  SaveDialogToSettings();
  if (!m_connector.Begin(g_Settings)) {
    UpdateButtons();
    UpdateData(false);
    return;
  }
  UpdateButtons();
  if (m_connector.connecting()) {
    setCursor(Qt::BusyCursor);
  } else {  // finished on this thread
    UpdateData(false);
  }
}

void CGatewayClientDlg::poll_connect() {
  if (m_connector.Poll()) {
    unsetCursor();
    UpdateButtons();
    UpdateData(false);
  }
  // Which link is down may change while reconnecting: follow it.
  const bool down = g_bConnected && (tolvane::LinkDown(0) || tolvane::LinkDown(1));
  if (down || down != m_shown_down) UpdateButtons();
}

void CGatewayClientDlg::cancel_connect() {
  if (!m_connector.connecting() || m_connector.cancelled()) return;
  m_connector.Cancel();
  unsetCursor();
  UpdateButtons();
}

void CGatewayClientDlg::OnDisconnect() {
  if (m_connector.connecting()) {
    cancel_connect();
    return;
  }
  StopGatewayService();
  UpdateButtons();
}

void CGatewayClientDlg::OnSendMessage() {
  if (m_connector.connecting()) return;
  // One dialog, not modal: the status area stays readable beside it, and
  // it keeps what was typed for the next opening.
  if (!m_submit) m_submit = new CSubmitDlg(this);
  m_submit->show();
  m_submit->raise();
  m_submit->activateWindow();
}

CSubmitDlg* CGatewayClientDlg::SubmitDialog() const {
  return m_submit;
}

void CGatewayClientDlg::OnActiveTest() {
  if (m_connector.connecting() || !g_bConnected) return;
  const int links = g_Settings.smgtype == 0 ? 1 : 2;
  const int wait_s = std::max(1, g_Settings.sockettimeout);
  // This test's Sequence_Id, once written, for its own time limit below.
  auto tested = std::make_shared<std::atomic<uint32_t>>(0);
  m_requests.Post([links, tested] {
    const uint32_t sequence = g_CmppClient.GetSeqId();
    tolvane::ExpectActiveTestAnswer(sequence, links);
    const int r = g_CmppClient.ActiveTest();
    if (r == 0) {
      *tested = sequence;
      ShowMessage(kActiveTestSent, sequence);
    } else {
      tolvane::ExpectActiveTestAnswer(0, 0);
      ShowMessage(kActiveTestFailed, tolvane::ActiveTestResultText(r).c_str());
    }
  });
  // Unanswered after one test interval: said once.
  QTimer::singleShot(wait_s * 1000, this, [wait_s, tested] {
    const uint32_t sequence = *tested;
    if (tolvane::TakeUnansweredTest(sequence)) ShowMessage(kActiveTestUnanswered, sequence, wait_s);
  });
}

void CGatewayClientDlg::OnQuery() {
  if (m_connector.connecting() || !g_bConnected) return;
  const std::string date = m_query_date->text().trimmed().toStdString();
  const std::string code = m_query_code->text().trimmed().toStdString();
  QLineEdit* wrong = nullptr;
  const char* message = nullptr;
  if (!all_digits(date, 8) || date.size() != 8 ||
      !QDate::fromString(QString::fromStdString(date), QStringLiteral("yyyyMMdd")).isValid()) {
    wrong = m_query_date;
    message = kQueryDateMessage;
  } else if (code.size() > 10) {
    wrong = m_query_code;
    message = kQueryCodeMessage;
  }
  if (wrong) {
    tolvane::ShowFieldMessage(u(message));
    wrong->setFocus();
    wrong->selectAll();
    return;
  }
  m_requests.Post([date, code] {
    const std::string what = code.empty() ? "全部业务" : "业务 " + code;
    const int r = g_CmppClient.Query(date.c_str(), code.empty() ? 0 : 1, code.c_str());
    if (r == 0)
      ShowMessage(kQuerySent, date.c_str(), what.c_str());
    else
      ShowMessage(kRequestFailed, "查询", tolvane::ActiveTestResultText(r).c_str());
  });
}

void CGatewayClientDlg::OnCancelMessage() {
  if (m_connector.connecting() || !g_bConnected) return;
  MsgId id;
  if (!MsgId::parse(m_cancel_id->text().trimmed().toStdString(), id)) {
    tolvane::ShowFieldMessage(u(kCancelIdMessage));
    m_cancel_id->setFocus();
    m_cancel_id->selectAll();
    return;
  }
  m_requests.Post([id] {
    tolvane::ExpectCancelAnswer(g_CmppClient.GetSeqId(), id.text());
    const int r = g_CmppClient.Cancel(id.wire());
    if (r == 0)
      ShowMessage(kCancelSent, id.text().c_str());
    else
      ShowMessage(kRequestFailed, "取消", tolvane::ActiveTestResultText(r).c_str());
  });
}

void CGatewayClientDlg::OnHelp() {
  OnSysCommand(kAboutCommand);
}

void CGatewayClientDlg::finish_closing() {
  ReadQuietly();  // what does not convert keeps its saved value
  if (!g_Settings.Save(kSettingsFile)) MessageBoxF("%s", kSettingsFailed);
  UpdateData(false);
  // Stopped before the service, or a day change could open a new file while the dialog closes.
  m_timer.stop();
  if (g_bConnected) StopGatewayService();
}

void CGatewayClientDlg::OnClose() {
  finish_closing();
}

void CGatewayClientDlg::OnExit() {
  // The message box runs its own event loop, so a connect may finish while it is open; finish_exit
  // copes with both states, as cancel_connect then does nothing and finish_closing stops the
  // running service.
  if (m_closing || !quit_requested()) return;
  finish_exit();
}

void CGatewayClientDlg::finish_exit() {
  if (m_closing) return;
  cancel_connect();  // the library's start returns promptly; the destructor joins it
  // Set before done, so that a close event it causes is accepted by closeEvent and no second
  // question is asked.
  m_closing = true;
  finish_closing();
  done(0);
}

bool CGatewayClientDlg::quit_requested() {
  if (m_connector.connecting() && !m_connector.cancelled())
    return tolvane::Confirm(u(kConnectingQuestion));
  return !g_bConnected || tolvane::Confirm(u(kQuitQuestion));
}

// Escape cancels a connect in progress; it never ends the program (退出
// and the close button do).
void CGatewayClientDlg::reject() {
  cancel_connect();
}

// The window's close button: the same rule as 退出.
void CGatewayClientDlg::closeEvent(QCloseEvent* event) {
  if (m_closing) {
    event->accept();
    return;
  }
  // The window does not close by this event; OnExit asks first and ends the dialog through done.
  event->ignore();
  OnExit();
}

void CGatewayClientDlg::find_next() {
  const QString text = m_find->text();
  m_find_result->clear();
  if (text.isEmpty()) return;
  // Searches on from the cursor, and a hit selects the text there, so the next call finds the
  // following one.
  if (m_status->find(text)) return;
  // From the top again; where the cursor was stays when nothing matches.
  const QTextCursor was = m_status->textCursor();
  m_status->moveCursor(QTextCursor::Start);
  if (!m_status->find(text)) {
    m_status->setTextCursor(was);
    m_find_result->setText(u(kNotMatched));
  }
}

void CGatewayClientDlg::OnTimer() {
  OpenDailyLog();
}

void CGatewayClientDlg::OnSelchangeGatewayType() {
  // The list's positions 0, 1 and 2 are the mode values themselves. The choice is stored here
  // because m_fields has no binding for the list.
  g_Settings.smgtype = m_combo->currentIndex();
  UpdatePortFields();
}

void CGatewayClientDlg::OnBannerClick() {
  QDesktopServices::openUrl(QUrl(QString::fromUtf8(kProjectPage)));
}

bool CGatewayClientDlg::eventFilter(QObject* watched, QEvent* event) {
  if (watched == m_banner && event->type() == QEvent::MouseButtonRelease) {
    OnBannerClick();
    return true;
  }
  if (watched == m_find && event->type() == QEvent::KeyPress) {
    const int key = static_cast<QKeyEvent*>(event)->key();
    if (key == Qt::Key_Return || key == Qt::Key_Enter) {
      find_next();  // and not the default button
      return true;
    }
  }
  return QDialog::eventFilter(watched, event);
}
