// The gateway simulator's web console in a real browser: `kestrix gateway
// --http` as a user starts it, an SP logged in with the library's client,
// and `kestrix listen` as SPs, and headless chromium pressing the page's
// buttons.
#include <gtest/gtest.h>

#include <cstdlib>
#include <regex>

#include "support/fake_gateway.h"
#include "support/fixtures.h"
#include "support/headless_browser.h"
#include "support/quick_client.h"
#include "tool_process.h"

namespace {

using tool_test::Process;

class ConsoleInBrowser : public ::testing::Test {
 protected:
  void SetUp() override {
    kt::clear_messages();
    accounts = tool_test::write_accounts(
        "901234 s3cret 10658888\n902000 other 1065999\n903000 third 1065777\n");
    gateway = std::make_unique<Process>(
        std::vector<std::string>{"gateway", "--listen", "127.0.0.1:0", "--accounts", accounts,
                                 "--report", "--http", "127.0.0.1:0", "--timeout", "5"});
    std::smatch m;
    ASSERT_TRUE(gateway->wait_line(std::regex(R"(listening on 127\.0\.0\.1:(\d+))"), m));
    port = std::stoi(m[1]);
    ASSERT_TRUE(gateway->wait_line(
        std::regex(R"(console on (http://127\.0\.0\.1:\d+/)#token=([0-9a-f]{32})$)"), m));
    url = m[1];
    token = m[2];
    sp.log_sink = [](LogLevel, const std::string&) {};  // the library's diagnostic lines
    ASSERT_EQ(0, sp.Start("127.0.0.1", port, "901234", "s3cret", 0x30, 5, kt::record_message, 0,
                          nullptr));
    browser = std::make_unique<kt::HeadlessBrowser>();
    ASSERT_TRUE(browser->ready()) << browser->error();
    ASSERT_TRUE(browser->open(url + "#token=" + token)) << browser->error();
    // The page has drawn the gateway's state at least once.
    ASSERT_TRUE(browser->wait_for("Number(document.body.dataset.refreshed || 0) >= 1"))
        << browser->error();
  }
  void TearDown() override {
    browser.reset();
    sp.Release();
    if (gateway) {
      const tool_test::Outcome o = gateway->finish(SIGTERM);
      EXPECT_EQ(0, o.code) << o.err;  // a sanitizer's report ends it otherwise
    }
    unlink(accounts.c_str());
  }
  // Sets the form's fields by id and presses its button, as a user would.
  void fill_and_press(const std::vector<std::pair<std::string, std::string>>& fields,
                      const std::string& button) {
    std::string script = "(() => {";
    for (const auto& [id, value] : fields)
      script += "document.getElementById(" + nlohmann::json(id).dump() +
                ").value = " + nlohmann::json(value).dump() + ";";
    script +=
        "document.getElementById(" + nlohmann::json(button).dump() + ").click(); return true; })()";
    ASSERT_EQ(nlohmann::json(true), browser->evaluate(script)) << browser->error();
  }
  int submit(const std::string& text) {
    return sp.Submit(0, 1, 1, 0, 0, "SVC", 0, "", 0, 0, 0, 0, "901234", "01", "0", "", "",
                     "10658888", 1, "13900000001", 0, static_cast<uint8_t>(text.size()),
                     text.c_str(), nullptr);
  }

