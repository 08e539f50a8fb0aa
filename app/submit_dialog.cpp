#include "app/submit_dialog.h"

#include <QEvent>
#include <QHideEvent>
#include <QShowEvent>
#include <QScreen>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>
#include <algorithm>
#include <cstring>
#include <utility>
#include <variant>
#include <vector>

#include "app/event_log.h"
#include "app/app_text.h"
#include "app/main_dialog.h"
#include "app/outcome_text.h"
#include "client/long_message.h"

using tolvane::u;

namespace {

constexpr const char* kTitle = "Client Submit(Send MT)";
constexpr const char* kByteMessage = "“请填入一个在0和255之间的整数。”";
constexpr const char* kUnsignedMessage = "“请填入一个正整数。”";
constexpr const char* kQueuedLine = "提交 #%llu 已排队: 号码 %d 个, parts %d.\r\n";
constexpr const char* kNotQueuedLine = "提交未排队: %s\r\n";
constexpr const char* kNotConnected = "网关未连接";
constexpr const char* kPartsHint = "共 %1 字节, 分 %2 条发送 (parts %2)";
constexpr const char* kLongFormat =
    "Msg_Fmt: 长消息只能按 0 (ASCII)、8 (UCS2) 或 15 (GBK) 分条发送。";
constexpr const char* kSplitFailed = "Msg_Content: 无法分条发送 (%1)。";
constexpr const char* kLengthTooLarge = "Msg_Length: 一条消息最多 %1 字节。";
constexpr const char* kDefaultContent = "MT测试消息!";
constexpr const char* kNotEncodable = "Msg_Content: 按 Msg_Fmt %1 无法编码 (%2)。";
constexpr const char* kCharNotEncodable = "Msg_Content: 按 Msg_Fmt %1 无法编码第 %2 个字符 “%3”。";

// The message for a text that `fmt` cannot carry, naming its first such
// character where that is one of ours to find.
std::string not_encodable(const std::string& utf8, uint8_t fmt, const std::string& why) {
  const QString text = QString::fromStdString(utf8);
  int place = 0;
  for (int i = 0; i < text.size(); ++i) {
    const bool pair = text[i].isHighSurrogate() && i + 1 < text.size();
    const QString c = text.mid(i, pair ? 2 : 1);
    ++place;
    const bool fits = fmt == kMsgFmtAscii ? c[0].unicode() < 0x80 : !tolvane::ToGbk(c).empty();
    if (!fits) return u(kCharNotEncodable).arg(fmt).arg(place).arg(c).toStdString();
    if (pair) ++i;
  }
  return u(kNotEncodable).arg(fmt).arg(QString::fromStdString(why)).toStdString();
}
constexpr const char* kTimeMessage =
    "%1 请留空, 或填入 16 位的时间 YYMMDDhhmmsstnnp (如 270103120000032+)。";
constexpr size_t kMaxContentBytes = 160;
constexpr size_t kTimeLength = 16;

// Where the dialog was last put (none yet: beside the main window).
std::optional<QPoint> g_last_position;

// An absolute or relative time as CMPP writes it: 12 digits of date and
// time, tenths, the offset in quarter hours, and '+', '-' or 'R'.
bool time_form(const std::string& text) {
  if (text.empty()) return true;
  if (text.size() != kTimeLength) return false;
  for (size_t i = 0; i + 1 < kTimeLength; ++i)
    if (text[i] < '0' || text[i] > '9') return false;
  const char sign = text.back();
  return sign == '+' || sign == '-' || sign == 'R';
}

// Where a field sits: in the left or right column, in the LinkID row, or
// the content below.
enum class Place { kLeft, kRight, kLinkId, kContent };
// Rows in each of the two columns. The table must fill all 22 cells, as the layout loop
// dereferences every one without a null check.
constexpr int kColumnRows = 11;
constexpr int kLinkIdParts = 3;
constexpr int kLinkIdStretch[kLinkIdParts] = {1, 3, 2};  // prefix, date and time, sequence

// The member a field exchanges with.
using Member =
    std::variant<std::string CSubmitDlg::*, uint8_t CSubmitDlg::*, uint32_t CSubmitDlg::*>;

// Merges several lambdas into one callable with an overload per member type, as std::visit needs.
// The guide below lets the compiler deduce the list of lambdas.
template <typename... F>
struct Overloaded : F... {
  using F::operator()...;
};
template <typename... F>
Overloaded(F...) -> Overloaded<F...>;

}  // namespace

