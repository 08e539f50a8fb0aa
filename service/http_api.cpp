#include "service/http_api.h"

#include <openssl/crypto.h>
#include <strings.h>

#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <chrono>
#include <nlohmann/json.hpp>
#include <algorithm>
#include <charconv>
#include <set>
#include <string_view>

#include "base/internal/strings.h"
#include "client/long_message.h"
#include "protocol/limits.h"
#include "protocol/msg_id.h"
#include "service/console/service_page.h"
#include "service/openapi.h"

namespace kestrix::service {

using nlohmann::json;

namespace {

constexpr const char* kProblemType = "application/problem+json";
constexpr const char* kJsonType = "application/json";
constexpr size_t kMaxBatch = 10000;
constexpr size_t kMaxClientRef = 64;
constexpr int kMaxPage = 1000;
// A POST body up to this size is read and checked on the I/O thread that
// received it; a larger one (a big batch) on a worker, so that parsing it
// holds no I/O thread for long.
constexpr size_t kReadOnIoBytes = 64 * 1024;

constexpr const char* kTitleBadInput = "Bad input";
constexpr const char* kTitleUnauthorized = "Unauthorized";
constexpr const char* kTitleForbidden = "Forbidden";
constexpr const char* kTitleNotFound = "Not found";
constexpr const char* kTitleMethodNotAllowed = "Method not allowed";
constexpr const char* kTitleConflict = "Conflict";
constexpr const char* kTitleUnavailable = "Service unavailable";
constexpr const char* kTitleStoreError = "Store error";

struct Problem {
  int status;
  const char* title;
  std::string detail;
  std::string field;
  int retry_after = 0;  // seconds; 0: no Retry-After
};

constexpr const char* kStoreFull = "the store is full";
constexpr const char* kStoreUnavailable = "the store is unavailable";
constexpr const char* kStoreWritesAgain = "the store takes writes again";
// What a client is told to wait before it tries again while the store is in trouble.
constexpr int kRetryAfterSeconds = 5;

// Ends the request with a 400 that names the offending field. It does not return, so callers can
// use the value they just checked without an else branch.
[[noreturn]] void bad(std::string field, std::string detail) {
  throw Problem{400, kTitleBadInput, std::move(detail), std::move(field)};
}

void write_problem(http::Response& res, const Problem& p) {
  json body = {
      {"type", "about:blank"}, {"title", p.title}, {"status", p.status}, {"detail", p.detail}};
  if (!p.field.empty()) body["field"] = p.field;
  if (p.retry_after > 0) res.set_header("Retry-After", std::to_string(p.retry_after));
  res.status = p.status;
  res.set_content(body.dump(), kProblemType);
}

http::Response problem_response(const Problem& p) {
  http::Response res;
  write_problem(res, p);
  return res;
}

void write_json(http::Response& res, int status, const json& body) {
  res.status = status;
  res.set_content(body.dump(-1, ' ', false, json::error_handler_t::replace), kJsonType);
}

void check_store(const StoreStatus& status) {
  if (status.ok) return;
  // Nothing of the request is stored: the client may send it again later.
  if (status.full) throw Problem{503, kTitleUnavailable, kStoreFull, "", kRetryAfterSeconds};
  if (status.unavailable)
    throw Problem{503, kTitleUnavailable, kStoreUnavailable, "", kRetryAfterSeconds};
  throw Problem{500, kTitleStoreError, "the store could not complete the request", ""};
}

const char* fmt_name(uint8_t fmt) {
  switch (fmt) {
    case kMsgFmtUcs2:
      return "ucs2";
    case kMsgFmtGbk:
      return "gbk";
    default:
      return "ascii";
  }
}

// Both length bounds are inclusive. Only ASCII 0 to 9 pass, so a sign, a space or a decimal point
// fails, which lets callers hand the text to stoll without handling a parse error.
bool all_digits(const std::string& text, size_t low, size_t high) {
  if (text.size() < low || text.size() > high) return false;
  for (char c : text)
    if (c < '0' || c > '9') return false;
  return true;
}

std::string hex16(uint64_t value) {
  return MsgId::from_value(value).text();
}

json message_json(const StoredMessage& m) {
  json parts = json::array();
  for (const StoredPart& p : m.parts) {
    json part = {{"pk_number", p.pk_number}, {"state", state_name(p.state)}, {"tries", p.tries}};
    if (p.msg_id) part["msg_id"] = hex16(p.msg_id);
    if (p.state == PartState::accepted || p.state == PartState::refused) part["result"] = p.result;
    if (p.submitted_ms) part["submitted_ms"] = p.submitted_ms;
    if (p.answered_ms) part["answered_ms"] = p.answered_ms;
    if (!p.reason.empty()) part["reason"] = p.reason;
    parts.push_back(std::move(part));
  }
  json reports = json::array();
  for (const StoredReport& r : m.reports)
    reports.push_back({{"pk_number", r.pk_number},
                       {"dest_index", r.dest_index},
                       {"to", r.destination},
                       {"msg_id", hex16(r.msg_id)},
                       {"stat", r.stat},
                       {"submit_time", r.submit_time},
                       {"done_time", r.done_time},
                       {"received_ms", r.received_ms}});
  json out = {{"id", m.id},
              {"account", m.account},
              {"to", m.destinations},
              {"text", m.text},
              {"fmt", fmt_name(m.msg_fmt)},
              {"report", m.report},
              {"src_id", m.src_id},
              {"service_id", m.service_id},
              {"state", state_name(m.state)},
              {"created_ms", m.created_ms},
              {"updated_ms", m.updated_ms},
              {"parts", parts},
              {"reports", reports}};
  if (m.batch) out["batch"] = m.batch;
  if (!m.client_ref.empty()) out["client_ref"] = m.client_ref;
  if (!m.reason.empty()) out["reason"] = m.reason;
  if (m.cancelled_ms) out["cancelled_ms"] = m.cancelled_ms;
  if (!m.cancel_refused.empty()) out["cancel_refused"] = m.cancel_refused;
  return out;
}

// True when `text` is well-formed UTF-8 (no overlong forms, surrogates or
// code points past U+10FFFF).
bool valid_utf8(std::string_view text) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  for (size_t i = 0; i < text.size();) {
    if (p[i] < 0x80) {
      ++i;
    } else if (const size_t n = detail::utf8_length(p + i, text.size() - i)) {
      i += n;
    } else {
      return false;
    }
  }
  return true;
}

// Appends `text` as a JSON string, byte for byte as write_json writes it.
void append_string(std::string& out, std::string_view text) {
  if (!valid_utf8(text)) {
    // Rare (text from a gateway): the bytes not UTF-8 are replaced as
    // write_json replaces them.
    out += json(std::string(text)).dump(-1, ' ', false, json::error_handler_t::replace);
    return;
  }
  out += '"';
  size_t plain = 0;  // start of the bytes not yet copied
  for (size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(text, plain, i - plain);
    plain = i + 1;
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default: {
        static constexpr char kHex[] = "0123456789abcdef";
        out += "\\u00";
        out += kHex[c >> 4];
        out += kHex[c & 15];
      }
    }
  }
  out.append(text, plain, text.size() - plain);
  out += '"';
}

