// TZqTcpClient against real loopback listeners.
#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <string>

#include "SocketPlatform.h"
#include "link_test_support.h"
#include "zqSocket.h"

namespace halden {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

std::unique_ptr<net::TcpSocket> AcceptOne(net::TcpListener& listener) {
  std::unique_ptr<net::TcpSocket> peer;
  test::WaitUntil([&] { return (peer = listener.Accept()) != nullptr; });
  return peer;
}

bool ConnectTo(TZqTcpClient& client, const net::TcpListener& listener) {
  client.SetRemoteHost("127.0.0.1");
  client.SetRemotePort(listener.Port());
  return client.ConnectTimeout(100);
}

TEST(TZqTcpClient, ConnectionAttemptAlwaysLastsItsTimeAndFailureLeavesItClosed) {
  net::TcpListener listener("127.0.0.1", 0);
  const struct {
    const char* name;
    std::string host;
    std::uint16_t port;
    bool connects;
  } cases[] = {{"listening peer", "127.0.0.1", listener.Port(), true},
               {"closed port", "127.0.0.1", test::ClosedLoopbackPort(), false},
               {"no address", "", listener.Port(), false}};
  for (const auto& c : cases) {
    TZqTcpClient client;
    client.SetRemoteHost(c.host);
    client.SetRemotePort(c.port);
    const auto start = Clock::now();
    EXPECT_EQ(client.ConnectTimeout(100), c.connects) << c.name;
    EXPECT_GE(Clock::now() - start, 100ms) << c.name;
    EXPECT_EQ(client.Connected(), c.connects) << c.name;
    if (!c.connects) {
      EXPECT_FALSE(client.SelectForRead(0)) << c.name;
      EXPECT_EQ(client.SendBuf("x", 1), -1) << c.name;
    }
  }
}

TEST(TZqTcpClient, CarriesBytesBothWaysAndReportsTheEndOfStream) {
  net::TcpListener listener("127.0.0.1", 0);
  TZqTcpClient client;
  ASSERT_TRUE(ConnectTo(client, listener));
  auto peer = AcceptOne(listener);
  ASSERT_TRUE(peer);

  const std::array<std::uint8_t, 4> hello{1, 2, 3, 4};
  EXPECT_EQ(client.SendBuf(hello.data(), 4), 4);
  std::array<std::uint8_t, 8> got{};
  ASSERT_TRUE(test::WaitUntil([&] { return peer->Peek(got.data(), got.size()) == 4; }));
  EXPECT_EQ(peer->Receive(got.data(), got.size()), 4);  // unread bytes would make the close a reset

  ASSERT_EQ(peer->SendAll(hello.data(), 4, 1000ms), 4);
  ASSERT_TRUE(client.SelectForRead(5000));
  ASSERT_TRUE(test::WaitUntil([&] { return client.PeekBuf(got.data(), 8) == 4; }));
  EXPECT_EQ(client.PeekBuf(got.data(), 8), 4) << "a peek consumes nothing";
  EXPECT_EQ(client.ReceiveBuf(got.data(), 8), 4);
  EXPECT_EQ(client.PeekBuf(got.data(), 8), -2) << "nothing left";

  peer.reset();
  ASSERT_TRUE(client.SelectForRead(5000)) << "end of stream counts as readable";
  EXPECT_EQ(client.PeekBuf(got.data(), 8), 0);
  EXPECT_TRUE(client.Connected()) << "the flag only changes on close";
  client.Close();
  EXPECT_FALSE(client.Connected());
}

TEST(TZqTcpClient, ChangingTheHostClosesTheConnectionButSettingItAgainDoesNot) {
  net::TcpListener listener("127.0.0.1", 0);
  TZqTcpClient client;
  ASSERT_TRUE(ConnectTo(client, listener));
  client.SetRemoteHost("127.0.0.1");
  EXPECT_TRUE(client.Connected());
  client.SetRemoteHost("localhost");
  EXPECT_FALSE(client.Connected());
}

}  // namespace
}  // namespace halden
