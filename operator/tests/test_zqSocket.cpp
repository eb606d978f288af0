// TZqTcpClient against real loopback listeners.
#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <string>

#include "TZqTcpServer.h"
#include "link_test_support.h"
#include "zqSocket.h"

namespace halden {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Exercises the TCP client against listeners opened in the same process on loopback. Each test
// starts its own server on port 0 and reads the chosen port back with Port(), so no fixed port is
// needed. A client has to connect before AcceptOne can fetch the server's end of the connection.
// The steps inside a test build on one another, since they share that connection and its unread
// bytes.
TZqClientRef AcceptOne(const TZqTcpServer& server) {
  test::WaitUntil([&] { return server.Count() > 0; });
  return server.Client(0);
}

// An attempt takes at least the 100 ms given here even when it succeeds, so each call adds that
// much to a test's running time.
bool ConnectTo(TZqTcpClient& client, const TZqTcpServer& server) {
  client.SetRemoteHost("127.0.0.1");
  client.SetRemotePort(server.Port());
  return client.ConnectTimeout(100);
}

TEST(TZqTcpClient, ConnectionAttemptAlwaysLastsItsTimeAndFailureLeavesItClosed) {
  TZqTcpServer listener("127.0.0.1", 0);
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
    // Loopback accepts or refuses almost at once, so only an attempt stretched to its full time
    // passes this lower bound.
    EXPECT_GE(Clock::now() - start, 100ms) << c.name;
    EXPECT_EQ(client.Connected(), c.connects) << c.name;
    if (!c.connects) {
      EXPECT_FALSE(client.SelectForRead(0)) << c.name;
      EXPECT_EQ(client.SendBuf("x", 1), -1) << c.name;
    }
  }
}

TEST(TZqTcpClient, CarriesBytesBothWaysAndReportsTheEndOfStream) {
  TZqTcpServer listener("127.0.0.1", 0);
  TZqTcpClient client;
  ASSERT_TRUE(ConnectTo(client, listener));
  auto peer = AcceptOne(listener);
  ASSERT_TRUE(peer);

  const std::array<std::uint8_t, 4> hello{1, 2, 3, 4};
  EXPECT_EQ(client.SendBuf(hello.data(), 4), 4);
  std::array<std::uint8_t, 8> got{};
  // Unread bytes would make the peer's close a reset.
  ASSERT_TRUE(test::WaitUntil([&] {
    peer->ReceiveSome(8);
    return peer->BufferedSize() >= 4;
  }));
  EXPECT_EQ(peer->TakeAll(), std::string("\1\2\3\4", 4));

  ASSERT_TRUE(peer->SendAll(std::string_view(reinterpret_cast<const char*>(hello.data()), 4), 1000ms));
  ASSERT_TRUE(client.SelectForRead(5000));
  std::size_t count = 0;
  // Readable means only that something has arrived: a first peek may see 2 bytes and a later one
  // all 4. Repeating it loses nothing, because the bytes stay queued.
  ASSERT_TRUE(test::WaitUntil([&] { return client.Peek(got.data(), 8, count) == TReadResult::Data && count == 4; }));
  EXPECT_EQ(client.Peek(got.data(), 8, count), TReadResult::Data);
  EXPECT_EQ(count, 4u) << "a peek consumes nothing";
  EXPECT_EQ(client.Receive(got.data(), 8, count), TReadResult::Data);
  EXPECT_EQ(count, 4u);
  // WouldBlock tells an open but empty connection from EndOfStream, which needs the peer's close.
  EXPECT_EQ(client.Peek(got.data(), 8, count), TReadResult::WouldBlock) << "nothing left";
  EXPECT_EQ(client.Receive(got.data(), 8, count), TReadResult::WouldBlock);
  EXPECT_EQ(count, 0u);

  peer->Disconnect();
  // The close takes a moment to arrive; without this wait the peek could still see WouldBlock.
  ASSERT_TRUE(client.SelectForRead(5000)) << "end of stream counts as readable";
  EXPECT_EQ(client.Peek(got.data(), 8, count), TReadResult::EndOfStream);
  EXPECT_EQ(client.Receive(got.data(), 8, count), TReadResult::EndOfStream);
  EXPECT_EQ(count, 0u);
  EXPECT_TRUE(client.Connected()) << "the flag only changes on close";
  client.Close();
  EXPECT_FALSE(client.Connected());
  EXPECT_EQ(client.Peek(got.data(), 8, count), TReadResult::Error) << "closed";
  EXPECT_EQ(client.Receive(got.data(), 8, count), TReadResult::Error) << "closed";
}

TEST(TZqTcpClient, ChangingTheHostClosesTheConnectionButSettingItAgainDoesNot) {
  TZqTcpServer listener("127.0.0.1", 0);
  TZqTcpClient client;
  ASSERT_TRUE(ConnectTo(client, listener));
  client.SetRemoteHost("127.0.0.1");
  EXPECT_TRUE(client.Connected());
  // Usually the same machine, yet the different text is enough to close the connection.
  client.SetRemoteHost("localhost");
  EXPECT_FALSE(client.Connected());
}

}  // namespace
}  // namespace halden