void append_number(std::string& out, int64_t value) {
  char digits[24];
  auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
  out.append(digits, end);
}

// `"name":` and the value, with the comma before it unless it opens its object.
void append_key(std::string& out, const char* name) {
  if (out.back() != '{') out += ',';
  out += '"';
  out += name;
  out += "\":";
}
void append_field(std::string& out, const char* name, std::string_view value) {
  append_key(out, name);
  append_string(out, value);
}
void append_field(std::string& out, const char* name, int64_t value) {
  append_key(out, name);
  append_number(out, value);
}

// message_json(m).dump() written directly, without a tree: the same keys in
// the same (sorted) order, the same bytes.
void append_message(std::string& out, const StoredMessage& m) {
  out += '{';
  append_field(out, "account", m.account);
  if (m.batch) append_field(out, "batch", m.batch);
  if (!m.cancel_refused.empty()) append_field(out, "cancel_refused", m.cancel_refused);
  if (m.cancelled_ms) append_field(out, "cancelled_ms", m.cancelled_ms);
  if (!m.client_ref.empty()) append_field(out, "client_ref", m.client_ref);
  append_field(out, "created_ms", m.created_ms);
  append_field(out, "fmt", fmt_name(m.msg_fmt));
  append_field(out, "id", m.id);
  append_key(out, "parts");
  out += '[';
  for (const StoredPart& p : m.parts) {
    if (out.back() != '[') out += ',';
    out += '{';
    if (p.answered_ms) append_field(out, "answered_ms", p.answered_ms);
    if (p.msg_id) append_field(out, "msg_id", hex16(p.msg_id));
    append_field(out, "pk_number", int64_t{p.pk_number});
    if (!p.reason.empty()) append_field(out, "reason", p.reason);
    if (p.state == PartState::accepted || p.state == PartState::refused)
      append_field(out, "result", int64_t{p.result});
    append_field(out, "state", state_name(p.state));
    if (p.submitted_ms) append_field(out, "submitted_ms", p.submitted_ms);
    append_field(out, "tries", int64_t{p.tries});
    out += '}';
  }
  out += ']';
  if (!m.reason.empty()) append_field(out, "reason", m.reason);
  append_key(out, "report");
  out += m.report ? "true" : "false";
  append_key(out, "reports");
  out += '[';
  for (const StoredReport& r : m.reports) {
    if (out.back() != '[') out += ',';
    out += '{';
    append_field(out, "dest_index", int64_t{r.dest_index});
    append_field(out, "done_time", r.done_time);
    append_field(out, "msg_id", hex16(r.msg_id));
    append_field(out, "pk_number", int64_t{r.pk_number});
    append_field(out, "received_ms", r.received_ms);
    append_field(out, "stat", r.stat);
    append_field(out, "submit_time", r.submit_time);
    append_field(out, "to", r.destination);
    out += '}';
  }
  out += ']';
  append_field(out, "service_id", m.service_id);
  append_field(out, "src_id", m.src_id);
  append_field(out, "state", state_name(m.state));
  append_field(out, "text", m.text);
  append_key(out, "to");
  out += '[';
  for (const std::string& to : m.destinations) {
    if (out.back() != '[') out += ',';
    append_string(out, to);
  }
  out += ']';
  append_field(out, "updated_ms", m.updated_ms);
  out += '}';
}

json parse_body(const http::Request& req) {
  json body = json::parse(req.body, nullptr, false);
  if (body.is_discarded()) bad("body", "the body is not valid JSON");
  if (!body.is_object()) bad("body", "expected a JSON object");
  return body;
}

