// `kestrix listen`: logs in like the other SP commands and prints what the
// gateway sends on its own: each MO message (the parts of a long one
// joined) and each status report, one line each (or one JSON object a
// line), until SIGINT or SIGTERM, or until --count of them arrived.
#include <signal.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <ctime>
#include <deque>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>

#include "client/long_message.h"
#include "protocol/msg_id.h"
#include "simulator/gateway_sim.h"
#include "simulator/text.h"
#include "tools/commands.h"

namespace kestrix::tool {

namespace {

constexpr const char* kListening = "listening as %s on %s:%d (%s); Ctrl-C ends it\n";
constexpr const char* kMoLine = "mo from %s to %s (service %s, fmt %u, %u part%s): %s\n";
constexpr const char* kReportLine = "report %s for %s, msg_id %s (submitted %s, done %s)\n";
constexpr const char* kIncompleteLine =
    "mo from %s to %s incomplete: %zu of %u parts within the time limit\n";
constexpr const char* kLogoutFailed = "kestrix: the logout failed (result %d, %s)\n";
constexpr const char* kModeNames[] = {"single", "double", "double-port"};

// What the client's threads hand to the printing thread.
struct Heard {
  bool complete = true;
  JoinedMessage message;
  IncompleteMessage incomplete;
};

class Inbox : public CCmppClientObserver {
 public:
  Inbox()
      : m_joiner(
            [this](const JoinedMessage& m) {
              push({true, m, {}});
            },
            [this](const IncompleteMessage& m) {
              push({false, {}, m});
            }) {}
  void on_record(const cmpp_smgtosp& record) override {
    if (record.Command_Id == CMPP_DELIVER) m_joiner.feed(record);
  }
  void on_request_link_lost() override {}  // the client logs in again by itself

  bool next(Heard& out, std::chrono::milliseconds wait) {
    std::unique_lock<std::mutex> guard(m_lock);
    if (!m_arrived.wait_for(guard, wait, [&] { return !m_heard.empty(); })) return false;
    out = std::move(m_heard.front());
    m_heard.pop_front();
    return true;
  }

 private:
  void push(Heard heard) {
    std::lock_guard<std::mutex> guard(m_lock);
    m_heard.push_back(std::move(heard));
    m_arrived.notify_all();
  }

  std::mutex m_lock;
  std::condition_variable m_arrived;
  std::deque<Heard> m_heard;
  Reassembler m_joiner;  // last: its timer thread stops before the queue goes
};

void print(const Heard& h, bool as_json, FILE* out) {
  using nlohmann::json;
  if (!h.complete) {
    const IncompleteMessage& m = h.incomplete;
    if (as_json) {
      json j = {{"type", "mo_incomplete"},
                {"from", m.source},
                {"to", m.destination},
                {"parts", m.total},
                {"received", m.received}};
      std::fprintf(out, "%s\n", j.dump(-1, ' ', false, json::error_handler_t::replace).c_str());
    } else {
      std::fprintf(out, kIncompleteLine, m.source.c_str(), m.destination.c_str(), m.received.size(),
                   static_cast<unsigned>(m.total));
    }
    return;
  }
  const cmpp_deliver& d = h.message.record.body.deliver;
  if (d.Registered_Delivery == 1) {
    const cmpp_report& r = d.Report;
    const std::string stat = GetSubStr(r.Stat, 7), dest = GetSubStr(r.Dest_terminal_Id, 32),
                      submitted = GetSubStr(r.Submit_time, 10), done = GetSubStr(r.Done_time, 10);
    if (as_json) {
      json j = {{"type", "report"},       {"stat", stat},
                {"dest", dest},           {"msg_id", MsgId::from_wire(r.Msg_Id).text()},
                {"submitted", submitted}, {"done", done}};
      std::fprintf(out, "%s\n", j.dump(-1, ' ', false, json::error_handler_t::replace).c_str());
    } else {
      std::fprintf(out, kReportLine, stat.c_str(), dest.c_str(),
                   MsgId::from_wire(r.Msg_Id).text().c_str(), submitted.c_str(), done.c_str());
    }
    return;
  }
  const std::string from = GetSubStr(d.Src_terminal_Id, 32), to = GetSubStr(d.Dest_Id, 21),
                    service = GetSubStr(d.Service_Id, 10);
  const std::string text = decode_content(h.message.content, d.Msg_Fmt);
  if (as_json) {
    json j = {{"type", "mo"},          {"from", from},     {"to", to},
              {"service_id", service}, {"fmt", d.Msg_Fmt}, {"parts", h.message.parts},
              {"text", text}};
    std::fprintf(out, "%s\n", j.dump(-1, ' ', false, json::error_handler_t::replace).c_str());
  } else {
    // What the gateway sent cannot start a line of its own or drive the terminal.
    std::fprintf(out, kMoLine, escape_control(from).c_str(), escape_control(to).c_str(),
                 escape_control(service).c_str(), static_cast<unsigned>(d.Msg_Fmt),
                 static_cast<unsigned>(h.message.parts), h.message.parts == 1 ? "" : "s",
                 escape_control(text).c_str());
  }
}

}  // namespace

int run_listen(const SpOptions& options, const ListenOptions& listen, FILE* out) {
  // SIGINT and SIGTERM stay pending until this thread looks for them; the
  // client's threads, started below, inherit the mask.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  Inbox inbox;
  SpSession session(options, out);
  session.keep_messages(false);
  session.chain_observer(&inbox);
  int code = 0;
  if (!log_in(session, code)) return code;
  if (listen.json) {
    // JSON lines only: the start is an object of its own.
    const nlohmann::json j = {
        {"type", "listening"},
        {"sp_id", options.sp_id},
        {"gateway", options.gateway_ip + ":" + std::to_string(options.gateway_port)},
        {"mode", kModeNames[options.mode]}};
    std::fprintf(out, "%s\n",
                 j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace).c_str());
  } else {
    std::fprintf(out, kListening, options.sp_id.c_str(), options.gateway_ip.c_str(),
                 options.gateway_port, kModeNames[options.mode]);
  }
  std::fflush(out);

  long heard = 0;
  const timespec no_wait{0, 0};
  while (listen.count <= 0 || heard < listen.count) {
    Heard h;
    if (inbox.next(h, std::chrono::milliseconds(200))) {
      print(h, listen.json, out);
      std::fflush(out);
      ++heard;
      continue;
    }
    if (sigtimedwait(&stop_signals, nullptr, &no_wait) > 0) break;
  }
  const int r = session.stop();
  if (r != 0) {
    std::fprintf(stderr, kLogoutFailed, r, cmpp_result_text(r).c_str());
    return 1;
  }
  return 0;
}

}  // namespace kestrix::tool