namespace tolvane {

QPoint PlaceBeside(const QRect& main, const QSize& size, const QRect& screen,
                   std::optional<QPoint> remembered) {
  constexpr int kGap = 8;
  const auto fits = [&](QPoint at) { return screen.contains(QRect(at, size)); };
  if (remembered && fits(*remembered)) return *remembered;
  const QPoint right(main.right() + 1 + kGap, main.top());
  if (fits(right)) return right;
  const QPoint left(main.left() - kGap - size.width(), main.top());
  if (fits(left)) return left;
  // Centred over the main window, then pushed onto the area (its top-left
  // corner wins where the window is larger than the area).
  QPoint at = main.topLeft() +
              QPoint((main.width() - size.width()) / 2, (main.height() - size.height()) / 2);
  at.setX(std::max(screen.left(), std::min(at.x(), screen.right() + 1 - size.width())));
  at.setY(std::max(screen.top(), std::min(at.y(), screen.bottom() + 1 - size.height())));
  return at;
}

bool EncodeContent(const std::string& utf8, uint8_t fmt, std::string& bytes, std::string& error) {
  if (fmt != kMsgFmtAscii && fmt != kMsgFmtUcs2 && fmt != kMsgFmtGbk) {
    bytes = ToGbk(QString::fromStdString(utf8));  // formats without an encoding of their own
    return true;
  }
  if (utf8.empty()) {
    bytes.clear();
    return true;
  }
  std::vector<MessagePart> parts;
  std::string why;
  if (split_message(utf8, fmt, 0, parts, &why) != kSplitOk) {
    error = not_encodable(utf8, fmt, why);
    return false;
  }
  // One message's worth, or the whole text for a longer one (its length
  // counts the parts).
  bytes.clear();
  for (const MessagePart& part : parts)
    bytes += part.tp_udhi ? part.content.substr(static_cast<uint8_t>(part.content[0]) + 1)
                          : part.content;
  return true;
}

}  // namespace tolvane