int64_t query_int(const http::Request& req, const char* name, int64_t fallback, int64_t low,
                  int64_t high) {
  if (!req.has_param(name)) return fallback;
  std::string text = req.get_param_value(name);
  if (!all_digits(text, 1, 18)) bad(name, std::string(name) + ": expected a number");
  int64_t value = std::stoll(text);
  if (value < low || value > high)
    bad(name,
        std::string(name) + ": expected " + std::to_string(low) + " to " + std::to_string(high));
  return value;
}

// The id in a path; 0 (no such message) when it does not fit.
int64_t path_id(const http::Request& req) {
  const std::string text = req.matches[1];
  return text.size() > 18 ? 0 : std::stoll(text);
}

}  // namespace

// The accounts the request's key may use, filled by authenticate. On routes without authentication
// the list stays empty and allowed answers false for every account.
struct HttpApi::Caller {
  std::vector<std::string> accounts;
  bool allowed(const std::string& account) const {
    for (const std::string& a : accounts)
      if (a == account) return true;
    return false;
  }
};

struct HttpApi::Workers {
  explicit Workers(int threads) : pool(static_cast<size_t>(threads)) {}
  boost::asio::thread_pool pool;
};

HttpApi::HttpApi(const ServiceConfig& config, Store& store, Dispatcher* dispatcher,
                 Metrics& metrics, const WebhookDeliverer* webhooks, LineFunc log)
    : m_config(config),
      m_store(store),
      m_dispatcher(dispatcher),
      m_metrics(metrics),
      m_webhooks(webhooks),
      m_log(std::move(log)),
      m_workers(std::make_unique<Workers>(config.http_threads)) {
  m_router.not_found = [this](const http::Request&) {
    http::Response res;
    write_problem(res, Problem{404, kTitleNotFound, "no such resource", ""});
    m_metrics.http_request("other", 404);
    return res;
  };
  m_router.not_allowed = [this](const http::Request& req) {
    http::Response res;
    write_problem(res, Problem{405, kTitleMethodNotAllowed,
                               req.method + " is not allowed here (see Allow)", ""});
    m_metrics.http_request("other", 405);
    return res;
  };

  route_store("POST", "/v1/messages", "messages", &HttpApi::post_message);
  route_store("POST", "/v1/batches", "batches", &HttpApi::post_batch);
  route("GET", R"(/v1/messages/(\d+))", "message", &HttpApi::get_message, true);
  route("GET", "/v1/messages", "messages", &HttpApi::list_messages, true);
  route("DELETE", R"(/v1/messages/(\d+))", "message", &HttpApi::delete_message, true);
  route("GET", "/v1/inbound", "inbound", &HttpApi::list_inbound, true);
  route("GET", "/v1/events", "events", &HttpApi::list_events, true);
  route("GET", "/healthz", "healthz", &HttpApi::healthz, false);
  route("GET", "/readyz", "readyz", &HttpApi::readyz, false);
  route("GET", "/metrics", "metrics", &HttpApi::metrics, false);
  route("GET", "/v1/stats", "stats", &HttpApi::stats, true);
  route("GET", "/v1/openapi.json", "openapi", &HttpApi::openapi, false);
  // The page itself carries no data: it asks for the key and sends it with each read of /v1/stats.
  for (const char* path : {"/", "/service.js", "/service.css"})
    route("GET", path, "page", &HttpApi::page, false);
}

HttpApi::~HttpApi() {
  stop();
}

void HttpApi::route(const char* method, const char* pattern, const char* name, Handler handler,
                    bool authenticated) {
  // What reads no store is answered on the I/O thread: probes stay quick
  // however busy the workers are.
  const std::string route_name = name;
  const bool on_io = route_name == "healthz" || route_name == "metrics" || route_name == "page";
  auto run = [this, name, handler, authenticated](const http::Request& req, http::Reply& reply) {
    http::Response res;
    Caller caller;
    try {
      if (authenticated && !authenticate(req, caller))
        throw Problem{401, kTitleUnauthorized, "a valid Authorization: Bearer KEY is required", ""};
      (this->*handler)(caller, req, res);
    } catch (const Problem& p) {
      write_problem(res, p);
    } catch (const std::exception&) {
      write_problem(res, Problem{500, kTitleStoreError, "the request could not be completed", ""});
    }
    if (res.status == 401) res.set_header("WWW-Authenticate", "Bearer");
    m_metrics.http_request(name, res.status);
    reply(std::move(res));
    --m_in_flight;
  };
  m_router.add(method, pattern, [this, run, on_io](http::Request& req, http::Reply reply) {
    ++m_in_flight;
    if (on_io) return run(req, reply);
    boost::asio::post(m_workers->pool, [run, req = std::move(req),
                                        reply = std::move(reply)]() mutable { run(req, reply); });
  });
}

