// The configuration of `kestrix serve`: a TOML file read once at start.
//
// load_config reads and checks the whole file; a file that is wrong is
// refused with "FILE:LINE: what is wrong" and nothing of it is used. Secrets
// (an account's password, the webhook's secret) never stand in the file:
// each comes from a file named by `*_file` (first line) or from an
// environment variable named by `*_env`. Every relative path in the file
// (the SQLite store, secret files, TLS files) is taken from the
// configuration's folder, never from the working directory: see
// ServiceConfig::resolve. API keys are stored as the hex SHA-256 of the key.
//
// Threads: a ServiceConfig is a plain value; the service reads it from any
// thread once loaded.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kestrix::service {

struct AccountConfig {
  std::string name;
  std::string gateway_ip = "127.0.0.1";
  int gateway_port = 7890;
  std::string sp_id;
  std::string password;  // the shared secret, read from its file or variable
  std::string src_id;
  std::string service_id;
  int links = 1;
  int window = 16;
  double rate = 0;  // submits per second for the whole account; 0: no limit
  std::string signature;
  int response_timeout_ms = 60000;  // wait for a SUBMIT_RESP before a resend
  int reconnect_ms = 5000;          // pause after a failed login
  int gateway_line = 0;             // of `gateway` in the file
  // The CMPP version of the logins: "3.0", "2.0" or "auto" (3.0, and 2.0
  // when the gateway refuses 3.0 or answers in 2.0).
  std::string version = "3.0";
};

struct ApiKeyConfig {
  std::string sha256;  // lowercase hex
  std::vector<std::string> accounts;
  int line = 0;  // of its [[api_key]] in the file
};

struct WebhookConfig {
  std::string url;     // empty: no webhook (events are still kept for polling)
  std::string secret;  // HMAC-SHA256 key
  int64_t first_retry_ms = 1000;
  int64_t max_retry_ms = 600000;
  int64_t give_up_ms = 48LL * 3600 * 1000;
  int timeout_ms = 10000;
  int concurrency = 16;            // posts in flight, each on a kept-alive connection of its own
  int batch = 1;                   // events in one post; above 1 the body is a JSON array of them
  int64_t failure_log_ms = 60000;  // while the receiver keeps failing: one log line per this
};

// How long stored rows are kept; each age in milliseconds, 0: kept for good.
// The file gives them in days.
struct RetentionConfig {
  static constexpr int64_t kDayMs = 24LL * 3600 * 1000;
  int64_t final_ms = 30 * kDayMs;     // a message in a final state, with its parts, reports, events
  int64_t inbound_ms = 30 * kDayMs;   // an MO message with its event
  int64_t unmatched_ms = 7 * kDayMs;  // a status report that matched no part
  int64_t interval_ms = 60000;        // pause between passes once nothing is due
};

struct ServiceConfig {
  std::string path;  // the file it was read from
  std::string listen_ip = "127.0.0.1";
  int listen_port = 8080;
  std::string store = "sqlite:kestrix.db";  // a relative SQLite path is resolved when read
  int store_line = 0;                       // of `store` in the file (0: not given)
  std::string node = "a";
  int drain_ms = 10000;  // at SIGTERM, how long answers in flight may take
  size_t max_body_bytes = 8 * 1024 * 1024;
  int http_threads = 64;  // workers for reads of the store and withdrawals; no connection holds one
  // The HTTP server: I/O threads (0: the cores, at most 8), bounds, deadlines, TLS.
  int io_threads = 0;
  int max_connections = 10000;
  int max_connections_per_ip = 512;
  int header_timeout_ms = 10000;
  int body_timeout_ms = 30000;
  int idle_timeout_ms = 60000;
  std::string tls_cert_file;  // both set: the API is served over HTTPS
  std::string tls_key_file;
  int lease_ms = 60000;          // a claimed message's lease, renewed while the node lives
  int report_wait_ms = 10000;    // how long a report may wait for its SUBMIT_RESP on its link
  int slot_takeover_ms = 10000;  // a slot another node lost is taken over within this time
  std::vector<AccountConfig> accounts;
  std::vector<ApiKeyConfig> api_keys;
  WebhookConfig webhook;
  RetentionConfig retention;
  // Keys read under their earlier names (drain_seconds, ...): the line and
  // the warning that names the key now read.
  std::vector<std::pair<int, std::string>> old_names;

  const AccountConfig* account(const std::string& name) const;
  // `given` as named in the file: unchanged when absolute or empty, else
  // taken from the folder of `path`.
  std::string resolve(const std::string& given) const;
};

// Reads `path`. False with `error` ("FILE:LINE: reason", or "FILE: reason")
// when the file cannot be read or is wrong.
bool load_config(const std::string& path, ServiceConfig& out, std::string& error);
// The same for a text already read; `path` names it in errors and anchors
// relative secret files.
bool parse_config(std::string_view text, const std::string& path, ServiceConfig& out,
                  std::string& error);

// What a configuration that loads may still get wrong, one line each
// ("FILE:LINE: warning: ..."): no [[api_key]] a request can match (every
// request would be answered 401), an all-zero sha256 (the sample's
// placeholder), a key given by two entries, a key under its earlier name.
std::vector<std::string> config_warnings(const ServiceConfig& config);

// Lowercase hex SHA-256 of `data`.
std::string sha256_hex(std::string_view data);
// "IP:PORT" with a dotted IPv4 address; false when it is not one.
bool parse_listen(const std::string& text, std::string& ip, int& port);

}  // namespace kestrix::service
