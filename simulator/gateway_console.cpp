#include "simulator/gateway_console.h"

#include <strings.h>
#include <sys/random.h>

#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>

#include <cmath>
#include <ctime>
#include <fstream>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <thread>

#include "base/internal/strings.h"

namespace kestrix::simulator {

// The page's files, compiled in from simulator/console/.
namespace console_files {
// These are handed to set_content as C strings, so each array must end in a zero byte and hold
// none before it.
extern const char page_html[];
extern const char console_js[];
extern const char console_css[];
}  // namespace console_files

namespace {

using nlohmann::json;

constexpr size_t kMaxBody = 64 * 1024;
constexpr size_t kMinToken = 16;
constexpr size_t kMaxToken = 256;
constexpr size_t kMaxServiceCode = 21;
constexpr size_t kMaxFrom = 21;
constexpr size_t kMinFrom = 5;
constexpr const char* kFromNotANumber = "from: expected a terminal number of 5 to 21 digits";
constexpr size_t kMaxMoText = 16 * 1024;
constexpr size_t kMaxFractionItems = 32;
constexpr size_t kMaxFractionText = 64;
constexpr uint64_t kMaxRate = 1000000;
// 24 hours, that is 86400000 ms.
constexpr uint64_t kMaxReportDelayMs = 24ull * 3600 * 1000;
constexpr uint64_t kMaxDropAfter = 1000000000000ull;
constexpr int kServerThreads = 8;
constexpr const char* kJson = "application/json";

constexpr const char* kSecurityPolicy =
    "default-src 'none'; script-src 'self'; style-src 'self'; connect-src 'self'; img-src 'self'; "
    "form-action 'none'; frame-ancestors 'none'; base-uri 'none'";
constexpr const char* kForeignHost = "this console answers only to its own address";
constexpr const char* kForeignOrigin = "requests from other origins are refused";
constexpr const char* kTokenNeeded = "a valid token is required (Authorization: Bearer TOKEN)";
constexpr const char* kJsonNeeded =
    "the body must be a JSON object (Content-Type: application/json)";
constexpr const char* kUnknownField = "unknown field: ";
constexpr const char* kWholeNumber = ": expected a whole number from 0 to ";
constexpr const char* kTextList = ": expected a list of at most 32 texts";
constexpr const char* kFractionValue = "no_answer: expected a fraction from 0 to 1";
constexpr const char* kFieldText = ": expected a text of 1 to ";
constexpr const char* kFieldTextTail = " printable characters without blanks";
constexpr const char* kMoTextField = "text: expected a text of 1 to 16384 bytes";
constexpr const char* kNoReceiver = "no receiving link of that service code is logged in";
constexpr const char* kDeliverFailed = "the deliver failed with result ";
constexpr const char* kTokenFileUnreadable = "--http-token-file: cannot read ";
constexpr const char* kTokenFileBad =
    "--http-token-file: the first line must be 16 to 256 printable characters without blanks";
constexpr const char* kNoToken = "no token could be made (the kernel's random source failed)";
constexpr const char* kNoSuchPath = "no such path";
constexpr const char* kMethodNotAllowed = "method not allowed (see Allow)";
// A request's header, its body, and a kept-alive connection's wait.
constexpr int kTimeoutMs = 5000;
constexpr std::pair<const char*, const char*> kDefaultHeaders[] = {
    {"Cache-Control", "no-store"},
    {"X-Content-Type-Options", "nosniff"},
    {"X-Frame-Options", "DENY"},
    {"Referrer-Policy", "no-referrer"},
    {"Content-Security-Policy", kSecurityPolicy}};

bool printable_word(const std::string& text, size_t max) {
  if (text.empty() || text.size() > max) return false;
  for (unsigned char c : text)
    if (c < 0x21 || c > 0x7E) return false;
  return true;
}

using kestrix::detail::utc_text;

long long epoch_ms(std::chrono::system_clock::time_point at) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(at.time_since_epoch()).count();
}

// Six decimals with the trailing zeros cut: 0.1 becomes "0.100000" and then "0.1", and 1 becomes
// "1.000000", "1." and then "1". The point stops the cutting, so zeros before it survive. A
// fraction smaller than half a millionth is shown as "0".
std::string fraction_text(double fraction) {
  char text[32];
  std::snprintf(text, sizeof text, "%.6f", fraction);
  std::string s = text;
  while (s.size() > 1 && s.back() == '0') s.pop_back();
  if (s.back() == '.') s.pop_back();
  return s;
}

json behaviour_json(const BehaviourOptions& o, bool report) {
  json fail = json::array(), stats = json::array();
  for (const ResultFraction& f : o.failures)
    fail.push_back(std::to_string(f.result) + ":" + fraction_text(f.fraction));
  for (const StatFraction& s : o.report_stats)
    stats.push_back(s.stat + ":" + fraction_text(s.fraction));
  return {{"rate", o.rate},
          {"fail", fail},
          {"no_answer", fraction_text(o.no_answer)},
          {"report_delay", o.report_delay.count()},
          {"report_stat", stats},
          {"drop_after", o.drop_after},
          {"seed", o.seed},
          {"report", report}};
}

// How a link logged in, from its port and CONNECT Version.
std::string mode_of(const CCmppServer::LinkView& link, bool mo_port,
                    const std::set<std::string>& sps_on_mo_port) {
  if (mo_port) return "double-port MO";
  if (link.version == 0) return "double, submits";
  if (link.version == 1) return "double, receives";
  return sps_on_mo_port.count(link.sp_id) ? "double-port MT" : "single";
}

json state_json(const GatewaySim& sim, uint16_t mt_port, uint16_t mo_port) {
  const auto mt_links = sim.links();
  const auto mo_links = sim.mo_links();
  std::set<std::string> sps_on_mo_port;
  for (const auto& l : mo_links) sps_on_mo_port.insert(l.sp_id);
  json links = json::array();
  std::set<std::string> logged_in;
  const auto add = [&](const CCmppServer::LinkView& l, bool on_mo_port) {
    logged_in.insert(l.service_code);
    links.push_back({{"sp", l.sp_id},
                     {"service_code", l.service_code},
                     {"port", on_mo_port ? mo_port : mt_port},
                     {"mode", mode_of(l, on_mo_port, sps_on_mo_port)},
                     {"peer", l.peer_address},
                     {"since", utc_text(l.since)},
                     {"since_ms", epoch_ms(l.since)},
                     {"packets_in", l.packets_in},
                     {"packets_out", l.packets_out}});
  };
  for (const auto& l : mt_links) add(l, false);
  for (const auto& l : mo_links) add(l, true);

  const GatewaySim::Counters& c = sim.counters;
  const GatewayBehaviour::Counters b = sim.behaviour().counters();
  json failed = json::object(), reports = json::object();
  for (const auto& [result, count] : b.failed) failed[std::to_string(result)] = count;
  for (const auto& [stat, count] : b.reports) reports[stat] = count;
  json counters = {{"logins", c.logins.load()},
                   {"refusals", c.refusals.load()},
                   {"logouts", c.logouts.load()},
                   {"submits", c.submits.load()},
                   {"delivers", c.delivers.load()},
                   {"failures", c.failures.load()},
                   {"rate_limited", b.rate_limited},
                   {"failed", failed},
                   {"unanswered", b.unanswered},
                   {"dropped_links", b.dropped_links},
                   {"reports", reports},
                   {"pending", sim.stats().pending()}};

  json sps = json::array();
  std::set<std::string> listed;
  for (const Account& a : sim.options().accounts) {
    sps.push_back({{"sp", a.sp_id},
                   {"service_code", a.service_code},
                   {"logged_in", logged_in.count(a.service_code) > 0}});
    listed.insert(a.service_code);
  }
  for (const std::string& code : logged_in)
    if (!listed.count(code))
      sps.push_back({{"sp", code}, {"service_code", code}, {"logged_in", true}});

  json events = json::array();
  for (const GatewaySim::EventLine& e : sim.recent_events())
    events.push_back({{"n", e.number}, {"at", utc_text(e.at)}, {"text", e.text}});

  const auto behaviour = sim.behaviour().options();
  const GatewayOptions& o = sim.options();
  const bool report =
      o.report || behaviour->report_delay.count() > 0 || !behaviour->report_stats.empty();
  return {
      {"gateway",
       {{"port", mt_port}, {"mo_port", mo_port}, {"accept_any", o.accept_any}, {"quiet", o.quiet}}},
      {"links", links},
      {"counters", counters},
      {"behaviour", behaviour_json(*behaviour, report)},
      {"sps", sps},
      {"events", events}};
}

bool whole_number(const json& value, const char* field, uint64_t max, uint64_t& out,
                  std::string& error) {
  if (!value.is_number_integer() || value.get<int64_t>() < 0 ||
      static_cast<uint64_t>(value.get<int64_t>()) > max) {
    error = field + std::string(kWholeNumber) + std::to_string(max);
    return false;
  }
  out = static_cast<uint64_t>(value.get<int64_t>());
  return true;
}

template <typename Item, typename Parse>
bool fraction_list(const json& value, const char* field, Parse parse, std::vector<Item>& out,
                   std::string& error) {
  if (!value.is_array() || value.size() > kMaxFractionItems) {
    error = field + std::string(kTextList);
    return false;
  }
  out.clear();
  for (const json& item : value) {
    if (!item.is_string() || item.get_ref<const std::string&>().size() > kMaxFractionText) {
      error = field + std::string(kTextList);
      return false;
    }
    Item parsed;
    if (!parse(item.get<std::string>(), parsed, error)) {
      error = field + std::string(": ") + error;
      return false;
    }
    out.push_back(parsed);
  }
  return true;
}

// The settings of a POST /api/behaviour: the fields given replace those of
// `current`, the rest stay.
bool behaviour_from(const json& body, BehaviourOptions current, BehaviourOptions& out,
                    std::string& error) {
  static const std::set<std::string> kFields = {"rate",         "fail",        "no_answer",
                                                "report_delay", "report_stat", "drop_after"};
  for (const auto& [key, value] : body.items()) {
    if (!kFields.count(key)) {
      error = kUnknownField + key.substr(0, 64);
      return false;
    }
  }
  uint64_t number = 0;
  if (body.contains("rate")) {
    if (!whole_number(body["rate"], "rate", kMaxRate, number, error)) return false;
    current.rate = static_cast<unsigned int>(number);
  }
  if (body.contains("report_delay")) {
    if (!whole_number(body["report_delay"], "report_delay", kMaxReportDelayMs, number, error))
      return false;
    current.report_delay = std::chrono::milliseconds(number);
  }
  if (body.contains("drop_after")) {
    if (!whole_number(body["drop_after"], "drop_after", kMaxDropAfter, current.drop_after, error))
      return false;
  }
  if (body.contains("fail") &&
      !fraction_list(body["fail"], "fail", parse_result_fraction, current.failures, error))
    return false;
  if (body.contains("report_stat") &&
      !fraction_list(body["report_stat"], "report_stat", parse_stat_fraction, current.report_stats,
                     error))
    return false;
  if (body.contains("no_answer")) {
    const json& v = body["no_answer"];
    double fraction = -1;
    std::string ignored;
    if (v.is_number() && std::isfinite(v.get<double>()))
      fraction = v.get<double>();
    else if (v.is_string() && v.get_ref<const std::string&>().size() <= kMaxFractionText)
      parse_fraction(v.get<std::string>(), fraction, ignored);
    if (!(fraction >= 0 && fraction <= 1)) {
      error = kFractionValue;
      return false;
    }
    current.no_answer = fraction;
  }
  if (!check_behaviour(current, error)) return false;
  out = std::move(current);
  return true;
}

bool text_field(const json& body, const char* field, size_t max, std::string& out,
                std::string& error) {
  const auto it = body.find(field);
  if (it == body.end() || !it->is_string() || !printable_word(it->get<std::string>(), max)) {
    error = field + std::string(kFieldText) + std::to_string(max) + kFieldTextTail;
    return false;
  }
  out = it->get<std::string>();
  return true;
}

void reply(http::Response& res, int status, const json& body) {
  res.status = status;
  res.set_content(body.dump(-1, ' ', false, json::error_handler_t::replace), kJson);
}

void refuse(http::Response& res, int status, const std::string& why) {
  reply(res, status, {{"error", why}});
}

}  // namespace