void HttpApi::route_store(const char* method, const char* pattern, const char* name,
                          StoreHandler handler) {
  m_router.add(method, pattern, [this, name, handler](http::Request& req, http::Reply reply) {
    ++m_in_flight;
    Answer answer = [this, name, reply = std::move(reply)](http::Response res) {
      if (res.status == 401) res.set_header("WWW-Authenticate", "Bearer");
      m_metrics.http_request(name, res.status);
      reply(std::move(res));
      --m_in_flight;
    };
    // The handler answers through `answer` once the store is done, or
    // throws the answer before it hands anything to the store.
    auto start = [this, handler, answer](const http::Request& req) {
      try {
        Caller caller;
        if (!authenticate(req, caller))
          throw Problem{401, kTitleUnauthorized, "a valid Authorization: Bearer KEY is required",
                        ""};
        (this->*handler)(caller, req, answer);
      } catch (const Problem& p) {
        answer(problem_response(p));
      } catch (const std::exception&) {
        answer(problem_response(
            Problem{500, kTitleStoreError, "the request could not be completed", ""}));
      }
    };
    if (req.body.size() <= kReadOnIoBytes) return start(req);
    boost::asio::post(m_workers->pool, [start, req = std::move(req)]() mutable { start(req); });
  });
}

bool HttpApi::authenticate(const http::Request& req, Caller& caller) const {
  static const std::string kBearer = "Bearer ";
  std::string header = req.get_header_value("Authorization");
  // The scheme's name is case-insensitive.
  if (header.size() <= kBearer.size() ||
      strncasecmp(header.c_str(), kBearer.c_str(), kBearer.size()) != 0)
    return false;
  std::string hash = sha256_hex(std::string_view(header).substr(kBearer.size()));
  // Every configured hash is compared in full, matching or not.
  const ApiKeyConfig* found = nullptr;
  for (const ApiKeyConfig& key : m_config.api_keys)
    if (key.sha256.size() == hash.size() &&
        CRYPTO_memcmp(key.sha256.data(), hash.data(), hash.size()) == 0)
      found = &key;
  if (!found) return false;
  caller.accounts = found->accounts;
  return true;
}

namespace {

// The account a request names (or the key's only one).
const AccountConfig& pick_account(const ServiceConfig& config,
                                  const std::vector<std::string>& allowed, const json& body,
                                  const std::string& field, const AccountConfig* fallback) {
  if (!body.contains("account")) {
    if (fallback) return *fallback;
    if (allowed.size() != 1) bad(field, "account: required for a key of several accounts");
    return *config.account(allowed[0]);
  }
  if (!body["account"].is_string()) bad(field, "account: expected a string");
  std::string name = body["account"];
  const AccountConfig* account = config.account(name);
  if (!account) bad(field, "account: no account named " + name);
  bool ok = false;
  for (const std::string& a : allowed) ok = ok || a == name;
  if (!ok)
    throw Problem{403, kTitleForbidden, "account: this key may not use account " + name, field};
  return *account;
}

// Reads an optional string. `name` is the key looked up and `field` is what the error reports, for
// example "text" and "messages[3].text". The limit counts bytes of UTF-8, and the fallback is
// returned without a length check.
std::string string_field(const json& body, const char* name, const std::string& field, size_t max,
                         const std::string& fallback = {}) {
  if (!body.contains(name)) return fallback;
  if (!body[name].is_string()) bad(field, field + ": expected a string");
  std::string value = body[name];
  if (value.size() > max) bad(field, field + ": at most " + std::to_string(max) + " characters");
  return value;
}

// A text the store keeps and hands on (to a gateway, a webhook, a log):
// no NUL or other control byte may stand in it.
void refuse_control_bytes(const std::string& value, const std::string& field) {
  for (unsigned char c : value)
    if (c < 0x20 || c == 0x7F)
      bad(field, field + ": control characters (such as NUL) are not allowed");
}

std::vector<std::string> destinations(const json& body, const std::string& field) {
  if (!body.contains("to")) bad(field, field + ": required");
  const json& to = body["to"];
  std::vector<std::string> out;
  if (to.is_string())
    out.push_back(to);
  else if (to.is_array()) {
    for (size_t i = 0; i < to.size(); ++i) {
      if (!to[i].is_string())
        bad(field + "[" + std::to_string(i) + "]", "expected a number as a string");
      out.push_back(to[i]);
    }
  } else
    bad(field, field + ": expected a list of numbers");
  if (out.empty()) bad(field, field + ": at least one number");
  if (out.size() > kMaxDestinations)
    bad(field, field + ": at most 100 numbers, got " + std::to_string(out.size()));
  for (size_t i = 0; i < out.size(); ++i)
    if (!valid_terminal_number(out[i]))
      bad(field + "[" + std::to_string(i) + "]",
          "expected 5 to 21 digits (a leading + allowed), got '" + out[i] + "'");
  return out;
}

// Splits the text into the stored parts; `fmt_text` empty picks ASCII when
// every character is ASCII, else UCS-2.
// Room is left in every part for the signature the operator appends.
void split_into(NewMessage& m, const std::string& fmt_text, const std::string& fmt_field,
                const std::string& text_field, uint8_t reference, const std::string& signature) {
  if (fmt_text.empty()) {
    bool ascii = true;
    for (unsigned char c : m.text + signature) ascii = ascii && c < 0x80;
    m.msg_fmt = ascii ? kMsgFmtAscii : kMsgFmtUcs2;
  } else if (fmt_text == "ascii")
    m.msg_fmt = kMsgFmtAscii;
  else if (fmt_text == "ucs2")
    m.msg_fmt = kMsgFmtUcs2;
  else if (fmt_text == "gbk")
    m.msg_fmt = kMsgFmtGbk;
  else
    bad(fmt_field, fmt_field + ": expected ucs2, gbk or ascii");
  if (m.text.empty()) bad(text_field, text_field + ": required, not empty");
  std::vector<MessagePart> parts;
  std::string error;
  size_t room = 0;
  if (!signature.empty() && signature_room(signature, m.msg_fmt, room, &error) != kSplitOk)
    bad(fmt_field, fmt_field + ": the account's signature cannot be carried in it (" + error + ")");
  int r = split_message(m.text, m.msg_fmt, reference, parts, &error, room);
  if (r == kSplitTooManyParts) bad(text_field, text_field + ": needs more than 255 parts");
  if (r != kSplitOk) bad(text_field, text_field + ": " + error);
  for (MessagePart& p : parts)
    m.parts.push_back(NewPart{p.pk_number, p.tp_udhi, std::move(p.content)});
}

// The fields every message shares, from the body or the account.
void fill_common(NewMessage& m, const AccountConfig& account, const json& body,
                 const std::string& prefix) {
  m.account = account.name;
  m.report = true;
  if (body.contains("report")) {
    if (!body["report"].is_boolean()) bad(prefix + "report", "report: expected true or false");
    m.report = body["report"];
  }
  m.src_id = string_field(body, "src_id", prefix + "src_id", 21, account.src_id);
  if (!all_digits(m.src_id, 1, 21)) bad(prefix + "src_id", "src_id: expected 1 to 21 digits");
  if (m.src_id.compare(0, account.src_id.size(), account.src_id) != 0)
    bad(prefix + "src_id", "src_id: must begin with the account's number " + account.src_id);
  m.service_id = string_field(body, "service_id", prefix + "service_id", 10, account.service_id);
  refuse_control_bytes(m.service_id, prefix + "service_id");
}

// A message of a request: the fields it shares with the others of the
// request (account, report, src_id, service_id) from `body`, its own (to,
// text, client_ref) from `item`, named in errors after `prefix`. Not split
// yet.
NewMessage read_message(const AccountConfig& account, const json& body, const json& item,
                        const std::string& prefix, const std::string& shared_text) {
  NewMessage m;
  fill_common(m, account, body, "");
  m.destinations = destinations(item, prefix + "to");
  m.text = string_field(item, "text", prefix + "text", 1 << 20, shared_text);
  m.client_ref = string_field(item, "client_ref", prefix + "client_ref", kMaxClientRef);
  refuse_control_bytes(m.client_ref, prefix + "client_ref");
  return m;
}

std::string idempotency_key(const http::Request& req, size_t max) {
  std::string key = req.get_header_value("Idempotency-Key");
  if (key.size() > max)
    bad("Idempotency-Key", "Idempotency-Key: at most " + std::to_string(max) + " characters");
  refuse_control_bytes(key, "Idempotency-Key");
  return key;
}

}  // namespace

