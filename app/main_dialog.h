// CGatewayClientDlg: Tolvane's main dialog. It keeps the gateway parameters
// (setting.ini), connects and disconnects g_CmppClient, runs active tests,
// opens the submit dialog, and shows every line of the program and the
// library's trace in its status area (through the event log).
//
// Everything here runs on the GUI thread, except what waits on the network:
// the library's part of a connect (CCmppClient::Start) runs on a thread of
// its own, submits go through g_Sender (its thread), active tests through
// the dialog's request worker; the dialog touches g_CmppClient only when no
// connect is under way. The library's callbacks (OnCmppMessage, ShowMessage,
// the sender's outcomes and reports) only queue lines.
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
#include <string>
#include <thread>

#include "app/field_binding.h"
#include "app/request_worker.h"
#include "app/settings.h"
#include "client/cmpp_client.h"
#include "client/cmpp_sender.h"

extern CCmppClient g_CmppClient;
// Every submit of the program goes through it (started while connected).
extern CCmppSender g_Sender;
extern CGatewaySettings g_Settings;
extern bool g_bConnected;
extern QPlainTextEdit* g_pStatusWnd;

// The page the banner opens.
extern const char* const kProjectPage;

namespace tolvane {
// How long a submit waits for its CMPP_SUBMIT_RESP (tests shorten it).
extern std::atomic<int> g_submit_wait_ms;
}  // namespace tolvane

// The connect sequence in three steps: the event log (GUI thread; false
// with `cause` set when a step failed), the library's start (any thread, one
// at a time; its result), and the failure's end (GUI thread: the box, the
// exit line, the disconnect sequence). StartGatewayService runs all three on
// the calling thread.
bool StartEventLog(std::string& cause);
int StartCmppClient(const CGatewaySettings& settings);
void FinishFailedStart(const std::string& cause, bool show_box = true);
bool StartGatewayService();
bool StopGatewayService();
void OnCmppMessage(cmpp_smgtosp record);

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
  void OnExit();
  void OnTimer();
  void OnSelchangeGatewayType();
  void OnBannerClick();
  void OnSysCommand(int id);
  void OnHelp();

  // True from the click on 连接 until the library's start has returned
  // (also when the connect was cancelled meanwhile).
  bool IsConnecting() const { return m_connecting; }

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
  void poll_connect();
  void on_connect_finished(int result);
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
  std::thread m_connect_thread;
  std::atomic<int> m_connect_result{-1};
  std::atomic<bool> m_connect_done{false};
  bool m_connecting = false;
  bool m_abandoned = false;  // the connect under way was cancelled
};
