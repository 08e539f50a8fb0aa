// HeadlessBrowser: Debian's chromium run headless for the tests of the web
// pages, driven over the DevTools protocol on a pipe (--remote-debugging-pipe:
// it reads commands on descriptor 3 and writes answers on 4, each message a
// JSON text ended by a NUL byte).
//
// The browser gets a throwaway profile directory and host resolver rules
// that resolve no name at all, so it can reach only the literal loopback
// addresses the tests give it. Every wait is bounded.
//
// Ownership: the test owns it; the destructor closes the browser (killing
// it if it does not end) and removes the profile. Threads: one test thread.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>

#include <nlohmann/json.hpp>

namespace kt {

class HeadlessBrowser {
 public:
  HeadlessBrowser();
  ~HeadlessBrowser();
  HeadlessBrowser(const HeadlessBrowser&) = delete;
  HeadlessBrowser& operator=(const HeadlessBrowser&) = delete;

  // Whether the browser started and answered its first command.
  bool ready() const { return m_ready; }
  // Opens `url` in a new page and attaches to it; false on failure.
  bool open(const std::string& url);
  // The value of the JavaScript expression in the page (a promise is
  // awaited); a null json when it threw or no answer came within `limit`.
  nlohmann::json evaluate(const std::string& expression,
                          std::chrono::milliseconds limit = std::chrono::seconds(10));
  // Evaluates `expression` every 100 ms until it gives true, for at most `limit`.
  bool wait_for(const std::string& expression,
                std::chrono::milliseconds limit = std::chrono::seconds(20));
  // Lays the page out as on a screen `width` x `height` CSS pixels wide
  // (a phone, say); false on failure.
  bool set_viewport(int width, int height);
  // Writes a PNG of the page as it stands; false on failure.
  bool screenshot(const std::string& path);
  // What went wrong last, for a failing assertion's message.
  const std::string& error() const { return m_error; }

  static const char* const kChromium;

 private:
  void launch();
  void close_browser();
  nlohmann::json call(const std::string& method, const nlohmann::json& params, bool in_page,
                      std::chrono::milliseconds limit);
  bool read_message(nlohmann::json& out, std::chrono::steady_clock::time_point deadline);

  pid_t m_pid = -1;
  int m_to = -1;    // the browser's descriptor 3
  int m_from = -1;  // its descriptor 4
  std::string m_profile;
  std::string m_session;
  std::string m_buffer;
  int m_next_id = 1;
  bool m_ready = false;
  std::string m_error;
};

}  // namespace kt