void HttpApi::note_write(const StoreStatus& status) {
  int state = status.ok ? 0 : status.full ? 1 : status.unavailable ? 2 : -1;
  if (state < 0) return;
  int before = m_write_state.exchange(state);
  if (before == state || !m_log) return;
  m_log(state == 1 ? std::string(kStoreFull) + ": writes are answered 503 (" + status.error + ")"
        : state == 2
            ? std::string(kStoreUnavailable) + ": writes are answered 503 (" + status.error + ")"
            : kStoreWritesAgain);
}

void HttpApi::store_messages(const AccountConfig& account, std::vector<NewMessage> messages,
                             bool batch, Answer answer, Stored then) {
  ++m_store_waits;
  const size_t count = messages.size();
  m_store.insert_messages_async(
      std::move(messages), batch,
      [this, account = account.name, count, answer = std::move(answer),
       then = std::move(then)](InsertResult result) {
        // On the store's writer thread: no wait here, and every answer once.
        try {
          note_write(result.status);
          if (result.status.conflict)
            throw Problem{409, kTitleConflict, "Idempotency-Key: already used with another body",
                          "Idempotency-Key"};
          check_store(result.status);
          const bool fresh = result.existing.empty() || !result.existing[0];
          if (fresh) {
            m_metrics.message_state(account, "queued", static_cast<double>(count));
            if (m_dispatcher) m_dispatcher->wake(account);
          }
          then(result, fresh, answer);
        } catch (const Problem& p) {
          answer(problem_response(p));
        } catch (const std::exception&) {
          answer(problem_response(
              Problem{500, kTitleStoreError, "the request could not be completed", ""}));
        }
        --m_store_waits;
      });
}

void HttpApi::post_message(const Caller& caller, const http::Request& req, Answer answer) {
  json body = parse_body(req);
  const AccountConfig& account = pick_account(m_config, caller.accounts, body, "account", nullptr);
  NewMessage m = read_message(account, body, body, "", "");
  split_into(m, string_field(body, "fmt", "fmt", 8), "fmt", "text",
             static_cast<uint8_t>(m_reference++), account.signature);
  m.idempotency_key = idempotency_key(req, 255);
  if (!m.idempotency_key.empty()) m.request_hash = sha256_hex(req.body);
  const size_t parts = m.parts.size();
  std::vector<NewMessage> messages;
  messages.push_back(std::move(m));
  store_messages(account, std::move(messages), false, std::move(answer),
                 [this, parts](const InsertResult& result, bool fresh, const Answer& answer) {
                   http::Response res;
                   if (fresh) {
                     // Written by hand: this runs on the store's writer thread, for
                     // every message.
                     res.status = 202;
                     res.set_content("{\"id\":" + std::to_string(result.ids[0]) + ",\"parts\":" +
                                         std::to_string(parts) + ",\"state\":\"queued\"}",
                                     kJsonType);
                     return answer(std::move(res));
                   }
                   // Sent again with its key: the stored message is read on a worker.
                   boost::asio::post(m_workers->pool, [this, id = result.ids[0], answer] {
                     http::Response res;
                     try {
                       std::optional<StoredMessage> stored;
                       check_store(m_store.get_message(id, stored));
                       if (!stored) throw Problem{404, kTitleNotFound, "no such message", ""};
                       write_json(res, 200, message_json(*stored));
                     } catch (const Problem& p) {
                       res = problem_response(p);
                     } catch (const std::exception&) {
                       res = problem_response(Problem{500, kTitleStoreError,
                                                      "the request could not be completed", ""});
                     }
                     answer(std::move(res));
                   });
                 });
}