CSubmitDlg::CSubmitDlg(QWidget* parent) : ExchangeDialog(parent) {
  setObjectName("dlg131");
  setWindowTitle(u(kTitle));

  // Every field once: its control, its label, where it sits (column and
  // row, or place in the LinkID row) and its member. In exchange order:
  // reading stops at the first field that does not convert.
  struct FieldRow {
    Field field;
    int control;
    const char* label;
    Place place;
    int row;
    Member member;
  };
  const FieldRow field_rows[] = {
      {Field::kAtTime, 1032, "At_Time:", Place::kRight, 5, &CSubmitDlg::at_time},
      {Field::kDestTerminalId, 1035, "Dest_terminal_id:", Place::kRight, 8,
       &CSubmitDlg::dest_terminal_id},
      {Field::kDestTerminalType, 1036, "Dest_terminal_type:", Place::kRight, 9,
       &CSubmitDlg::dest_terminal_type},
      {Field::kDestUsrTl, 1034, "DestUsr_tl:", Place::kRight, 7, &CSubmitDlg::dest_usr_tl},
      {Field::kFeeCode, 1022, "FeeCode:", Place::kRight, 3, &CSubmitDlg::fee_code},
      {Field::kFeeTerminalType, 1030, "Fee_terminal_type:", Place::kLeft, 8,
       &CSubmitDlg::fee_terminal_type},
      {Field::kFeeTerminalId, 1029, "Fee_terminal_Id:", Place::kLeft, 7,
       &CSubmitDlg::fee_terminal_id},
      {Field::kFeeType, 1023, "FeeType:", Place::kRight, 2, &CSubmitDlg::fee_type},
      {Field::kFeeUserType, 1028, "Fee_UserType:", Place::kLeft, 6, &CSubmitDlg::fee_usertype},
      {Field::kLinkIdDatetime, 1042, nullptr, Place::kLinkId, 1, &CSubmitDlg::linkid_datetime},
      {Field::kLinkIdSeq, 1043, nullptr, Place::kLinkId, 2, &CSubmitDlg::linkid_seq},
      {Field::kLinkIdPrefix, 1040, nullptr, Place::kLinkId, 0, &CSubmitDlg::linkid_prefix},
      {Field::kMsgContent, 1038, "Msg_Content:", Place::kContent, 0, &CSubmitDlg::msg_content},
      {Field::kMsgFmt, 1025, "Msg_Fmt:", Place::kRight, 0, &CSubmitDlg::msg_fmt},
      {Field::kMsgLength, 1037, "Msg_Length:", Place::kRight, 10, &CSubmitDlg::msg_length},
      {Field::kMsgLevel, 1020, "Msg_level:", Place::kLeft, 4, &CSubmitDlg::msg_level},
      {Field::kMsgSrc, 1024, "Msg_src:", Place::kRight, 1, &CSubmitDlg::msg_src},
      {Field::kRegisteredDelivery, 1019, "Registered_delivery:", Place::kLeft, 3,
       &CSubmitDlg::registered_delivery},
      {Field::kPkNumber, 1018, "Pk_number:", Place::kLeft, 2, &CSubmitDlg::pk_number},
      {Field::kPkTotal, 1017, "Pk_total:", Place::kLeft, 1, &CSubmitDlg::pk_total},
      {Field::kServiceId, 1021, "Service_Id:", Place::kLeft, 5, &CSubmitDlg::service_id},
      {Field::kSrcId, 1033, "Src_Id:", Place::kRight, 6, &CSubmitDlg::src_id},
      {Field::kTpPid, 1027, "TP_pid:", Place::kLeft, 9, &CSubmitDlg::tp_pid},
      {Field::kTpUdhi, 1026, "TP_udhi:", Place::kLeft, 10, &CSubmitDlg::tp_udhi},
      {Field::kValidTime, 1031, "Valid_Time:", Place::kRight, 4, &CSubmitDlg::valid_time},
      {Field::kMsgId, 1016, "Msg_Id:", Place::kLeft, 0, &CSubmitDlg::msg_id},
  };
  static_assert(std::size(field_rows) == static_cast<size_t>(Field::kCount));

  // The table by place: the two columns row by row, the LinkID row, the content.
  const FieldRow* columns[2][kColumnRows] = {};
  const FieldRow* linkid[kLinkIdParts] = {};
  const FieldRow* content = nullptr;
  for (const FieldRow& f : field_rows) {
    if (f.place == Place::kLeft || f.place == Place::kRight)
      columns[f.place == Place::kRight][f.row] = &f;
    else if (f.place == Place::kLinkId)
      linkid[f.row] = &f;
    else
      content = &f;
  }
  const auto add = [this](const FieldRow& f) {
    auto* edit = new QLineEdit(this);
    edit->setObjectName(QString("ctl%1").arg(f.control));
    m_edits[static_cast<size_t>(f.field)] = edit;
    return edit;
  };

  auto* layout = new QVBoxLayout(this);
  auto* group = new QGroupBox(u("MT Msg Setting"), this);
  auto* grid = new QGridLayout(group);
  for (int row = 0; row < kColumnRows; ++row) {
    for (int column = 0; column < 2; ++column) {
      const FieldRow& f = *columns[column][row];
      // Alt+D reaches the numbers (Alt+C the content, below).
      auto* label = new QLabel(
          f.field == Field::kDestTerminalId ? u("&Dest_terminal_id:") : u(f.label), group);
      QLineEdit* line = add(f);
      label->setBuddy(line);
      grid->addWidget(label, row, 2 * column, Qt::AlignRight);
      grid->addWidget(line, row, 2 * column + 1);
    }
  }
  edit(Field::kMsgId)->setEnabled(false);  // Msg_Id: the gateway gives it
  auto* linkid_row = new QHBoxLayout();
  for (int part = 0; part < kLinkIdParts; ++part)
    linkid_row->addWidget(add(*linkid[part]), kLinkIdStretch[part]);
  grid->addWidget(new QLabel(u("LinkID:"), group), kColumnRows, 0, Qt::AlignRight);
  grid->addLayout(linkid_row, kColumnRows, 1, 1, 3);
  auto* content_label = new QLabel(u("Msg_&Content:"), group);
  grid->addWidget(content_label, kColumnRows + 1, 0, 1, 4);
  m_content = new QPlainTextEdit(group);
  content_label->setBuddy(m_content);
  m_content->setObjectName(QString("ctl%1").arg(content->control));
  m_content->setFixedHeight(90);
  m_content->setTabChangesFocus(true);  // Tab moves on; no tab character in the message
  m_content->installEventFilter(this);
  grid->addWidget(m_content, kColumnRows + 2, 0, 1, 4);
  m_parts = new QLabel(group);
  m_parts->setObjectName("parts");
  grid->addWidget(m_parts, kColumnRows + 3, 0, 1, 4);
  grid->setColumnStretch(1, 1);
  grid->setColumnStretch(3, 1);
  layout->addWidget(group);

  auto* buttons = new QHBoxLayout();
  auto* send = new QPushButton(u("发送(&S)"), this);
  send->setObjectName("ctl1009");
  m_send = send;
  send->installEventFilter(this);
  auto* exit = new QPushButton(u(tolvane::kExitLabel), this);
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
  for (const auto& column : columns)
    for (const FieldRow* f : column) order.push_back(edit(f->field));
  for (const FieldRow* f : linkid) order.push_back(edit(f->field));
  order.insert(order.end(), {m_content, send, exit});
  for (size_t i = 1; i < order.size(); ++i) setTabOrder(order[i - 1], order[i]);
  edit(Field::kPkTotal)->setFocus();  // Msg_Id above it is disabled

  connect(send, &QPushButton::clicked, this, &CSubmitDlg::OnSend);
  connect(exit, &QPushButton::clicked, this, &CSubmitDlg::OnExit);
  resize(640, sizeHint().height());

  // Data exchange, in the table's order.
  const QString byte = u(kByteMessage);
  const QString unsigned32 = u(kUnsignedMessage);
  for (const FieldRow& f : field_rows) {
    QLineEdit* line = edit(f.field);
    std::visit(Overloaded{[&](std::string CSubmitDlg::*member) {
                            if (line)
                              m_fields.text(line, &(this->*member));
                            else
                              m_fields.text(m_content, &(this->*member));
                          },
                          [&](uint8_t CSubmitDlg::*member) {
                            m_fields.byte(line, &(this->*member),
                                          u(f.label) + QLatin1Char(' ') + byte);
                          },
                          [&](uint32_t CSubmitDlg::*member) {
                            m_fields.unsigned32(line, &(this->*member), u("LinkID: ") + unsigned32);
                          }},
               f.member);
  }

  // The defaults.
  dest_terminal_id = "13912345678";
  dest_usr_tl = 1;
  fee_code = "10";
  fee_type = "01";
  msg_content = kDefaultContent;
  msg_fmt = 15;
  msg_length = static_cast<uint8_t>(tolvane::ToGbk(u(kDefaultContent)).size());  // 11
  connect(edit(Field::kMsgLength), &QLineEdit::textEdited, this, [this] { m_length_typed = true; });
  connect(edit(Field::kMsgFmt), &QLineEdit::editingFinished, this, [this] {
    m_length_typed = false;
    follow_content();
  });
  msg_src = g_Settings.icpid;
  registered_delivery = 1;
  pk_number = 1;
  pk_total = 1;
  service_id = "-MF";
  src_id = g_Settings.spid;
  msg_id = "一般填空";
  UpdateData(false);
}