// Returns 32 hexadecimal digits made from 16 random bytes, or an empty string when the kernel
// gives none, which start treats as a failure.
std::string make_console_token() {
  unsigned char bytes[16];
  size_t got = 0;
  while (got < sizeof bytes) {
    // getrandom may deliver fewer bytes than asked for or be interrupted by a signal, so the loop
    // goes on from `got` until the buffer is full.
    const ssize_t n = getrandom(bytes + got, sizeof bytes - got, 0);
    if (n <= 0) {
      if (n < 0 && errno == EINTR) continue;
      return {};
    }
    got += static_cast<size_t>(n);
  }
  static const char kHex[] = "0123456789abcdef";
  std::string token;
  for (unsigned char b : bytes) {
    // High half first: the byte 0x3f becomes "3f".
    token += kHex[b >> 4];
    token += kHex[b & 15];
  }
  return token;
}

// Reads only the first line, and `token` is changed only when that line is acceptable.
bool read_console_token(const std::string& path, std::string& token, std::string& error) {
  std::ifstream file(path);
  std::string line;
  if (!file || !std::getline(file, line)) {
    error = kTokenFileUnreadable + path;
    return false;
  }
  // getline removes the line feed but leaves the carriage return of a file with CRLF line ends,
  // which would otherwise fail the test for printable characters.
  if (!line.empty() && line.back() == '\r') line.pop_back();
  if (line.size() < kMinToken || !printable_word(line, kMaxToken)) {
    error = kTokenFileBad;
    return false;
  }
  token = line;
  return true;
}