void HttpApi::post_batch(const Caller& caller, const http::Request& req, Answer answer) {
  json body = parse_body(req);
  const AccountConfig& account = pick_account(m_config, caller.accounts, body, "account", nullptr);
  if (!body.contains("messages") || !body["messages"].is_array())
    bad("messages", "messages: expected a list");
  const json& list = body["messages"];
  if (list.empty()) bad("messages", "messages: at least one message");
  if (list.size() > kMaxBatch)
    bad("messages", "messages: at most 10000 in one batch, got " + std::to_string(list.size()));
  std::string shared_text = string_field(body, "text", "text", 1 << 20);
  std::string fmt = string_field(body, "fmt", "fmt", 8);
  // Each message is stored under this key and its index in the batch.
  std::string key = idempotency_key(req, 255);
  std::string hash = key.empty() ? "" : sha256_hex(req.body);

  std::vector<NewMessage> messages;
  messages.reserve(list.size());
  for (size_t i = 0; i < list.size(); ++i) {
    std::string prefix = "messages[" + std::to_string(i) + "].";
    const json& item = list[i];
    if (!item.is_object()) bad("messages[" + std::to_string(i) + "]", "expected an object");
    NewMessage m = read_message(account, body, item, prefix, shared_text);
    split_into(m, fmt, "fmt", item.contains("text") ? prefix + "text" : "text",
               static_cast<uint8_t>(m_reference++), account.signature);
    if (!key.empty()) {
      m.idempotency_key = key;
      m.key_index = static_cast<int>(i);
      m.request_hash = hash;
    }
    messages.push_back(std::move(m));
  }
  store_messages(
      account, std::move(messages), true, std::move(answer),
      [](const InsertResult& result, bool fresh, const Answer& answer) {
        http::Response res;
        write_json(res, fresh ? 202 : 200, {{"batch", result.batch_id}, {"ids", result.ids}});
        answer(std::move(res));
      });
}

void HttpApi::get_message(const Caller& caller, const http::Request& req, http::Response& res) {
  int64_t id = path_id(req);
  std::optional<StoredMessage> m;
  check_store(m_store.get_message(id, m));
  if (!m || !caller.allowed(m->account)) throw Problem{404, kTitleNotFound, "no such message", ""};
  write_json(res, 200, message_json(*m));
}

void HttpApi::list_messages(const Caller& caller, const http::Request& req, http::Response& res) {
  MessageFilter filter;
  if (req.has_param("state")) {
    MessageState state;
    if (!parse_state(req.get_param_value("state"), state))
      bad("state", "state: expected queued, sending, accepted, refused or failed");
    filter.state = state;
  }
  filter.batch = query_int(req, "batch", 0, 0, INT64_MAX);
  filter.after = query_int(req, "after", 0, 0, INT64_MAX);
  filter.limit = static_cast<int>(query_int(req, "limit", 100, 1, kMaxPage));
  std::vector<StoredMessage> page;
  int64_t next = 0;
  check_store(m_store.list_messages(caller.accounts, filter, page, next));
  // Written by hand rather than through a JSON tree (building and dumping
  // the tree of a page cost more than reading it). The bytes are those
  // write_json would write.
  std::string body = "{\"messages\":[";
  body.reserve(page.size() * 512);
  for (const StoredMessage& m : page) {
    if (body.back() != '[') body += ',';
    append_message(body, m);
  }
  body += "],\"next\":";
  if (next)
    append_number(body, next);
  else
    body += "null";
  body += '}';
  res.status = 200;
  res.set_content(std::move(body), kJsonType);
}

void HttpApi::delete_message(const Caller& caller, const http::Request& req, http::Response& res) {
  int64_t id = path_id(req);
  bool withdrawn = false, final = false;
  StoreStatus status = m_store.withdraw_message(id, caller.accounts, withdrawn, final);
  note_write(status);
  if (status.not_found) throw Problem{404, kTitleNotFound, "no such message", ""};
  check_store(status);
  if (withdrawn) {
    // "withdrawn", unless a link had taken part of it before.
    std::optional<StoredMessage> m;
    check_store(m_store.get_message(id, m));
    write_json(res, 200,
               {{"id", id}, {"state", "failed"}, {"reason", m ? m->reason : "withdrawn"}});
    return;
  }
  // Written to a link already: what was submitted and not reported is cancelled.
  std::optional<StoredMessage> m;
  check_store(m_store.get_message(id, m));
  int cancels = m && m_dispatcher ? m_dispatcher->cancel(*m) : 0;
  if (cancels == 0 && final)
    throw Problem{409, kTitleConflict,
                  "the message has reached its final state: nothing left to withdraw", ""};
  write_json(
      res, 202,
      {{"id", id}, {"state", m ? state_name(m->state) : "sending"}, {"cancel_sent", cancels}});
}