int CSubmitDlg::content_parts(std::string* error) const {
  if (msg_fmt != kMsgFmtAscii && msg_fmt != kMsgFmtUcs2 && msg_fmt != kMsgFmtGbk) {
    constexpr size_t kOneMessageBytes = 140;
    if (tolvane::ToGbk(QString::fromStdString(msg_content)).size() <= kOneMessageBytes) return 1;
    if (error) *error = kLongFormat;
    return 0;
  }
  if (msg_content.empty()) return 1;
  std::vector<MessagePart> parts;
  std::string why;
  const int r = split_message(msg_content, msg_fmt, 0, parts, &why);
  if (r == kSplitNotEncodable) {
    if (error) *error = not_encodable(msg_content, msg_fmt, why);
    return 0;
  }
  if (r != kSplitOk) {
    if (error) *error = u(kSplitFailed).arg(QString::fromStdString(why)).toStdString();
    return 0;
  }
  return static_cast<int>(parts.size());
}

void CSubmitDlg::OnSend() {
  // A field out of range is named and nothing is sent until it is mended.
  if (!UpdateData(true)) return;
  for (const auto& [field, label] :
       {std::pair{Field::kAtTime, "At_Time:"}, std::pair{Field::kValidTime, "Valid_Time:"}}) {
    if (time_form(edit(field)->text().toStdString())) continue;
    tolvane::ShowFieldMessage(u(kTimeMessage).arg(u(label)));
    edit(field)->setFocus();
    edit(field)->selectAll();
    return;
  }
  std::vector<std::string> numbers;
  std::string error;
  if (!tolvane::ParseDestinations(dest_terminal_id, numbers, error)) {
    tolvane::ShowFieldMessage(QString::fromStdString(error));
    edit(Field::kDestTerminalId)->setFocus();
    return;
  }
  if (!m_length_typed) follow_content();  // Msg_Fmt may have changed since
  const int parts = content_parts(&error);
  if (parts == 0) {
    tolvane::ShowFieldMessage(QString::fromStdString(error));
    m_content->setFocus();
    return;
  }
  if (parts == 1 && msg_length > kMaxContentBytes) {
    tolvane::ShowFieldMessage(u(kLengthTooLarge).arg(kMaxContentBytes));
    edit(Field::kMsgLength)->setFocus();
    return;
  }
  dest_usr_tl = static_cast<uint8_t>(numbers.size());  // follows the list

  SubmitFields fields;
  fields.registered_delivery = registered_delivery;
  fields.msg_level = msg_level;
  fields.service_id = service_id;
  fields.fee_usertype = fee_usertype;
  fields.fee_terminal_id = fee_terminal_id;
  fields.fee_terminal_type = fee_terminal_type;
  fields.tp_pid = tp_pid;
  fields.msg_src = msg_src;
  fields.fee_type = fee_type;
  fields.fee_code = fee_code;
  fields.valid_time = valid_time;
  fields.at_time = at_time;
  fields.src_id = src_id;
  fields.destinations = numbers;
  fields.dest_terminal_type = dest_terminal_type;
  std::memcpy(fields.linkid.prefix, linkid_prefix.data(),
              std::min<size_t>(linkid_prefix.size(), 4));
  std::memcpy(fields.linkid.datetime, linkid_datetime.data(),
              std::min<size_t>(linkid_datetime.size(), 12));
  fields.linkid.seq = linkid_seq;

  uint64_t ticket = 0;
  int r;
  if (parts > 1) {
    r = g_Sender.Send(fields, msg_content, msg_fmt, &ticket, &error);
  } else {
    // One message as the form has it: Msg_Length bytes of the text in its
    // format (cut, or padded with zero bytes), the form's part fields.
    MessagePart part;
    if (!tolvane::EncodeContent(msg_content, msg_fmt, part.content, error)) {
      tolvane::ShowFieldMessage(QString::fromStdString(error));
      m_content->setFocus();
      return;
    }
    part.content.resize(msg_length, '\0');
    part.tp_udhi = tp_udhi;
    part.pk_total = pk_total;
    part.pk_number = pk_number;
    r = g_Sender.SendParts(fields, msg_fmt, {part}, &ticket);
  }
  if (r == 0) {
    tolvane::RememberSubmit(ticket, static_cast<int>(numbers.size()), parts);
    ShowMessage(kQueuedLine, static_cast<unsigned long long>(ticket),
                static_cast<int>(numbers.size()), parts);
  } else
    ShowMessage(kNotQueuedLine, r == kSendNotStarted ? kNotConnected : error.c_str());
  UpdateData(false);
}