// Looks at every byte of `given` instead of stopping at the first difference, so the time taken
// does not tell how much of a guess was right. Differing lengths set the result in advance, and
// the modulo keeps the index inside `token` when `given` is longer. An empty token matches
// nothing, and refusing it first also avoids a modulo by zero.
bool same_token(const std::string& given, const std::string& token) {
  if (token.empty()) return false;
  // volatile keeps the compiler from cutting the loop short once the outcome is known.
  volatile unsigned char difference = given.size() == token.size() ? 0 : 1;
  for (size_t i = 0; i < given.size(); ++i)
    difference = difference | static_cast<unsigned char>(given[i] ^ token[i % token.size()]);
  return difference == 0;
}

namespace {
// Whether the request carries the console's token as a bearer token.
// The scheme is read in any case.
bool has_token(const http::Request& req, const std::string& token) {
  const std::string authorization = req.get_header_value("Authorization");
  const std::string bearer = "Bearer ";
  return authorization.size() >= bearer.size() &&
         strncasecmp(authorization.c_str(), bearer.c_str(), bearer.size()) == 0 &&
         same_token(authorization.substr(bearer.size()), token);
}
}  // namespace

struct GatewayConsole::Impl {
  // The requests run here, off the server's I/O threads: an MO message
  // waits for its gateway's answer.
  boost::asio::thread_pool workers{kServerThreads};
  http::Router router;
  std::unique_ptr<http::HttpServer> server;
  std::mutex lock;
  std::string host;  // "IP:PORT" as a request's Host must name it; under lock, set once bound
};

