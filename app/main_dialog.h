// CGatewayClientDlg: Tolvane's main dialog. It keeps the gateway parameters
// (setting.ini), connects and disconnects g_CmppClient (through its
// Connector, connection.h), runs active tests, queries and cancels, opens
// the submit dialog, and shows the program's outcome lines in its status
// area (through the event log), the packet trace with them on demand.
//
// Everything here runs on the GUI thread, except what waits on the network:
// the library's part of a connect runs on the connector's thread, submits
// go through g_Sender (its thread), active tests, queries and cancels
// through the dialog's request worker; the dialog touches g_CmppClient only
// when no connect is under way.
#pragma once

#include <QCheckBox>
#include <QComboBox>
#include <QDialog>
#include <QIcon>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTimer>
#include <array>
#include <atomic>
#include <deque>
#include <string>
#include <thread>

#include "app/connection.h"
#include "app/event_log.h"
#include "app/field_binding.h"
#include "app/request_worker.h"
#include "app/settings.h"
#include "client/cmpp_client.h"
#include "client/cmpp_sender.h"

extern QPlainTextEdit* g_pStatusWnd;

// The page the banner opens.
extern const char* const kProjectPage;

class CSubmitDlg;

class CAboutDlg : public QDialog {
 public:
  explicit CAboutDlg(QWidget* parent = nullptr);
};

class CGatewayClientDlg : public tolvane::ExchangeDialog {
 public:
  // `day_check_ms`: the period of the day check (tests shorten it).
  explicit CGatewayClientDlg(QWidget* parent = nullptr, int day_check_ms = 60000);
  ~CGatewayClientDlg() override;

  void OnConnect();
  void OnDisconnect();
  void OnSendMessage();
  void OnActiveTest();
  void OnQuery();
  void OnCancelMessage();
  // The send dialog, once 发送消息 opened it (null before).
  CSubmitDlg* SubmitDialog() const;
  void OnExit();
  void OnTimer();
  void OnSelchangeGatewayType();
  void OnBannerClick();
  void OnSysCommand(int id);
  void OnHelp();

  // True from the click on 连接 until the library's start has returned
  // (also when the connect was cancelled meanwhile).
  bool IsConnecting() const { return m_connector.connecting(); }

  void UpdateButtons();
  void UpdatePortFields();
  void LoadSettingsToDialog();
  void SaveDialogToSettings();

  // The application icon, drawn once.
  static QIcon AppIcon();

 protected:
  void closeEvent(QCloseEvent* event) override;
  void reject() override;  // Escape: the same steps as Exit
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void OnClose();
  void finish_closing();
  void finish_exit();
  void show_display_lines();
  void show_history();  // the kept lines again, as the trace box says
  void poll_connect();
  void cancel_connect();
  // The one rule of 退出 and the close button: asks while connected or
  // connecting; true when the dialog is to end now.
  bool quit_requested();
  void find_next();
  // False (with one message naming the field) when a field the login needs
  // is empty, "Not found" or out of form.
  bool check_required();
  static QString range(const char* label, int min, int max);

  // The settings' edit fields, by name.
  enum class Setting {
    kServIp,
    kServPort,
    kIcpId,
    kPwd,
    kSpId,
    kSocketTimeout,
    kMoPort,
    kMtPort,
    kCount
  };
  QLineEdit* edit(Setting setting) const { return m_edits[static_cast<size_t>(setting)]; }
  static QString port_message(Setting port);

  // The fields show g_Settings, the one copy of the parameters: the data
  // exchange reads into it and writes from it; the gateway type follows
  // the combo box.
  QComboBox* m_combo = nullptr;
  QPlainTextEdit* m_status = nullptr;

  QLabel* m_banner = nullptr;
  std::array<QLineEdit*, static_cast<size_t>(Setting::kCount)> m_edits{};
  QPushButton* m_connect = nullptr;
  QPushButton* m_disconnect = nullptr;
  QPushButton* m_send = nullptr;
  QPushButton* m_active_test = nullptr;
  QPushButton* m_query = nullptr;
  QPushButton* m_cancel_message = nullptr;
  QLineEdit* m_query_date = nullptr;
  QLineEdit* m_query_code = nullptr;
  QLineEdit* m_cancel_id = nullptr;
  QCheckBox* m_show_trace = nullptr;
  CSubmitDlg* m_submit = nullptr;  // owned as a child
  // The lines of the status area, trace included (the last 10000).
  std::deque<tolvane::DisplayLine> m_history;
  QPushButton* m_exit = nullptr;
  QPushButton* m_help = nullptr;
  QCheckBox* m_verify = nullptr;
  QCheckBox* m_mo_login = nullptr;
  QComboBox* m_version = nullptr;  // the CMPP version of the logins
  QLabel* m_find_result = nullptr;
  QLabel* m_link_state = nullptr;  // connected, reconnecting...
  bool m_shown_down = false;
  tolvane::RequestWorker m_requests;
  QTimer m_timer;
  QTimer m_display_timer;
  bool m_closing = false;
  QWidget* m_settings_group = nullptr;
  QLineEdit* m_find = nullptr;
  QPushButton* m_find_button = nullptr;
  QPushButton* m_clear = nullptr;
  tolvane::Connector m_connector;
};
