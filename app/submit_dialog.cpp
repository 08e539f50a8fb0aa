#include "app/submit_dialog.h"

#include <QEvent>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>
#include <cstring>
#include <vector>

#include "app/event_log.h"
#include "app/app_text.h"
#include "app/main_dialog.h"

using tolvane::u;

namespace {

constexpr const char* kTitle = "Client Submit(Send MT)";
constexpr const char* kByteMessage = "“请填入一个在0和255之间的整数。”";
constexpr const char* kUnsignedMessage = "“请填入一个正整数。”";
constexpr const char* kSubmitLine = "Submit result : %d, SeqId = %d\n";
constexpr const char* kDefaultContent = "MO测试消息!";

}  // namespace

QLineEdit* CSubmitDlg::add(int id) {
  auto* edit = new QLineEdit(this);
  edit->setObjectName(QString("ctl%1").arg(id));
  m_edits[id - 1000] = edit;
  return edit;
}

CSubmitDlg::CSubmitDlg(QWidget* parent) : QDialog(parent) {
  setObjectName("dlg131");
  setWindowTitle(u(kTitle));
  auto* layout = new QVBoxLayout(this);
  auto* group = new QGroupBox(u("MT Msg Setting"), this);
  auto* grid = new QGridLayout(group);
  struct Row {
    int id;
    const char* label;
  };
  const Row left[] = {{1016, "Msg_Id:"},        {1017, "Pk_total:"},          {1018, "Pk_number:"},
                      {1019, "Registered_delivery:"}, {1020, "Msg_level:"}, {1021, "Service_Id:"},
                      {1028, "Fee_UserType:"},  {1029, "Fee_terminal_Id:"},   {1030, "Fee_terminal_type:"},
                      {1027, "TP_pid:"},        {1026, "TP_udhi:"}};
  const Row right[] = {{1025, "Msg_Fmt:"},     {1024, "Msg_src:"},          {1023, "FeeType:"},
                       {1022, "FeeCode:"},     {1031, "Valid_Time:"},       {1032, "At_Time:"},
                       {1033, "Src_Id:"},      {1034, "DestUsr_tl:"},       {1035, "Dest_terminal_id:"},
                       {1036, "Dest_terminal_type:"}, {1037, "Msg_Length:"}};
  for (int i = 0; i < 11; ++i) {
    grid->addWidget(new QLabel(u(left[i].label), group), i, 0, Qt::AlignRight);
    grid->addWidget(add(left[i].id), i, 1);
    grid->addWidget(new QLabel(u(right[i].label), group), i, 2, Qt::AlignRight);
    grid->addWidget(add(right[i].id), i, 3);
  }
  m_edits[16]->setEnabled(false);  // Msg_Id: the gateway gives it
  auto* linkid = new QHBoxLayout();
  linkid->addWidget(add(1040), 1);
  linkid->addWidget(add(1042), 3);
  linkid->addWidget(add(1043), 2);
  grid->addWidget(new QLabel(u("LinkID:"), group), 11, 0, Qt::AlignRight);
  grid->addLayout(linkid, 11, 1, 1, 3);
  grid->addWidget(new QLabel(u("Msg_Content:"), group), 12, 0, 1, 4);
  m_content = new QPlainTextEdit(group);
  m_content->setObjectName("ctl1038");
  m_content->setFixedHeight(90);
  m_content->setTabChangesFocus(true);  // Tab moves on; no tab character in the message
  m_content->installEventFilter(this);
  grid->addWidget(m_content, 13, 0, 1, 4);
  grid->setColumnStretch(1, 1);
  grid->setColumnStretch(3, 1);
  layout->addWidget(group);

  auto* buttons = new QHBoxLayout();
  auto* send = new QPushButton(u("发送(&S)"), this);
  send->setObjectName("ctl1009");
  auto* exit = new QPushButton(u("退出(&X)"), this);
  exit->setObjectName("ctl1015");
  // No default button: Enter in a field sends nothing; only 发送 (Alt+S) sends.
  send->setAutoDefault(false);
  exit->setAutoDefault(false);
  buttons->addStretch(1);
  buttons->addWidget(send);
  buttons->addWidget(exit);
  buttons->addStretch(1);
  layout->addLayout(buttons);
  // Tab order: the left column top to bottom, then the right one, LinkID,
  // the content and the buttons; the focus starts on the first field.
  std::vector<QWidget*> order;
  for (const Row& r : left) order.push_back(m_edits[r.id - 1000]);
  for (const Row& r : right) order.push_back(m_edits[r.id - 1000]);
  for (int id : {1040, 1042, 1043}) order.push_back(m_edits[id - 1000]);
  order.insert(order.end(), {m_content, send, exit});
  for (size_t i = 1; i < order.size(); ++i) setTabOrder(order[i - 1], order[i]);
  m_edits[17]->setFocus();  // Pk_total: Msg_Id above it is disabled

  connect(send, &QPushButton::clicked, this, &CSubmitDlg::OnSend);
  connect(exit, &QPushButton::clicked, this, &CSubmitDlg::OnExit);
  resize(640, sizeHint().height());

  // Data exchange, in exchange order.
  const QString byte = u(kByteMessage);
  m_fields.text(m_edits[32], &at_time);
  m_fields.text(m_edits[35], &dest_terminal_id);
  m_fields.byte(m_edits[36], &dest_terminal_type, byte);
  m_fields.byte(m_edits[34], &dest_usr_tl, byte);
  m_fields.text(m_edits[22], &fee_code);
  m_fields.byte(m_edits[30], &fee_terminal_type, byte);
  m_fields.text(m_edits[29], &fee_terminal_id);
  m_fields.text(m_edits[23], &fee_type);
  m_fields.byte(m_edits[28], &fee_usertype, byte);
  m_fields.text(m_edits[42], &linkid_datetime);
  m_fields.unsigned32(m_edits[43], &linkid_seq, u(kUnsignedMessage));
  m_fields.text(m_edits[40], &linkid_prefix);
  m_fields.text(m_content, &msg_content);
  m_fields.byte(m_edits[25], &msg_fmt, byte);
  m_fields.byte(m_edits[37], &msg_length, byte);
  m_fields.byte(m_edits[20], &msg_level, byte);
  m_fields.text(m_edits[24], &msg_src);
  m_fields.byte(m_edits[19], &registered_delivery, byte);
  m_fields.byte(m_edits[18], &pk_number, byte);
  m_fields.byte(m_edits[17], &pk_total, byte);
  m_fields.text(m_edits[21], &service_id);
  m_fields.text(m_edits[33], &src_id);
  m_fields.byte(m_edits[27], &tp_pid, byte);
  m_fields.byte(m_edits[26], &tp_udhi, byte);
  m_fields.text(m_edits[31], &valid_time);
  m_fields.text(m_edits[16], &msg_id);

  // The defaults.
  dest_terminal_id = "13912345678";
  dest_usr_tl = 1;
  fee_code = "10";
  fee_type = "01";
  msg_content = kDefaultContent;
  msg_fmt = 15;
  msg_length = static_cast<uint8_t>(tolvane::ToGbk(u(kDefaultContent)).size());  // 11
  msg_src = g_Settings.icpid;
  registered_delivery = 1;
  pk_number = 1;
  pk_total = 1;
  service_id = "-MF";
  src_id = g_Settings.spid;
  msg_id = "一般填空";
  UpdateData(false);
}