  std::unique_ptr<Process> gateway;
  std::string accounts, url, token;
  int port = 0;
  kt::QuickClient sp;
  std::unique_ptr<kt::HeadlessBrowser> browser;
};

TEST_F(ConsoleInBrowser, LinksTableShowsTheLoggedInSp) {
  ASSERT_TRUE(browser->wait_for(
      "[...document.querySelectorAll('#links tbody tr')].some(r => r.cells.length === 8 && "
      "r.cells[0].textContent === '901234' && r.cells[1].textContent === '10658888' && "
      "r.cells[2].textContent === '" +
      std::to_string(port) +
      "' && r.cells[3].textContent === 'single' && "
      "Number(r.cells[6].textContent) >= 1)"))
      << browser->error() << "\n"
      << browser->evaluate("document.getElementById('links').innerText").dump();
  // The SP the MO form offers is marked as logged in; the other one is not.
  EXPECT_EQ(
      nlohmann::json(
          "901234 (10658888)|902000 (1065999), not logged in|903000 (1065777), not logged in"),
      browser->evaluate(
          "[...document.getElementById('mo-sp').options].map(o => o.textContent).join('|')"));
}

TEST_F(ConsoleInBrowser, RateChangedInTheFormBringsResult8) {
  ASSERT_EQ(0, submit("before"));
  cmpp_smgtosp resp{};
  ASSERT_TRUE(kt::sp_mailbox().take(CMPP_SUBMIT_RESP, resp));
  EXPECT_EQ(0u, +resp.body.submit_resp.Result);

  fill_and_press({{"rate", "1"}}, "behaviour-apply");
  ASSERT_TRUE(
      browser->wait_for("document.getElementById('behaviour-status').textContent === "
                        "'applied to the next submits'"))
      << browser->evaluate("document.getElementById('behaviour-status').textContent").dump();

  constexpr int kBurst = 10;
  for (int i = 0; i < kBurst; ++i) ASSERT_EQ(0, submit("burst " + std::to_string(i)));
  int flow_control = 0;
  for (int i = 0; i < kBurst; ++i) {
    ASSERT_TRUE(kt::sp_mailbox().take(CMPP_SUBMIT_RESP, resp)) << "answer " << i;
    if (resp.body.submit_resp.Result == 8) ++flow_control;
  }
  EXPECT_GE(flow_control, kBurst - 2);  // one a second gets through
  // The page shows the setting in force and the refusals counted.
  EXPECT_TRUE(browser->wait_for(
      "document.getElementById('counters').innerText.includes('rate-limited (Result 8)')"
      " && /rate-limited \\(Result 8\\)\\s+([1-9]\\d*)/.test("
      "document.getElementById('counters').innerText)"));
}

TEST_F(ConsoleInBrowser, MoMessageFromTheFormReachesAListenClient) {
  Process listen(std::vector<std::string>{"listen", "--gateway",
                                          "127.0.0.1:" + std::to_string(port), "--sp-id", "902000",
                                          "--password", "other", "--json", "--timeout", "5"});
  std::smatch started;
  ASSERT_TRUE(listen.wait_line(std::regex(R"("type":"listening")"), started))
      << listen.finish(SIGTERM).err;
  ASSERT_TRUE(browser->wait_for(
      "document.getElementById('mo-sp').textContent.includes('902000 (1065999)') && "
      "!document.getElementById('mo-sp').textContent.includes('1065999), not')"));
  const auto received = [&listen](const std::string& text) {
    std::smatch m;
    if (!listen.wait_line(std::regex(R"(^\{.*"type":"mo")"), m)) return nlohmann::json();
    const nlohmann::json line = nlohmann::json::parse(listen.matched_line, nullptr, false);
    EXPECT_EQ(text, line.value("text", "")) << listen.matched_line;
    return line;
  };

  fill_and_press(
      {{"mo-sp", "1065999"}, {"mo-from", "13900000077"}, {"mo-text", "你好, from the console"}},
      "mo-send");
  nlohmann::json line = received("你好, from the console");
  EXPECT_EQ("13900000077", line.value("from", ""));
  EXPECT_EQ("1065999", line.value("to", ""));
  EXPECT_EQ(1, line.value("parts", 0));
  EXPECT_TRUE(browser->wait_for("document.getElementById('mo-status').textContent === 'sent'"));

  // A long text goes in parts and arrives joined.
  std::string long_text;
  for (int i = 0; i < 60; ++i) long_text += "春节快乐 " + std::to_string(i) + " ";
  fill_and_press({{"mo-text", long_text}}, "mo-send");
  line = received(long_text);
  EXPECT_GE(line.value("parts", 0), 3);
  EXPECT_TRUE(
      browser->wait_for("document.getElementById('mo-status').textContent === 'sent' && "
                        "!document.getElementById('mo-send').disabled"));

  // Sent to an SP that is not logged in, the page says so.
  fill_and_press({{"mo-sp", "1065777"}, {"mo-text", "nobody"}}, "mo-send");
  EXPECT_TRUE(browser->wait_for(
      "document.getElementById('mo-status').textContent.includes('no receiving link')"));
  EXPECT_EQ(0, listen.finish(SIGTERM).code);
}

// A form says what it did only once the server answered, and refuses what
// it cannot send with the field named; every time shown is local time.
TEST_F(ConsoleInBrowser, FormsRefuseByNameAndTimesAreLocal) {
  fill_and_press({{"rate", "2"}}, "behaviour-apply");
  ASSERT_TRUE(
      browser->wait_for("document.getElementById('behaviour-status').textContent === "
                        "'applied to the next submits'"));
  // Typing makes that outcome old; an empty Rate is explained, not sent.
  ASSERT_EQ(
      nlohmann::json(true),
      browser->evaluate("(() => { const r = document.getElementById('rate'); r.value = '';"
                        " r.dispatchEvent(new Event('input', {bubbles: true}));"
                        " return document.getElementById('behaviour-status').textContent === '';"
                        " })()"));
  fill_and_press({{"rate", ""}}, "behaviour-apply");
  EXPECT_EQ(
      nlohmann::json("Rate: enter a number of submits per second (0 means no limit)|error|rate"),
      browser->evaluate("(() => { const o = document.getElementById('behaviour-status');"
                        " return o.textContent + '|' + o.className + '|' + "
                        "document.activeElement.id; })()"));
  fill_and_press({{"rate", "0"}}, "behaviour-apply");  // 0 is no limit, said so in the label
  ASSERT_TRUE(
      browser->wait_for("document.getElementById('behaviour-status').textContent === "
                        "'applied to the next submits' && "
                        "document.getElementById('rate').value === '0'"));

  fill_and_press({{"mo-from", "abc"}, {"mo-text", "x"}}, "mo-send");
  EXPECT_EQ(nlohmann::json("From: enter a terminal number of 5 to 21 digits|error"),
            browser->evaluate("document.getElementById('mo-status').textContent + '|' + "
                              "document.getElementById('mo-status').className"));

  // Events and the header in one zone, the browser's, with its offset named.
  ASSERT_TRUE(browser->wait_for("document.querySelectorAll('#events li').length > 0"));
  EXPECT_EQ(nlohmann::json(true),
            browser->evaluate("(() => { const z = -new Date().getTimezoneOffset();"
                              " const two = (n) => String(n).padStart(2, '0');"
                              " const want = 'times are local, UTC' + (z < 0 ? '-' : '+') + "
                              "two(Math.floor(Math.abs(z) / 60))"
                              " + ':' + two(Math.abs(z) % 60);"
                              " const li = document.querySelector('#events li').textContent;"
                              " return document.getElementById('zone').textContent === want &&"
                              " /^\\d\\d:\\d\\d:\\d\\d  /.test(li); })()"));
  // The counters say what they count.
  EXPECT_EQ(nlohmann::json(true),
            browser->evaluate("[...document.querySelectorAll('#counters dt')].every(dt => "
                              "dt.title.length > 10)"));
}

// Without the token the page reads nothing; at a phone's 390 px nothing is cut.
TEST_F(ConsoleInBrowser, NeedsTheTokenAndFitsAPhone) {
  ASSERT_TRUE(browser->set_viewport(390, 844)) << browser->error();
  ASSERT_TRUE(browser->wait_for("document.querySelectorAll('#links tbody tr td').length >= 8"));
  EXPECT_EQ(nlohmann::json(true),
            browser->evaluate("document.documentElement.scrollWidth <= 390 && "
                              "[...document.querySelectorAll('section, header')].every(s => "
                              "s.getBoundingClientRect().right <= 390)"))
      << browser->evaluate("document.documentElement.scrollWidth").dump();
  if (const char* dir = std::getenv("KESTRIX_SCREENSHOT_DIR")) {
    EXPECT_TRUE(browser->screenshot(std::string(dir) + "/console-phone.png"));
  }
  ASSERT_EQ(nlohmann::json(true),
            browser->evaluate("(() => { sessionStorage.clear(); const t = "
                              "document.getElementById('token'); t.value = '';"
                              " t.dispatchEvent(new Event('change')); return true; })()"));
  EXPECT_TRUE(
      browser->wait_for("document.getElementById('refreshed').textContent === "
                        "'enter the token printed at the start'"));
  ASSERT_EQ(nlohmann::json(true),
            browser->evaluate("(() => { const t = document.getElementById('token');"
                              " t.value = '0123456789abcdef0123456789abcdef';"
                              " t.dispatchEvent(new Event('change')); return true; })()"));
  EXPECT_TRUE(
      browser->wait_for("document.getElementById('refreshed').textContent === "
                        "'cannot reach the gateway: the gateway refused that token'"));
}

TEST(ConsoleOptions, UsageErrorsAndTheTokenFile) {
  const std::string accounts = tool_test::write_accounts("901234 s3cret 10658888\n");
  const std::string short_token = tool_test::write_file("tooshort\n");
  const std::string good_token = tool_test::write_file("console-token-0123456789\n");
  const std::vector<std::string> base = {"gateway", "--listen", "127.0.0.1:0", "--accounts",
                                         accounts};
  const struct {
    std::vector<std::string> extra;
    const char* error;
  } cases[] = {
      {{"--http", "localhost:8080"}, "--http: expected IP:PORT"},
      {{"--http", "127.0.0.1:99999"}, "--http: expected IP:PORT"},
      {{"--http-token-file", good_token}, "--http"},
      {{"--http", "127.0.0.1:0", "--http-token-file", short_token},
       "16 to 256 printable characters"},
      {{"--http", "127.0.0.1:0", "--http-token-file", "/nonexistent/token"},
       "cannot read /nonexistent/token"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = base;
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    const tool_test::Outcome o = tool_test::run(args);
    EXPECT_EQ(2, o.code) << c.extra.back();
    EXPECT_NE(std::string::npos, o.err.find(c.error)) << o.err;
  }
  // A token from a file is not printed.
  Process gateway(std::vector<std::string>{"gateway", "--listen", "127.0.0.1:0", "--accounts",
                                           accounts, "--http", "127.0.0.1:0", "--http-token-file",
                                           good_token});
  EXPECT_TRUE(gateway.wait_line("(token from --http-token-file)"));
  const tool_test::Outcome o = gateway.finish(SIGTERM);
  EXPECT_EQ(0, o.code);
  EXPECT_EQ(std::string::npos, (o.out + o.err).find("console-token-0123456789"));
  for (const std::string& f : {accounts, short_token, good_token}) unlink(f.c_str());
}

}  // namespace
