// CSubmitDlg: one CMPP_SUBMIT filled in field by field and queued on
// g_Sender, which sends it off the GUI thread; its outcome shows in the
// status area. Dest_terminal_id takes a list of numbers (DestUsr_tl follows
// it); a text longer than one message goes as parts. The text is encoded
// as Msg_Fmt says (0 ASCII, 8 UCS-2, 15 GBK; other formats carry GBK), and
// Msg_Length follows it unless typed over. The main window keeps one
// dialog, not modal, so the fields keep their last values between openings
// and the status area stays usable. A test instrument: beyond the numbers,
// the encoding, At_Time and the ranges of its fields nothing is checked
// against CMPP rules.
#pragma once

#include <QDialog>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPoint>
#include <QRect>
#include <array>
#include <cstdint>
#include <optional>
#include <string>

#include "app/field_binding.h"

namespace tolvane {
// Where a window of `size` (frame included) goes next to the main window's
// frame `main` on the screen area `screen`: `remembered` while it lies
// wholly on that area, else to the right of the main window, else to its
// left, else centred over it (always kept on the area).
QPoint PlaceBeside(const QRect& main, const QSize& size, const QRect& screen,
                   std::optional<QPoint> remembered);
// Msg_Content bytes of `utf8` in Msg_Fmt `fmt` for one message: false with
// `error` set when the format cannot carry the text.
bool EncodeContent(const std::string& utf8, uint8_t fmt, std::string& bytes, std::string& error);
}  // namespace tolvane

class CSubmitDlg : public tolvane::ExchangeDialog {
 public:
  explicit CSubmitDlg(QWidget* parent = nullptr);

  void OnSend();
  void OnExit();
  void OnKillfocusContent();

  // The fields, in exchange order.
  std::string at_time;
  std::string dest_terminal_id;
  uint8_t dest_terminal_type = 0;
  uint8_t dest_usr_tl = 0;
  std::string fee_code;
  uint8_t fee_terminal_type = 0;
  std::string fee_terminal_id;
  std::string fee_type;
  uint8_t fee_usertype = 0;
  std::string linkid_datetime;
  uint32_t linkid_seq = 0;
  std::string linkid_prefix;
  std::string msg_content;  // as typed (UTF-8); sent as Msg_Fmt says
  uint8_t msg_fmt = 0;
  uint8_t msg_length = 0;
  uint8_t msg_level = 0;
  std::string msg_src;
  uint8_t registered_delivery = 0;
  uint8_t pk_number = 0;
  uint8_t pk_total = 0;
  std::string service_id;
  std::string src_id;
  uint8_t tp_pid = 0;
  uint8_t tp_udhi = 0;
  std::string valid_time;
  std::string msg_id;

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;
  void showEvent(QShowEvent* event) override;
  void hideEvent(QHideEvent* event) override;

 private:
  // The fields by name, in exchange order (the table in submit_dialog.cpp).
  enum class Field {
    kAtTime,
    kDestTerminalId,
    kDestTerminalType,
    kDestUsrTl,
    kFeeCode,
    kFeeTerminalType,
    kFeeTerminalId,
    kFeeType,
    kFeeUserType,
    kLinkIdDatetime,
    kLinkIdSeq,
    kLinkIdPrefix,
    kMsgContent,
    kMsgFmt,
    kMsgLength,
    kMsgLevel,
    kMsgSrc,
    kRegisteredDelivery,
    kPkNumber,
    kPkTotal,
    kServiceId,
    kSrcId,
    kTpPid,
    kTpUdhi,
    kValidTime,
    kMsgId,
    kCount
  };
  // The line edit of a field (every field but Msg_Content has one).
  QLineEdit* edit(Field field) const { return m_edits[static_cast<size_t>(field)]; }

  // How many messages the content takes (1 when it fits one); 0 with
  // `error` set when it cannot be split.
  int content_parts(std::string* error) const;

  // Msg_Length from the content in the current Msg_Fmt (unless typed over).
  void follow_content();

  std::array<QLineEdit*, static_cast<size_t>(Field::kCount)> m_edits{};
  bool m_length_typed = false;  // Msg_Length typed by hand since the content changed
  QPlainTextEdit* m_content = nullptr;
  QLabel* m_parts = nullptr;
  QWidget* m_send = nullptr;
};
