// The kestrix tool run as a user runs it, for the tests of the tool: a
// subprocess with its standard streams on pipes, temporary input files, and a
// fixture with a gateway on free ports. The tests' own thread drives all of it.
#pragma once

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace tool_test {

// Starts the binary named by KESTRIX_TOOL_PATH as a child, feeds its standard input and gathers
// its exit code and output for assertions. Waiting for a line moves bytes from the pipe into
// `pending` and whole lines on into `seen`; finish() joins both with the rest, so text already
// waited for still appears in the Outcome. finish() also reaps the child, after which the
// destructor no longer kills it. The fixture starts a gateway on port 0 and reads the real ports
// from its listening line before a test body runs.
inline const char* const kTool = KESTRIX_TOOL_PATH;

struct Outcome {
  // The exit status, or 128 plus the signal number for a killed child: SIGKILL (9) gives 137.
  int code = -1;
  std::string out;
  std::string err;
};

// A running subprocess with its standard streams on pipes.
class Process {
 public:
  explicit Process(const std::vector<std::string>& args) {
    int in[2], out[2], err[2];
    if (pipe2(in, O_CLOEXEC) || pipe2(out, O_CLOEXEC) || pipe2(err, O_CLOEXEC))
      throw std::runtime_error("pipe");
    pid = fork();
    if (pid == 0) {
      dup2(in[0], 0);
      dup2(out[1], 1);
      dup2(err[1], 2);
      std::vector<char*> argv;
      argv.push_back(const_cast<char*>(kTool));
      for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
      argv.push_back(nullptr);
      execv(kTool, argv.data());
      _exit(127);
    }
    close(in[0]);
    close(out[1]);
    close(err[1]);
    stdin_fd = in[1];
    stdout_fd = out[0];
    stderr_fd = err[0];
  }
  ~Process() {
    if (pid > 0 && !waited) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
    close(stdin_fd);
    close(stdout_fd);
    close(stderr_fd);
  }
  void write_line(const std::string& line) {
    std::string l = line + "\n";
    if (::write(stdin_fd, l.data(), l.size()) < 0) ADD_FAILURE() << "write to stdin";
  }
  // Reads standard output until `pattern` matches a line or `seconds` pass.
  bool wait_line(const std::regex& pattern, std::smatch& match, int seconds = 15) {
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    for (;;) {
      size_t nl;
      while ((nl = pending.find('\n')) != std::string::npos) {
        matched_line = pending.substr(0, nl);
        pending.erase(0, nl + 1);
        seen += matched_line + "\n";
        // The match refers to matched_line, which outlives this call.
        if (std::regex_search(matched_line, match, pattern)) return true;
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                      end - std::chrono::steady_clock::now())
                      .count();
      if (left <= 0) return false;
      pollfd p{stdout_fd, POLLIN, 0};
      if (poll(&p, 1, static_cast<int>(left)) <= 0) return false;
      char chunk[4096];
      ssize_t n = read(stdout_fd, chunk, sizeof chunk);
      if (n <= 0) return false;
      pending.append(chunk, static_cast<size_t>(n));
    }
  }
  bool wait_line(const std::string& text, int seconds = 15) {
    std::smatch m;
    return wait_line(
        std::regex(std::regex_replace(text, std::regex(R"([.^$|()\[\]{}*+?\\])"), R"(\$&)")), m,
        seconds);
  }
  // True once the process has ended by itself within `seconds`.
  bool exits_within(int seconds) {
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (std::chrono::steady_clock::now() < end) {
      if (waitpid(pid, &status, WNOHANG) == pid) {
        waited = true;
        return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }
  Outcome finish(int signal_number = 0) {
    if (signal_number && !waited) kill(pid, signal_number);
    Outcome o;
    drain(o.out, o.err);
    o.out = seen + pending + o.out;
    if (!waited) waitpid(pid, &status, 0);
    waited = true;
    o.code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return o;
  }

  pid_t pid = -1;
  std::string matched_line;

 private:
  // Reads both streams to their ends at once: a child that fills one pipe
  // while the other is read would otherwise stall.
  void drain(std::string& out, std::string& err) {
    pollfd p[2] = {{stdout_fd, POLLIN, 0}, {stderr_fd, POLLIN, 0}};
    std::string* into[2] = {&out, &err};
    char chunk[4096];
    while (p[0].fd >= 0 || p[1].fd >= 0) {
      // Gives up after 30 s without output on either stream.
      if (poll(p, 2, 30000) <= 0) break;
      for (int i = 0; i < 2; ++i) {
        if (p[i].fd < 0 || !(p[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        ssize_t n = read(p[i].fd, chunk, sizeof chunk);
        // poll ignores negative descriptors, so a finished stream drops out and the loop ends with
        // both.
        if (n <= 0)
          p[i].fd = -1;
        else
          into[i]->append(chunk, static_cast<size_t>(n));
      }
    }
  }
  int stdin_fd = -1, stdout_fd = -1, stderr_fd = -1;
  int status = 0;
  bool waited = false;
  std::string pending, seen;
};

inline Outcome run(const std::vector<std::string>& args) {
  Process p(args);
  return p.finish();
}

// The file outlives the call; the caller unlinks it.
inline std::string write_accounts(const std::string& text) {
  char name[] = "/tmp/kestrix-accounts-XXXXXX";
  int fd = mkstemp(name);
  if (::write(fd, text.data(), text.size()) < 0) ADD_FAILURE() << "accounts";
  close(fd);
  return name;
}

// A gateway on free ports with two accounts, reports and echoes.
class ToolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    accounts = write_accounts(
        "# test accounts\n901234 s3cret 10658888\n\n90123  other  1065999  # short code\n");
    gateway = std::make_unique<Process>(
        std::vector<std::string>{"gateway", "--listen", "127.0.0.1:0", "--mo-listen", "127.0.0.1:0",
                                 "--accounts", accounts, "--report", "--echo", "--timeout", "5"});
    std::smatch m;
    ASSERT_TRUE(gateway->wait_line(
        std::regex(R"(listening on 127\.0\.0\.1:(\d+), MO port 127\.0\.0\.1:(\d+))"), m));
    port = m[1];
    mo_port = m[2];
  }
  void TearDown() override {
    if (gateway) gateway->finish(SIGTERM);
    unlink(accounts.c_str());
  }
  std::vector<std::string> sp(const std::string& command, const std::string& mode = "single",
                              const std::string& sp_id = "901234",
                              const std::string& password = "s3cret") {
    return {command,     "--gateway", "127.0.0.1:" + port,
            "--sp-id",   sp_id,       "--password",
            password,    "--mode",    mode,
            "--mt-port", port,        "--mo-port",
            mo_port,     "--wait",    "5",
            "--timeout", "5"};
  }
  std::unique_ptr<Process> gateway;
  std::string accounts, port, mo_port;
};

inline std::string write_file(const std::string& text) {
  return write_accounts(text);
}

// An empty file for a send's --out; the caller removes it.
inline std::string out_file() {
  char name[] = "/tmp/kestrix-send-out-XXXXXX";
  close(mkstemp(name));
  return name;
}

inline std::string numbers_file(int count) {
  std::string text = "# numbers of the test\n\n";
  for (int i = 0; i < count; ++i) text += std::to_string(13900000000LL + i) + "\n";
  return write_file(text);
}

inline std::vector<std::string> lines_of(const std::string& text) {
  // A final newline adds no empty last line.
  std::vector<std::string> lines;
  std::stringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

}  // namespace tool_test