GatewayConsole::GatewayConsole(GatewaySim& sim, ConsoleOptions options)
    : m_sim(sim), m_options(std::move(options)) {}

GatewayConsole::~GatewayConsole() {
  stop();
}

std::string GatewayConsole::url() const {
  return (m_options.tls_cert_file.empty() ? "http://" : "https://") + m_options.ip + ":" +
         std::to_string(m_port) + "/";
}

bool GatewayConsole::start(std::string& error) {
  if (m_impl) return true;
  if (m_options.token.empty()) m_options.token = make_console_token();
  if (m_options.token.empty()) {
    error = kNoToken;
    return false;
  }
  auto impl = std::make_unique<Impl>();
  Impl* self = impl.get();

  // Before any handler: the request must come to this address from this
  // console's own page (or from no page at all), and a POST needs the token.
  const std::string scheme = m_options.tls_cert_file.empty() ? "http" : "https";
  const auto admitted = [this, self, scheme](const http::Request& req, http::Response& res) {
    std::string own;
    {
      std::lock_guard<std::mutex> hold(self->lock);
      own = self->host;
    }
    const std::string host = req.get_header_value("Host");
    const bool loopback_name =
        m_options.ip == "127.0.0.1" && host == "localhost:" + std::to_string(m_port);
    if (own.empty() || (host != own && !loopback_name)) {
      refuse(res, 403, kForeignHost);
      return false;
    }
    const std::string origin = req.get_header_value("Origin");
    const std::string site = req.get_header_value("Sec-Fetch-Site");
    if ((req.has_header("Origin") && origin != scheme + "://" + host) ||
        (req.has_header("Sec-Fetch-Site") && site != "same-origin" && site != "none")) {
      refuse(res, 403, kForeignOrigin);
      return false;
    }
    if (req.method == "POST" && !has_token(req, m_options.token)) {
      refuse(res, 401, kTokenNeeded);
      return false;
    }
    return true;
  };
  // Every route runs on the workers, checked first, with the same headers.
  using Route = std::function<void(const http::Request&, http::Response&)>;
  const auto route = [self, admitted](const char* method, const char* path, Route handler) {
    self->router.add(method, path,
                     [self, admitted, handler](http::Request& req, http::Reply reply) {
                       boost::asio::post(self->workers, [admitted, handler, req = std::move(req),
                                                         reply = std::move(reply)]() mutable {
                         http::Response res;
                         if (admitted(req, res)) handler(req, res);
                         for (const auto& [name, value] : kDefaultHeaders)
                           res.set_header(name, value);
                         reply(std::move(res));
                       });
                     });
  };
  const auto plain = [](const http::Request&) {
    http::Response res;
    refuse(res, 404, kNoSuchPath);
    for (const auto& [name, value] : kDefaultHeaders) res.set_header(name, value);
    return res;
  };
  self->router.not_found = plain;
  self->router.not_allowed = [](const http::Request&) {
    http::Response res;
    refuse(res, 405, kMethodNotAllowed);
    for (const auto& [name, value] : kDefaultHeaders) res.set_header(name, value);
    return res;
  };

  route("GET", "/", [](const http::Request&, http::Response& res) {
    res.set_content(console_files::page_html, "text/html; charset=utf-8");
  });
  route("GET", "/console.js", [](const http::Request&, http::Response& res) {
    res.set_content(console_files::console_js, "text/javascript; charset=utf-8");
  });
  route("GET", "/console.css", [](const http::Request&, http::Response& res) {
    res.set_content(console_files::console_css, "text/css; charset=utf-8");
  });
  route("GET", "/api/state", [this](const http::Request& req, http::Response& res) {
    // The state holds message texts and numbers: read with the token only.
    if (!has_token(req, m_options.token)) {
      refuse(res, 401, kTokenNeeded);
      return;
    }
    reply(res, 200, state_json(m_sim, m_sim.port(), m_sim.mo_port()));
  });

  // The JSON object of a POST, or a 400 already written.
  const auto body_of = [](const http::Request& req, http::Response& res, json& body) {
    if (req.get_header_value("Content-Type").rfind(kJson, 0) != 0) {
      refuse(res, 400, kJsonNeeded);
      return false;
    }
    body = json::parse(req.body, nullptr, false);
    if (!body.is_object()) {
      refuse(res, 400, kJsonNeeded);
      return false;
    }
    return true;
  };

  route("POST", "/api/behaviour", [this, body_of](const http::Request& req, http::Response& res) {
    json body;
    if (!body_of(req, res, body)) return;
    BehaviourOptions next;
    std::string error;
    if (!behaviour_from(body, *m_sim.behaviour().options(), next, error) ||
        !m_sim.set_behaviour(next, error)) {
      refuse(res, 400, error);
      return;
    }
    reply(res, 200, state_json(m_sim, m_sim.port(), m_sim.mo_port())["behaviour"]);
  });

  route("POST", "/api/mo", [this, body_of](const http::Request& req, http::Response& res) {
    json body;
    if (!body_of(req, res, body)) return;
    std::string service, from, error;
    if (!text_field(body, "service_code", kMaxServiceCode, service, error) ||
        !text_field(body, "from", kMaxFrom, from, error)) {
      refuse(res, 400, error);
      return;
    }
    if (from.size() < kMinFrom || from.find_first_not_of("0123456789") != std::string::npos) {
      refuse(res, 400, kFromNotANumber);
      return;
    }
    const auto text = body.find("text");
    if (text == body.end() || !text->is_string() || text->get_ref<const std::string&>().empty() ||
        text->get_ref<const std::string&>().size() > kMaxMoText) {
      refuse(res, 400, kMoTextField);
      return;
    }
    const int r = m_sim.deliver_mo_text(service, from, text->get<std::string>(), error);
    if (r < 0)
      refuse(res, 400, error);
    else if (r == 1)
      refuse(res, 409, kNoReceiver);
    else if (r != 0)
      refuse(res, 502, kDeliverFailed + std::to_string(r));
    else
      reply(res, 200, {{"sent", true}});
  });

  http::HttpSettings settings;
  settings.threads = 2;
  settings.max_body_bytes = kMaxBody;
  settings.header_timeout_ms = kTimeoutMs;
  settings.body_timeout_ms = kTimeoutMs;
  settings.idle_timeout_ms = kTimeoutMs;
  settings.tls_cert_file = m_options.tls_cert_file;
  settings.tls_key_file = m_options.tls_key_file;
  impl->server =
      std::make_unique<http::HttpServer>(settings, [self](http::Request& req, http::Reply reply) {
        self->router.dispatch(req, std::move(reply));
      });
  if (!impl->server->start(m_options.ip, m_options.port, error)) return false;
  m_port = static_cast<uint16_t>(impl->server->port());
  {
    std::lock_guard<std::mutex> hold(impl->lock);
    impl->host = m_options.ip + ":" + std::to_string(m_port);
  }
  m_impl = std::move(impl);
  return true;
}

void GatewayConsole::stop() {
  if (!m_impl) return;
  m_impl->server->stop();
  m_impl->workers.join();
  m_impl.reset();
}

}  // namespace kestrix::simulator
