#include "support/headless_browser.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

namespace kt {

const char* const HeadlessBrowser::kChromium = "/usr/bin/chromium";

HeadlessBrowser::HeadlessBrowser() {
  // A browser that dies while it starts (a busy machine) gets one more try.
  for (int attempt = 0; attempt < 2 && !m_ready; ++attempt) {
    // launch overwrites the process id, pipes and profile path, so whatever the first attempt left
    // must be released before the second.
    if (attempt) close_browser();
    launch();
  }
}

void HeadlessBrowser::launch() {
  m_error.clear();
  m_buffer.clear();
  char profile[] = "/tmp/kestrix-browser-XXXXXX";
  if (!mkdtemp(profile)) {
    m_error = "no profile directory";
    return;
  }
  m_profile = profile;
  int commands[2], answers[2];
  if (pipe2(commands, O_CLOEXEC) || pipe2(answers, O_CLOEXEC)) {
    m_error = "no pipes";
    return;
  }
  const std::vector<std::string> args = {
      kChromium,
      "--headless",
      "--no-sandbox",  // the tests may run as root
      "--disable-gpu",
      "--remote-debugging-pipe",
      "--user-data-dir=" + m_profile,
      "--no-first-run",
      "--no-default-browser-check",
      "--disable-extensions",
      "--disable-background-networking",
      "--disable-component-update",
      "--disable-sync",
      "--disable-default-apps",
      "--no-pings",
      "--host-resolver-rules=MAP * ~NOTFOUND, EXCLUDE 127.0.0.1",
      "--window-size=1280,900",
      "about:blank",
  };
  m_pid = fork();
  if (m_pid == 0) {
    // Descriptors 3 and 4 for the protocol; the rest of the test's closed.
    const int in = fcntl(commands[0], F_DUPFD, 100), out = fcntl(answers[1], F_DUPFD, 100);
    dup2(in, 3);
    dup2(out, 4);
    const int null = ::open("/dev/null", O_RDWR);
    const int log = ::open((m_profile + "/stderr.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(null, 0);
    dup2(null, 1);
    dup2(log >= 0 ? log : null, 2);
    for (int fd = 5; fd < 1024; ++fd) close(fd);
    std::vector<char*> argv;
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(kChromium, argv.data());
    _exit(127);
  }
  close(commands[0]);
  close(answers[1]);
  m_to = commands[1];
  m_from = answers[0];
  if (m_pid < 0) {
    m_error = "fork failed";
    return;
  }
  const nlohmann::json version =
      call("Browser.getVersion", nlohmann::json::object(), false, std::chrono::seconds(30));
  m_ready = version.is_object() && version.contains("product");
  if (m_ready) return;
  if (m_error.empty()) m_error = "the browser did not answer";
  // Its last words, for the failing test's message.
  std::ifstream log(m_profile + "/stderr.log");
  std::string line, tail;
  while (std::getline(log, line))
    if (line.find("dbus") == std::string::npos) tail = line;
  if (!tail.empty()) m_error += "; chromium: " + tail;
}

HeadlessBrowser::~HeadlessBrowser() {
  close_browser();
}

void HeadlessBrowser::close_browser() {
  if (m_pid > 0) {
    if (m_ready) call("Browser.close", nlohmann::json::object(), false, std::chrono::seconds(5));
    bool ended = false;
    // Allows 100 x 50 ms = 5 seconds for the process to end, then kills and reaps it. The profile
    // is deleted only afterwards, since a running browser could still write there.
    for (int i = 0; i < 100 && !ended; ++i) {
      ended = waitpid(m_pid, nullptr, WNOHANG) == m_pid;
      if (!ended) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    if (!ended) {
      kill(m_pid, SIGKILL);
      waitpid(m_pid, nullptr, 0);
    }
  }
  if (m_to >= 0) close(m_to);
  if (m_from >= 0) close(m_from);
  std::error_code ignored;
  if (!m_profile.empty()) std::filesystem::remove_all(m_profile, ignored);
  // With the members reset, the destructor can run this again after the constructor did, or after
  // a launch that failed early.
  m_pid = -1;
  m_to = m_from = -1;
  m_profile.clear();
  m_ready = false;
}

bool HeadlessBrowser::read_message(nlohmann::json& out,
                                   std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    const size_t end = m_buffer.find('\0');
    if (end != std::string::npos) {
      out = nlohmann::json::parse(m_buffer.substr(0, end), nullptr, false);
      m_buffer.erase(0, end + 1);
      return true;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{m_from, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
    char chunk[65536];
    const ssize_t n = read(m_from, chunk, sizeof chunk);
    if (n <= 0) return false;
    m_buffer.append(chunk, static_cast<size_t>(n));
  }
}

nlohmann::json HeadlessBrowser::call(const std::string& method, const nlohmann::json& params,
                                     bool in_page, std::chrono::milliseconds limit) {
  const int id = m_next_id++;
  nlohmann::json message = {{"id", id}, {"method", method}, {"params", params}};
  if (in_page) message["sessionId"] = m_session;
  const std::string text = message.dump() + std::string(1, '\0');
  size_t sent = 0;
  while (sent < text.size()) {
    const ssize_t n = write(m_to, text.data() + sent, text.size() - sent);
    if (n <= 0) {
      m_error = "the browser's pipe is closed";
      return nullptr;
    }
    sent += static_cast<size_t>(n);
  }
  const auto deadline = std::chrono::steady_clock::now() + limit;
  nlohmann::json answer;
  while (read_message(answer, deadline)) {
    if (!answer.is_object() || !answer.contains("id") || answer["id"] != id) continue;  // an event
    if (answer.contains("error")) {
      m_error = method + ": " + answer["error"].dump();
      return nullptr;
    }
    return answer.value("result", nlohmann::json::object());
  }
  m_error = method + ": no answer";
  return nullptr;
}

bool HeadlessBrowser::open(const std::string& url) {
  const nlohmann::json target =
      call("Target.createTarget", {{"url", url}}, false, std::chrono::seconds(10));
  if (!target.is_object() || !target.contains("targetId")) return false;
  const nlohmann::json attached =
      call("Target.attachToTarget", {{"targetId", target["targetId"]}, {"flatten", true}}, false,
           std::chrono::seconds(10));
  if (!attached.is_object() || !attached.contains("sessionId")) return false;
  m_session = attached["sessionId"];
  return true;
}

nlohmann::json HeadlessBrowser::evaluate(const std::string& expression,
                                         std::chrono::milliseconds limit) {
  const nlohmann::json r = call(
      "Runtime.evaluate",
      {{"expression", expression}, {"returnByValue", true}, {"awaitPromise", true}}, true, limit);
  if (!r.is_object()) return nullptr;
  if (r.contains("exceptionDetails")) {
    m_error = "the page threw: " + r["exceptionDetails"].dump();
    return nullptr;
  }
  return r.contains("result") ? r["result"].value("value", nlohmann::json()) : nlohmann::json();
}

bool HeadlessBrowser::wait_for(const std::string& expression, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    // Only a real boolean true ends the wait; a truthy 1 does not, and a page error counts as not
    // yet. The check after the loop means that even a limit of zero tests the expression once.
    if (evaluate(expression) == true) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return evaluate(expression) == true;
}

namespace {

std::string from_base64(const std::string& text) {
  std::string out;
  unsigned int bits = 0;
  int count = 0;
  for (char c : text) {
    int v;
    if (c >= 'A' && c <= 'Z')
      v = c - 'A';
    else if (c >= 'a' && c <= 'z')
      v = c - 'a' + 26;
    else if (c >= '0' && c <= '9')
      v = c - '0' + 52;
    else if (c == '+')
      v = 62;
    else if (c == '/')
      v = 63;
    else
      continue;  // padding
    bits = (bits << 6) | static_cast<unsigned int>(v);
    count += 6;
    if (count >= 8) {
      count -= 8;
      out += static_cast<char>((bits >> count) & 0xFF);
    }
  }
  return out;
}

}  // namespace

bool HeadlessBrowser::set_viewport(int width, int height) {
  const nlohmann::json r =
      call("Emulation.setDeviceMetricsOverride",
           {{"width", width}, {"height", height}, {"deviceScaleFactor", 1}, {"mobile", true}}, true,
           std::chrono::seconds(10));
  return r.is_object();
}

bool HeadlessBrowser::screenshot(const std::string& path) {
  const nlohmann::json shot =
      call("Page.captureScreenshot", {{"format", "png"}}, true, std::chrono::seconds(20));
  if (!shot.is_object() || !shot.contains("data")) return false;
  std::ofstream file(path, std::ios::binary);
  file << from_base64(shot["data"].get<std::string>());
  return static_cast<bool>(file);
}

}  // namespace kt