void HttpApi::list_inbound(const Caller& caller, const http::Request& req, http::Response& res) {
  int64_t after = query_int(req, "after", 0, 0, INT64_MAX);
  int limit = static_cast<int>(query_int(req, "limit", 100, 1, kMaxPage));
  std::vector<StoredMo> page;
  int64_t next = 0;
  check_store(m_store.list_mo(caller.accounts, after, limit, page, next));
  json list = json::array();
  for (const StoredMo& mo : page)
    list.push_back({{"id", mo.id},
                    {"account", mo.mo.account},
                    {"from", mo.mo.src_terminal_id},
                    {"to", mo.mo.dest_id},
                    {"service_id", mo.mo.service_id},
                    {"fmt", fmt_name(mo.mo.msg_fmt)},
                    {"text", mo.mo.text},
                    {"parts", mo.mo.parts},
                    {"received_ms", mo.received_ms}});
  write_json(res, 200, {{"inbound", list}, {"next", next ? json(next) : json(nullptr)}});
}

void HttpApi::list_events(const Caller& caller, const http::Request& req, http::Response& res) {
  int64_t after = query_int(req, "after", 0, 0, INT64_MAX);
  int limit = static_cast<int>(query_int(req, "limit", 100, 1, kMaxPage));
  std::vector<StoredEvent> page;
  check_store(m_store.list_events(caller.accounts, after, limit, page));
  json list = json::array();
  for (const StoredEvent& e : page) {
    json payload = json::parse(e.payload, nullptr, false);
    list.push_back({{"id", e.id},
                    {"type", event_type_name(e.type)},
                    {"message_id", e.message_id},
                    {"created_ms", e.created_ms},
                    {"delivery", e.delivered  ? "delivered"
                                 : e.given_up ? "given_up"
                                              : "pending"},
                    {"payload", payload.is_discarded() ? json(e.payload) : payload}});
  }
  json next = page.size() == static_cast<size_t>(limit) ? json(page.back().id) : json(nullptr);
  write_json(res, 200, {{"events", list}, {"next", next}});
}

void HttpApi::healthz(const Caller&, const http::Request&, http::Response& res) {
  write_json(res, 200, {{"status", "up"}});
}

void HttpApi::readyz(const Caller&, const http::Request&, http::Response& res) {
  // A read of one small row: the store answers, whatever the tables hold.
  bool store_ok = m_store.schema_version() > 0;
  bool links = !m_dispatcher || m_dispatcher->ready();
  json body = {{"store", store_ok ? "open" : "unavailable"}, {"links", links ? "up" : "down"}};
  // Until a write succeeds again, the last one's trouble keeps the node unready.
  const int writes = m_write_state;
  if (writes == 1 || !store_ok || writes == 2) {
    body["store"] = writes == 1 ? "full" : "unavailable";
    body["reason"] = writes == 1 ? kStoreFull : kStoreUnavailable;
  }
  // Messages are never given up for want of a link: they wait.
  const std::vector<std::string> waiting =
      m_dispatcher ? m_dispatcher->accounts_without_link() : std::vector<std::string>{};
  if (!waiting.empty()) {
    body["waiting"] = waiting;
    body["queue"] = "messages wait as queued until their account has a link";
  }
  // With no webhook the events wait for polling alone: no backlog to tell of.
  if (m_config.webhook.url.empty()) body["webhook"] = "no webhook";
  write_json(res, store_ok && links && writes == 0 ? 200 : 503, body);
}

void HttpApi::metrics(const Caller&, const http::Request&, http::Response& res) {
  // The backlog is the store's count, taken at each scrape.
  // With no webhook, events wait for polling alone: none is a backlog.
  int64_t backlog = 0;
  if (m_config.webhook.url.empty() || m_store.event_backlog(backlog).ok)
    m_metrics.webhook_backlog(static_cast<double>(backlog));
  res.status = 200;
  res.set_content(m_metrics.text(), "text/plain; version=0.0.4");
}

void HttpApi::openapi(const Caller&, const http::Request&, http::Response& res) {
  res.status = 200;
  const std::string_view document = openapi_json();
  res.set_content(std::string(document), kJsonType);
}

void HttpApi::page(const Caller&, const http::Request& req, http::Response& res) {
  const PageFile* file = service_page_file(req.path);
  if (!file) throw Problem{404, kTitleNotFound, "no such resource", ""};
  for (const auto& header : kServicePageHeaders) res.set_header(header[0], header[1]);
  res.status = 200;
  res.set_content(file->body, file->content_type);
}

namespace {

ServiceStats::Time time_of_ms(int64_t ms) {
  return ServiceStats::Time(std::chrono::milliseconds(ms));
}

}  // namespace