bool CSubmitDlg::UpdateData(bool save_and_validate) {
  if (!save_and_validate) {
    m_fields.write();
    return true;
  }
  return m_fields.read();
}

void CSubmitDlg::OnSend() {
  UpdateData(true);  // a field that fails keeps its previous value; the send goes on

  cmpp_linkid linkid{};
  std::memcpy(linkid.prefix, linkid_prefix.data(), std::min<size_t>(linkid_prefix.size(), 4));
  std::memcpy(linkid.datetime, linkid_datetime.data(), std::min<size_t>(linkid_datetime.size(), 12));
  linkid.seq = linkid_seq;

  // The numbers and the content are read by count: zero-filled buffers.
  std::vector<char> numbers(std::max<size_t>(32u * dest_usr_tl, dest_terminal_id.size() + 1), '\0');
  std::memcpy(numbers.data(), dest_terminal_id.data(), dest_terminal_id.size());
  const std::string gbk = tolvane::ToGbk(QString::fromStdString(msg_content));
  std::vector<char> content(std::max<size_t>(msg_length, gbk.size()) + 1, '\0');
  std::memcpy(content.data(), gbk.data(), gbk.size());

  const int seq = static_cast<int>(g_CmppClient.GetSeqId());
  const int r = g_CmppClient.Submit(0, pk_total, pk_number, registered_delivery, msg_level, service_id.c_str(),
                                    fee_usertype, fee_terminal_id.c_str(), fee_terminal_type, tp_pid, tp_udhi, msg_fmt,
                                    msg_src.c_str(), fee_type.c_str(), fee_code.c_str(), valid_time.c_str(),
                                    at_time.c_str(), src_id.c_str(), dest_usr_tl, numbers.data(), dest_terminal_type,
                                    msg_length, content.data(), &linkid);
  ShowMessage(kSubmitLine, r, seq);
  UpdateData(false);
}

void CSubmitDlg::OnExit() { reject(); }

void CSubmitDlg::OnKillfocusContent() {
  UpdateData(true);
  msg_length = static_cast<uint8_t>(tolvane::ToGbk(QString::fromStdString(msg_content)).size() & 0xFF);
  UpdateData(false);
}

bool CSubmitDlg::eventFilter(QObject* watched, QEvent* event) {
  if (watched == m_content && event->type() == QEvent::FocusOut) OnKillfocusContent();
  return QDialog::eventFilter(watched, event);
}
