// ChildProcess: a program the test starts (`kestrix serve`, `kestrix
// gateway`), its output appended to a log file, and the port it says it
// listens on read back from that log; api_client: an HTTP client for a
// service's API with its key.
//
// Ownership: the test owns the ChildProcess; the destructor kills a child
// still running.
//
// Threads: the test's thread starts and stops it; `pid` may be read from
// another thread while the test kills the child.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "http/http_client.h"

namespace kt {

struct ChildProcess {
  std::atomic<pid_t> pid{-1};
  std::string log;

  void start(const std::vector<std::string>& args, const std::string& log_path) {
    log = log_path;
    pid = fork();
    if (pid == 0) {
      int fd = open(log_path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
      dup2(fd, 1);
      dup2(fd, 2);
      std::vector<char*> argv;
      for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
      argv.push_back(nullptr);
      execv(argv[0], argv.data());
      _exit(127);
    }
  }
  std::string text() const {
    std::ifstream in(log);
    std::stringstream all;
    all << in.rdbuf();
    return all.str();
  }
  size_t log_size() const {
    std::error_code ec;
    auto size = std::filesystem::file_size(log, ec);
    return ec ? 0 : size;
  }
  // Waits up to 30 s for a "<marker> on 127.0.0.1:PORT" line written after
  // byte `from` of the log; the port, 0 when none came.
  int port(const std::string& marker, size_t from = 0) const {
    std::regex pattern(marker + " on 127\\.0\\.0\\.1:(\\d+)");
    for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
         std::chrono::steady_clock::now() < until;) {
      std::string all = text();
      std::string tail = all.size() > from ? all.substr(from) : "";
      std::smatch match;
      if (std::regex_search(tail, match, pattern)) return std::stoi(match[1]);
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return 0;
  }
  void kill_now() {
    if (pid <= 0) return;
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    pid = -1;
  }
  // SIGTERM and wait; the exit status, -1 when it did not exit normally.
  int terminate() {
    if (pid <= 0) return -1;
    kill(pid, SIGTERM);
    int status = 0;
    waitpid(pid, &status, 0);
    pid = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  ~ChildProcess() { kill_now(); }
};

// A client of the service's API on 127.0.0.1:`port`, sending `key` as its
// bearer token, with a 10 s read timeout.
inline std::unique_ptr<kestrix::http::HttpClient> api_client(int port, const std::string& key) {
  auto c = std::make_unique<kestrix::http::HttpClient>("127.0.0.1", port);
  c->set_timeout(std::chrono::seconds(10));
  c->set_default_headers({{"Authorization", "Bearer " + key}});
  return c;
}

// Posts `total` messages texted `text`, to 13900000000 + i, as batches of
// `batch_size` under Idempotency-Key "batch-B". Each batch is posted again
// (20 ms apart) until it is stored, 202 or 200 for one stored before, while
// `keep_trying(attempt)` holds; `post(batch, attempt, key, body)` makes one
// try (a result without a response when it skips one). `stored` gets each stored
// batch's answer. Returns the batches never stored.
inline std::vector<int> post_all(int total, int batch_size, const std::string& text,
                                 const std::function<kestrix::http::ClientResult(
                                     int, size_t, const std::string&, const std::string&)>& post,
                                 const std::function<bool(size_t)>& keep_trying,
                                 const std::function<void(const nlohmann::json&)>& stored) {
  std::vector<int> never;
  for (int b = 0; b * batch_size < total; ++b) {
    nlohmann::json batch = {{"text", text}, {"messages", nlohmann::json::array()}};
    for (int i = 0; i < batch_size && b * batch_size + i < total; ++i)
      batch["messages"].push_back({{"to", std::to_string(13900000000LL + b * batch_size + i)}});
    const std::string body = batch.dump(), key = "batch-" + std::to_string(b);
    bool done = false;
    for (size_t attempt = 0; !done && keep_trying(attempt); ++attempt) {
      kestrix::http::ClientResult res = post(b, attempt, key, body);
      if (res && (res->status == 202 || res->status == 200)) {
        stored(nlohmann::json::parse(res->body));
        done = true;
      } else {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
    }
    if (!done) never.push_back(b);
  }
  return never;
}

}  // namespace kt