void HttpApi::stats(const Caller& caller, const http::Request&, http::Response& res) {
  ServiceStats s;
  s.node = m_config.node;
  s.time = std::chrono::system_clock::now();
  if (m_dispatcher) {
    for (Dispatcher::LinkSnapshot& l : m_dispatcher->links_snapshot()) {
      if (!caller.allowed(l.account)) continue;
      // Every slot of a running link is this node's; one held elsewhere shows as down here.
      s.links.push_back({l.account, l.slot, l.state == "down" ? "" : m_config.node, l.state,
                         l.since, l.window_in_use, l.window, l.last_error, l.version,
                         l.last_error_at});
    }
    const auto now = RateWindow::Clock::now();
    s.submits_per_second = m_dispatcher->submits().last_minute(now);
    s.answers_per_second = m_dispatcher->answers().last_minute(now);
    s.results = m_dispatcher->results();
    s.report_states = m_dispatcher->report_states();
  } else {
    s.submits_per_second.assign(RateWindow::kSeconds, 0);
    s.answers_per_second.assign(RateWindow::kSeconds, 0);
  }
  // The store counts the states a message waits in; counting every ended
  // message once a second would read the whole table. Ended ones show in
  // results and failed.
  std::vector<QueueDepth> depth;
  check_store(m_store.queue_depth(depth));
  for (MessageState state : {MessageState::queued, MessageState::sending}) {
    uint64_t count = 0;
    for (const QueueDepth& d : depth)
      if (d.state == state && caller.allowed(d.account)) count += static_cast<uint64_t>(d.count);
    s.queue.emplace_back(state_name(state), count);
  }
  // Reports awaited and unmatched, and undelivered events, of the caller's
  // accounts only (the store-wide figures are on /metrics).
  int64_t awaited = 0, unmatched = 0, backlog = 0;
  std::vector<Store::AccountBacklog> backlogs;
  check_store(m_store.backlog_by_account(backlogs));
  for (const Store::AccountBacklog& b : backlogs)
    if (caller.allowed(b.account)) {
      awaited += b.awaited;
      unmatched += b.unmatched;
      backlog += b.events;
    }
  s.webhook_on = !m_config.webhook.url.empty();
  if (!s.webhook_on) backlog = 0;
  s.reports_waiting = static_cast<uint64_t>(awaited);
  s.reports_unmatched = static_cast<uint64_t>(unmatched);
  s.webhook_backlog = static_cast<uint64_t>(backlog);
  if (m_webhooks) s.webhook_last_failure = m_webhooks->last_failure();
  // The newest refused and the newest failed messages, merged by when they ended.
  std::vector<StoredMessage> ended;
  for (MessageState state : {MessageState::refused, MessageState::failed}) {
    MessageFilter filter;
    filter.state = state;
    filter.limit = static_cast<int>(ServiceStats::kMaxFailed);
    filter.newest_first = true;
    std::vector<StoredMessage> page;
    int64_t next = 0;
    check_store(m_store.list_messages(caller.accounts, filter, page, next));
    for (StoredMessage& m : page) ended.push_back(std::move(m));
  }
  std::sort(ended.begin(), ended.end(), [](const StoredMessage& a, const StoredMessage& b) {
    return a.updated_ms != b.updated_ms ? a.updated_ms > b.updated_ms : a.id > b.id;
  });
  for (size_t i = 0; i < ended.size() && i < ServiceStats::kMaxFailed; ++i) {
    const StoredMessage& m = ended[i];
    std::string reason = m.reason;
    for (const StoredPart& p : m.parts)
      if (reason.empty() && p.state == PartState::refused)
        reason = "Result " + std::to_string(p.result);
      else if (reason.empty() && p.state == PartState::failed)
        reason = p.reason;
    s.failed.push_back(
        {m.id, m.account, m.destinations, state_name(m.state), reason, time_of_ms(m.updated_ms)});
  }
  write_json(res, 200, stats_json(s));
}

bool HttpApi::start(const std::string& listen_ip, int port, std::string& error) {
  http::HttpSettings settings;
  settings.threads = m_config.io_threads;
  settings.max_connections = m_config.max_connections;
  settings.max_connections_per_ip = m_config.max_connections_per_ip;
  settings.header_timeout_ms = m_config.header_timeout_ms;
  settings.body_timeout_ms = m_config.body_timeout_ms;
  settings.idle_timeout_ms = m_config.idle_timeout_ms;
  settings.max_body_bytes = m_config.max_body_bytes;
  settings.tls_cert_file = m_config.tls_cert_file;
  settings.tls_key_file = m_config.tls_key_file;
  settings.on_refused = [this](const std::string& reason) { m_metrics.http_refused(reason); };
  m_server =
      std::make_unique<http::HttpServer>(settings, [this](http::Request& req, http::Reply reply) {
        if (m_draining) {
          http::Response res;
          write_problem(res, Problem{503, kTitleUnavailable, "the service is shutting down", ""});
          res.close = true;
          m_metrics.http_request("draining", 503);
          return reply(std::move(res));
        }
        m_router.dispatch(req, std::move(reply));
      });
  if (!m_server->start(listen_ip, port, error)) {
    m_server.reset();
    return false;
  }
  m_port = m_server->port();
  return true;
}

bool HttpApi::drain(int ms) {
  auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (m_in_flight > 0 && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return m_in_flight == 0;
}

void HttpApi::stop() {
  // No new request first; then the workers finish what they hold (their
  // answers are dropped with the connections), and the store calls back
  // for every write still pending: the store outlives the API, and its
  // writer answers every request it took.
  if (m_server) m_server->stop();
  if (m_workers) m_workers->pool.join();
  while (m_store_waits > 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

}  // namespace kestrix::service