void CSubmitDlg::OnExit() {
  reject();
}

void CSubmitDlg::OnKillfocusContent() {
  m_length_typed = false;  // a new text: its length follows
  follow_content();
}

void CSubmitDlg::follow_content() {
  ReadQuietly();
  std::string bytes, error;
  const bool encodable = tolvane::EncodeContent(msg_content, msg_fmt, bytes, error);
  const int parts = encodable ? content_parts(nullptr) : 1;
  // A long text goes as parts, each with its own length.
  if (!m_length_typed) msg_length = parts == 1 ? static_cast<uint8_t>(bytes.size()) : 0;
  edit(Field::kMsgLength)->setEnabled(parts == 1);
  m_parts->setText(parts > 1 ? u(kPartsHint).arg(bytes.size()).arg(parts) : QString());
  UpdateData(false);
}

void CSubmitDlg::showEvent(QShowEvent* event) {
  QDialog::showEvent(event);
  QWidget* main = g_pStatusWnd ? g_pStatusWnd->window() : nullptr;
  if (main == this || main == nullptr) main = parentWidget() ? parentWidget()->window() : nullptr;
  // Wholly on the screen that holds the main window: beside it, so the
  // status area stays in sight, where that fits.
  QScreen* screen = main ? main->screen() : this->screen();
  const QRect area = screen->availableGeometry();
  const QRect main_frame = main ? main->frameGeometry() : QRect(area.center(), QSize(1, 1));
  const QSize frame = frameGeometry().size().expandedTo(size());
  move(tolvane::PlaceBeside(main_frame, frame, area, g_last_position));
}

void CSubmitDlg::hideEvent(QHideEvent* event) {
  g_last_position = frameGeometry().topLeft();
  QDialog::hideEvent(event);
}

bool CSubmitDlg::eventFilter(QObject* watched, QEvent* event) {
  if (watched == m_content && event->type() == QEvent::FocusOut) OnKillfocusContent();
  // Alt+S sends at every press: the button's own animated click would fold
  // presses that come faster than its 100 ms into one.
  if (watched == m_send && event->type() == QEvent::Shortcut) {
    // Alt+S leaves the focus in the content box, so no FocusOut has updated Msg_Length; without
    // this call a text just edited would be cut or padded to its old length.
    if (m_content->hasFocus()) OnKillfocusContent();
    OnSend();
    // Marks the shortcut as handled, so the button does not click as well and send a second time.
    return true;
  }
  return QDialog::eventFilter(watched, event);
}
