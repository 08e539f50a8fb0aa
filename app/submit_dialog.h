// CSubmitDlg: one CMPP_SUBMIT filled in field by field and queued on
// g_Sender, which sends it off the GUI thread; its outcome shows in the
// status area. Dest_terminal_id takes a list of numbers (DestUsr_tl follows
// it); a text longer than one message goes as parts. Each opening starts
// from the defaults; a test instrument, so beyond the numbers and the
// ranges of its fields nothing is checked against CMPP rules.
#pragma once

#include <QDialog>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <array>
#include <cstdint>
#include <string>

#include "app/field_binding.h"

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
  std::string msg_content;  // as typed (UTF-8); sent in GBK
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

  std::array<QLineEdit*, static_cast<size_t>(Field::kCount)> m_edits{};
  QPlainTextEdit* m_content = nullptr;
  QLabel* m_parts = nullptr;
  QWidget* m_send = nullptr;
};
