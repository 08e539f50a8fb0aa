#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <iterator>
#include <thread>

#include "support/fixtures.h"

namespace {

// Makes `s` a listener on 127.0.0.1 at a port the system picks: the code of
// the first step that fails, 0 when all succeed.
int listen_on_loopback(TCPSocket& s, int backlog = 1) {
  if (const int r = s.Create(1)) return r;
  if (const int r = s.Bind(0, "127.0.0.1")) return r;
  return s.Listen(backlog);
}

int fd_of(const TCPSocket& s) {
  return static_cast<int>(static_cast<unsigned int>(s));
}

TEST(TcpSocket, PartialDataThenClose) {
  kt::LoopbackPair pair;
  kt::write_all(fd_of(pair.server), {1, 2, 3, 4, 5});
  pair.server.Close();
  unsigned char buffer[12] = {};
  EXPECT_EQ(-1, pair.client.Receive(buffer, 12, 5));
  const unsigned char expected[5] = {1, 2, 3, 4, 5};
  EXPECT_EQ(0, memcmp(buffer, expected, 5));
}

TEST(TcpSocket, ZeroTimeoutPolls) {
  kt::LoopbackPair pair;
  unsigned char byte;
  EXPECT_EQ(5, pair.client.Receive(&byte, 1, 0));
  EXPECT_EQ(0, pair.client.Receive(&byte, 0, 0));  // nothing asked, nothing waited for
  EXPECT_EQ(0, pair.client.Send(&byte, -3, 0));
}

TEST(TcpSocket, SendAndReceiveWholeBuffers) {
  kt::LoopbackPair pair;
  std::vector<unsigned char> big(1 << 20);
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<unsigned char>(i * 31);
  std::thread writer(
      [&] { EXPECT_EQ(0, pair.client.Send(big.data(), static_cast<int>(big.size()), 5)); });
  std::vector<unsigned char> got(big.size());
  EXPECT_EQ(0, pair.server.Receive(got.data(), static_cast<int>(got.size()), 5));
  writer.join();
  EXPECT_EQ(big, got);
}

// Many small reads from one burst (several buffers' worth, so refills meet
// pieces split across them), and reads larger than the buffer between them:
// every byte once, in order.
TEST(TcpSocket, BufferedReadsKeepTheStreamWhole) {
  kt::LoopbackPair pair;
  const size_t total = 3 * TCPSocket::kReceiveBuffer + 1000;
  kt::Bytes sent(total);
  for (size_t i = 0; i < total; ++i) sent[i] = static_cast<unsigned char>(i * 7 + i / 251);
  std::thread writer(
      [&] { EXPECT_EQ(0, pair.client.Send(sent.data(), static_cast<int>(total), 5)); });
  kt::Bytes got(total);
  const int pieces[] = {12, 168, 1, TCPSocket::kReceiveBuffer + 5, 12, 4084, 24};
  size_t at = 0;
  for (size_t k = 0; at < total; ++k) {
    int n = std::min<int>(pieces[k % std::size(pieces)], static_cast<int>(total - at));
    ASSERT_EQ(0, pair.server.Receive(got.data() + at, n, 5)) << at;
    at += static_cast<size_t>(n);
  }
  writer.join();
  EXPECT_EQ(sent, got);
  unsigned char byte;
  EXPECT_EQ(5, pair.server.Receive(&byte, 1, 0));  // nothing was invented
}

// Bytes buffered from one connection are never served as another's: not
// after Close and Create, not after Accept into the same object, and not
// to a copy.
TEST(TcpSocket, BufferedBytesStayWithTheirConnection) {
  kt::LoopbackPair first;
  kt::write_all(fd_of(first.server), {1, 2, 3, 4, 5, 6});
  unsigned char got[4] = {};
  ASSERT_EQ(0, first.client.Receive(got, 2, 5));  // 3..6 now sit in the buffer
  TCPSocket copy(first.client);
  EXPECT_EQ(5, copy.Receive(got, 1, 0));

  TCPSocket listener;
  ASSERT_EQ(0, listen_on_loopback(listener, 4));
  first.client.Close();
  ASSERT_EQ(0, first.client.Create(1));
  ASSERT_EQ(0, first.client.Connect("127.0.0.1", listener.local_port(), 5));
  TCPSocket peer;
  ASSERT_EQ(0, listener.Accept(peer));
  EXPECT_EQ(5, first.client.Receive(got, 1, 0));
  kt::write_all(fd_of(peer), {9, 8});
  ASSERT_EQ(0, first.client.Receive(got, 2, 5));
  EXPECT_EQ(9, got[0]);
  EXPECT_EQ(8, got[1]);

  // Accept into an object that holds buffered bytes of another connection.
  kt::write_all(fd_of(first.client), {7, 7, 7});
  ASSERT_EQ(0, peer.Receive(got, 1, 5));  // two 7s buffered in `peer`
  TCPSocket again;
  ASSERT_EQ(0, again.Create(1));
  ASSERT_EQ(0, again.Connect("127.0.0.1", listener.local_port(), 5));
  TCPSocket old = peer;
  ASSERT_EQ(0, listener.Accept(peer));
  EXPECT_EQ(5, peer.Receive(got, 1, 0));
  old.Close();
  peer.Close();
  again.Close();
  listener.Close();
}

TEST(TcpSocket, SendToClosedPeerFailsWithoutSignal) {
  kt::LoopbackPair pair;
  pair.server.Close();
  unsigned char data[4096] = {};
  int result = 0;
  for (int i = 0; i < 100 && result == 0; ++i) result = pair.client.Send(data, sizeof data, 5);
  EXPECT_EQ(10054, result);  // reset / broken pipe, and the process is still here
}

TEST(TcpSocket, CloseIsIdempotent) {
  TCPSocket none;
  EXPECT_EQ(0, none.Close());
  TCPSocket s;
  ASSERT_EQ(0, s.Create(1));
  EXPECT_EQ(0, s.Close());
  EXPECT_EQ(0u, static_cast<unsigned int>(s));
  EXPECT_EQ(0, s.Close());
}

TEST(TcpSocket, OperationsWithoutSocketFailCleanly) {
  TCPSocket none;
  unsigned char byte = 0;
  EXPECT_EQ(10038, none.Send(&byte, 1, 0));
  EXPECT_EQ(10038, none.Receive(&byte, 1, 0));
  EXPECT_EQ(10038, none.Listen(1));
}

TEST(TcpSocket, AddressesAreNeverLookedUp) {
  TCPSocket s;
  ASSERT_EQ(0, s.Create(1));
  EXPECT_EQ(10049, s.Connect("localhost", 7890));
  EXPECT_EQ(10049, s.Connect("localhost", 7890, 1));
  EXPECT_EQ(10049, s.Connect(nullptr, 7890));
  EXPECT_EQ(10049, s.Bind(0, "not-an-address"));
  s.Close();
}

TEST(TcpSocket, ConnectRefusedAndReached) {
  TCPSocket listener;
  ASSERT_EQ(0, listen_on_loopback(listener));
  uint16_t port = listener.local_port();
  ASSERT_NE(0, port);

  TCPSocket client;
  ASSERT_EQ(0, client.Create(1));
  EXPECT_EQ(0, client.Connect("127.0.0.1", port, 5));
  TCPSocket accepted;
  ASSERT_EQ(0, listener.Accept(accepted));
  EXPECT_EQ("127.0.0.1", accepted.peer_address());
  client.Close();
  accepted.Close();
  listener.Close();

  // Nothing listens there any more.
  TCPSocket refused;
  ASSERT_EQ(0, refused.Create(1));
  EXPECT_EQ(10061, refused.Connect("127.0.0.1", port));
  refused.Close();
  ASSERT_EQ(0, refused.Create(1));
  EXPECT_EQ(10061, refused.Connect("127.0.0.1", port, 5));
  refused.Close();
}

TEST(TcpSocket, BindNullOrEmptyMeansAllInterfaces) {
  for (const char* address : {static_cast<const char*>(nullptr), ""}) {
    TCPSocket s;
    ASSERT_EQ(0, s.Create(1));
    ASSERT_EQ(0, s.Bind(0, address));
    sockaddr_in sa{};
    socklen_t len = sizeof sa;
    ASSERT_EQ(0, getsockname(fd_of(s), reinterpret_cast<sockaddr*>(&sa), &len));
    EXPECT_EQ(htonl(INADDR_ANY), sa.sin_addr.s_addr);
    s.Close();
  }
}

TEST(TcpSocket, PortInUseIsRefused) {
  TCPSocket first, second;
  ASSERT_EQ(0, listen_on_loopback(first));
  ASSERT_EQ(0, second.Create(1));
  EXPECT_EQ(10048, second.Bind(first.local_port(), "127.0.0.1"));
  first.Close();
  second.Close();
}

TEST(TcpSocket, AcceptInterruptedByCloseFromAnotherThread) {
  TCPSocket listener;
  ASSERT_EQ(0, listen_on_loopback(listener));
  TCPSocket closer = listener;  // a copy names the same socket
  TCPSocket peer;
  int result = -2;
  std::thread acceptor([&] { result = listener.Accept(peer); });
  // However early the close comes, the accept must end.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  closer.Close();
  acceptor.join();
  EXPECT_EQ(0, result);
  EXPECT_EQ(TCPSocket::kInvalid, static_cast<unsigned int>(peer));
}

TEST(TcpSocket, DestroyingLeavesTheConnectionOpen) {
  kt::LoopbackPair pair;
  { TCPSocket copy = pair.client; }
  unsigned char byte = 42;
  EXPECT_EQ(0, pair.client.Send(&byte, 1, 5));
  unsigned char got = 0;
  EXPECT_EQ(0, pair.server.Receive(&got, 1, 5));
  EXPECT_EQ(42, got);
}

TEST(TcpSocket, DescriptorZeroIsNeverAHandle) {
  int saved = dup(0);
  ASSERT_GE(saved, 0);
  close(0);
  TCPSocket s;
  int created = s.Create(1);
  dup2(saved, 0);
  close(saved);
  ASSERT_EQ(0, created);
  EXPECT_NE(0u, static_cast<unsigned int>(s));
  s.Close();
}

// A Close on another thread while Send and Receive spin on the socket: no
// call may reach descriptor 0 (made a socket here, with bytes waiting, so
// that a stray send or recv shows on it).
TEST(TcpSocket, CloseDuringTransfersNeverReachesDescriptorZero) {
#if defined(__SANITIZE_THREAD__)
  GTEST_SKIP()
      << "closes a descriptor under a running transfer on purpose, which ThreadSanitizer reports";
#endif
  int zero[2];
  ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, zero));
  const int saved = dup(0);
  ASSERT_GE(saved, 0);
  ASSERT_EQ(0, dup2(zero[0], 0));
  const unsigned char waiting[64] = {};
  ASSERT_EQ(64, ::write(zero[1], waiting, sizeof waiting));
  // One socket created and closed over and over while two threads send
  // and receive on it.
  TCPSocket s;
  std::atomic<bool> done{false};
  auto spin = [&](bool sending) {
    unsigned char byte = 1;
    while (!done) {
      if (sending)
        s.Send(&byte, 1, 0);
      else
        s.Receive(&byte, 1, 0);
    }
  };
  std::thread sender(spin, true), receiver(spin, false);
  for (int i = 0; i < 20000; ++i) {
    ASSERT_EQ(0, s.Create(1));
    s.Close();
  }
  done = true;
  sender.join();
  receiver.join();
  int pending = 0;
  ioctl(0, FIONREAD, &pending);
  unsigned char stray = 0;
  const ssize_t sent_to_zero = recv(zero[1], &stray, 1, MSG_DONTWAIT);
  dup2(saved, 0);
  close(saved);
  close(zero[0]);
  close(zero[1]);
  EXPECT_EQ(64, pending);      // nothing read from descriptor 0
  EXPECT_LT(sent_to_zero, 1);  // nothing written to it
}

}  // namespace
