// Every command that serves HTTP owns its address: started on one that is
// taken, it says so and exits 1. The address is held here with SO_REUSEPORT,
// so that a server which set it too would share the port and start.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "support/fixtures.h"
#include "tool_process.h"

namespace {

TEST(ExclusivePort, ASecondServerOnATakenAddressFailsAtStart) {
  int held = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int on = 1;
  ASSERT_EQ(setsockopt(held, SOL_SOCKET, SO_REUSEPORT, &on, sizeof on), 0);
  ASSERT_EQ(setsockopt(held, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on), 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(held, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(listen(held, 16), 0);
  socklen_t length = sizeof address;
  ASSERT_EQ(getsockname(held, reinterpret_cast<sockaddr*>(&address), &length), 0);
  const std::string where = "127.0.0.1:" + std::to_string(ntohs(address.sin_port));

  const std::string dir = kt::make_temp_dir("port", {{"secret.txt", "a-shared-secret\n"}});
  ASSERT_FALSE(dir.empty());
  std::ofstream(dir + "/serve.toml")
      << "[service]\nlisten = \"" << where << "\"\nstore = \"sqlite:" << dir << "/k.db\"\n"
      << "[[account]]\nname = \"cm\"\ngateway = \"127.0.0.1:9\"\nsp_id = \"901234\"\n"
         "password_file = \"secret.txt\"\nsrc_id = \"10658888\"\n";
  const struct {
    const char* name;
    std::vector<std::string> args;
  } commands[] = {
      {"serve", {"serve", "--config", dir + "/serve.toml"}},
      {"gateway --http", {"gateway", "--listen", "127.0.0.1:0", "--accept-any", "--http", where}},
      {"hooks", {"hooks", "--listen", where, "--secret-file", dir + "/secret.txt"}},
  };
  for (const auto& c : commands) {
    tool_test::Outcome o = tool_test::run(c.args);
    EXPECT_EQ(o.code, 1) << c.name << ": " << o.out << o.err;
    EXPECT_NE(o.err.find(where + ": the address is already in use"), std::string::npos)
        << c.name << ": " << o.err;
  }
  close(held);
  std::filesystem::remove_all(dir);
}

}  // namespace
