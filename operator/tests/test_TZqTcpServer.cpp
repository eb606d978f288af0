#include "TZqTcpServer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "loopback_client.h"

namespace halden {
namespace {

using test::TLoopbackClient;
using test::WaitUntil;

std::uint16_t PeerPort(const TZqClientRef& client) { return client->PeerPort(); }

class ZqTcpServerTest : public ::testing::Test {
 protected:
  // Members initialise in declaration order, so the server must come before the clients that ask
  // for its port. Port 0 lets the system pick a free one.
  std::unique_ptr<TZqTcpServer> server_ = std::make_unique<TZqTcpServer>("127.0.0.1", 0);
  TLoopbackClient first_{server_->Port()};
  // The second connects only once the first is listed, so the order is known.
  bool firstListed_ = WaitUntil([this] { return server_->Count() == 1; });
  TLoopbackClient second_{server_->Port()};
  // An initialiser can't hold an ASSERT, so the result is kept and tests assert it before relying
  // on indexes.
  bool secondListed_ = WaitUntil([this] { return server_->Count() == 2; });
};

TEST_F(ZqTcpServerTest, ListsClientsInAcceptOrder) {
  ASSERT_TRUE(firstListed_ && secondListed_);
  EXPECT_EQ(PeerPort(server_->Client(0)), first_.LocalPort());
  EXPECT_EQ(PeerPort(server_->Client(1)), second_.LocalPort());
  EXPECT_EQ(server_->Client(2), nullptr);
  EXPECT_EQ(server_->Clients().size(), 2u);
}

TEST_F(ZqTcpServerTest, CopyIsRefreshedOnlyWhenTheListChanged) {
  ASSERT_TRUE(firstListed_ && secondListed_);
  std::vector<TZqClientRef> copy;
  // Starting from 0 makes the first call fill the copy; the call updates the version, so repeating
  // it reports no change.
  std::uint64_t version = 0;
  ASSERT_TRUE(server_->ClientsIfChanged(copy, version));
  EXPECT_EQ(copy.size(), 2u);
  EXPECT_FALSE(server_->ClientsIfChanged(copy, version));
  ASSERT_TRUE(server_->Remove(copy[0].get()));
  ASSERT_TRUE(server_->ClientsIfChanged(copy, version));
  ASSERT_EQ(copy.size(), 1u);
  EXPECT_EQ(PeerPort(copy[0]), second_.LocalPort());
  TLoopbackClient third(server_->Port());
  // The successful poll also refreshes the copy, so its size can be checked straight afterwards.
  EXPECT_TRUE(WaitUntil([&] { return server_->ClientsIfChanged(copy, version); }));
  EXPECT_EQ(copy.size(), 2u);
}

TEST_F(ZqTcpServerTest, RemovalByIdentityLeavesOthersAlone) {
  ASSERT_TRUE(firstListed_ && secondListed_);
  // Holding this reference keeps the pointer valid for the second Remove.
  const TZqClientRef gone = server_->Client(0);
  gone->Disconnect();
  EXPECT_TRUE(server_->Remove(gone.get()));
  EXPECT_FALSE(server_->Remove(gone.get())) << "a connection is removed once";
  ASSERT_EQ(server_->Count(), 1u);
  EXPECT_EQ(PeerPort(server_->Client(0)), second_.LocalPort());
  EXPECT_TRUE(first_.WaitForClose());

  // The remaining connection still carries traffic both ways.
  const TZqClientRef kept = server_->Client(0);
  ASSERT_TRUE(second_.Send("ping"));
  ASSERT_TRUE(WaitUntil([&] {
    kept->ReceiveSome(64);
    return kept->BufferedSize() == 4;
  }));
  EXPECT_EQ(kept->TakeAll(), "ping");
  ASSERT_TRUE(kept->SendAll("pong\r\n", std::chrono::seconds(5)));
  EXPECT_EQ(second_.ReadLine(), "pong\r\n");
}

TEST_F(ZqTcpServerTest, PeerThatClosesStaysListedUntilTheConsumerNotices) {
  ASSERT_TRUE(firstListed_ && secondListed_);
  first_.Close();
  const TZqClientRef client = server_->Client(0);
  // The close has reached the server's end of the connection, and a
  // connection made after it has been listed: the accept thread went on
  // past the close without dropping anything.
  ASSERT_TRUE(WaitUntil([&] { return client->WaitReadable(0); }));
  TLoopbackClient third(server_->Port());
  ASSERT_TRUE(WaitUntil([&] { return server_->Count() == 3; }));
  EXPECT_EQ(server_->Client(0), client);
  EXPECT_TRUE(client->Connected());
  EXPECT_TRUE(WaitUntil([&] {
    return client->ReceiveSome(64) == TReadResult::EndOfStream;
  }));
}

TEST_F(ZqTcpServerTest, DestructionDisconnectsEveryClientAndKeepsHeldReferencesValid) {
  ASSERT_TRUE(firstListed_ && secondListed_);
  const TZqClientRef held = server_->Client(1);
  server_.reset();
  EXPECT_TRUE(first_.WaitForClose());
  EXPECT_TRUE(second_.WaitForClose());
  // The consumer's own reference outlives the server and is safe to use.
  EXPECT_FALSE(held->Connected());
  EXPECT_FALSE(held->SendAll("late", std::chrono::milliseconds(100)));
}

TEST(ZqTcpServer, RefusesAnAddressItCannotBind) {
  TZqTcpServer taken("127.0.0.1", 0);
  EXPECT_THROW(TZqTcpServer("127.0.0.1", taken.Port()), std::system_error);
  EXPECT_THROW(TZqTcpServer("not-an-address", 0), std::system_error);
}

// Windows refuses a port that another listener holds exclusively with
// "access denied"; the error says what happened, as on Linux.
TEST(ZqTcpServer, APortAnotherListenerHoldsIsSaidToBeInUse) {
  const struct {
    const char* holder;
    const char* second;
  } cases[] = {{"127.0.0.1", "127.0.0.1"}, {"0.0.0.0", "0.0.0.0"}, {"0.0.0.0", "127.0.0.1"}, {"127.0.0.1", "0.0.0.0"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.holder) + " held, " + c.second + " asked for");
    TZqTcpServer taken(c.holder, 0);
    try {
      TZqTcpServer second(c.second, taken.Port());
      ADD_FAILURE() << "bound a port that is held";
    } catch (const std::system_error& e) {
      const std::string what = e.what();
      EXPECT_NE(what.find("cannot bind " + std::string(c.second) + ":" + std::to_string(taken.Port()) +
                          ": Address already in use"),
                std::string::npos)
          << what;
    }
  }
}

TEST(ZqTcpServer, TakeUntilKeepsBytesAfterTheTerminator) {
  TZqTcpServer server("127.0.0.1", 0);
  TLoopbackClient client(server.Port());
  ASSERT_TRUE(WaitUntil([&] { return server.Count() == 1; }));
  const TZqClientRef conn = server.Client(0);
  ASSERT_TRUE(client.Send("one#Heighttwo#Hei"));
  ASSERT_TRUE(WaitUntil([&] {
    conn->ReceiveSome(64);
    // 10 bytes of "one#Height" plus 7 of "two#Hei".
    return conn->BufferedSize() == 17;
  }));
  EXPECT_EQ(conn->TakeUntil("#Height"), "one");
  // A partial terminator yields nothing and leaves the 7 bytes buffered.
  EXPECT_EQ(conn->TakeUntil("#Height"), std::nullopt);
  EXPECT_EQ(conn->TakeAll(), "two#Hei");
}

// A request that never ends, made of the terminator's first character,
// growing a byte at a time: each look costs the new bytes, not the whole
// request again (which made every client wait behind a few such ones).
TEST(ZqTcpServer, TakeUntilSearchesOnlyWhatIsNew) {
  TZqTcpServer server("127.0.0.1", 0);
  TLoopbackClient client(server.Port());
  ASSERT_TRUE(WaitUntil([&] { return server.Count() == 1; }));
  const TZqClientRef conn = server.Client(0);
  const std::size_t head = 60 * 1024;
  ASSERT_TRUE(client.Send(std::string(head, '#')));
  ASSERT_TRUE(WaitUntil([&] {
    conn->ReceiveSome(head);
    return conn->BufferedSize() == head;
  }));
  EXPECT_EQ(conn->TakeUntil("#Height"), std::nullopt);
  const int added = 200;
  for (int i = 0; i < added; ++i) {
    ASSERT_TRUE(client.Send("#"));
    ASSERT_TRUE(WaitUntil([&] {
      conn->ReceiveSome(16);
      return conn->BufferedSize() == head + static_cast<std::size_t>(i) + 1;
    }));
    ASSERT_EQ(conn->TakeUntil("#Height"), std::nullopt);
    ASSERT_EQ(conn->LeastLengthBefore("#Height"), conn->BufferedSize() - 1) << "only its last byte may begin a terminator";
  }
  EXPECT_LE(conn->ScannedBytes(), head + added * 8u) << "the old bytes were searched again";
  // A terminator that ends in the new bytes and began in the old ones is found.
  ASSERT_TRUE(client.Send("Height{}#Height"));
  ASSERT_TRUE(WaitUntil([&] {
    conn->ReceiveSome(64);
    return conn->BufferedSize() == head + added + 15;
  }));
  const auto first = conn->TakeUntil("#Height");
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->size(), head + added - 1);
  EXPECT_EQ(conn->TakeUntil("#Height"), "{}");
}

// A consumer that serves the connections itself (as the simulator does) and
// waits on them with WaitForClients. Every connection is listed and its
// wake-up taken before a case starts, so a count counts only the case's own
// events.
class ZqTcpServerWaitTest : public ::testing::Test {
 protected:
  static constexpr std::size_t kClients = 40;
  static constexpr std::chrono::microseconds kNoLimit{-1};

  void SetUp() override {
    for (std::size_t i = 0; i < kClients; ++i) peers_.push_back(std::make_unique<TLoopbackClient>(server_.Port()));
    ASSERT_TRUE(WaitUntil([&] { return accepted_.load() == kClients; }));
    served_ = server_.Clients();
    server_.Wake();
    ASSERT_EQ(server_.WaitForClients({}, kNoLimit), 1);
  }

  // The server's end of peer i.
  const TZqClientRef& Served(std::size_t i) const { return served_[i]; }
  bool Arrived(std::size_t i) const { return Served(i)->WaitReadable(static_cast<int>(test::kPatience.count())); }

  std::atomic<std::size_t> accepted_{0};
  TZqTcpServer server_{"127.0.0.1", 0, [this] { ++accepted_; }};
  std::vector<std::unique_ptr<TLoopbackClient>> peers_;
  std::vector<TZqClientRef> served_;
};

// Every peer's bytes reach its own connection, and one that closes among
// them is seen to close, while the rest keep sending.
TEST_F(ZqTcpServerWaitTest, ServesManyClientsWhileOneCloses) {
  const std::size_t closing = 7;
  auto message = [](std::size_t i) { return "from " + std::to_string(i) + "\n"; };
  for (std::size_t i = 0; i < kClients; ++i) {
    if (i == closing) {
      peers_[i]->Close();
    } else {
      ASSERT_TRUE(peers_[i]->Send(message(i)));
    }
  }
  std::vector<TZqClientRef> open = served_;
  std::vector<std::string> got(kClients);
  bool closeSeen = false;
  auto complete = [&] {
    for (std::size_t i = 0; i < kClients; ++i)
      if (i != closing && got[i].size() < message(i).size()) return false;
    return closeSeen;
  };
  while (!complete()) {
    ASSERT_GT(server_.WaitForClients(open, std::chrono::duration_cast<std::chrono::microseconds>(test::kPatience)), 0);
    for (std::size_t i = 0; i < kClients; ++i) {
      const auto& client = Served(i);
      TReadResult r;
      while ((r = client->ReceiveSome(64)) == TReadResult::Data) {
      }
      got[i] += client->TakeAll();
      if (r == TReadResult::EndOfStream && i == closing && !closeSeen) {
        closeSeen = true;  // not waited on again: it would stay ready for ever
        std::erase(open, client);
      }
    }
  }
  for (std::size_t i = 0; i < kClients; ++i) EXPECT_EQ(got[i], i == closing ? "" : message(i)) << "peer " << i;
}

// Each call waits on what it names then, and on nothing it named before:
// a dropped connection's bytes, or its room to send once nothing is
// queued, no longer count.
TEST_F(ZqTcpServerWaitTest, WaitsOnlyOnWhatTheCallNames) {
  const auto& a = Served(0);
  const auto& b = Served(1);
  ASSERT_TRUE(peers_[1]->Send("b"));
  ASSERT_TRUE(Arrived(1));
  EXPECT_EQ(server_.WaitForClients({a, b}, kNoLimit), 1);
  ASSERT_TRUE(peers_[0]->Send("a"));
  ASSERT_TRUE(Arrived(0));
  EXPECT_EQ(server_.WaitForClients({a}, kNoLimit), 1) << "b was dropped from the wait";
  EXPECT_EQ(server_.WaitForClients({a, b, a}, kNoLimit), 2) << "a named twice counts once";
  ASSERT_EQ(a->ReceiveSome(64), TReadResult::Data);
  EXPECT_EQ(a->TakeAll(), "a");

  a->Queue("queued");
  ASSERT_GT(a->Unsent(), 0u);
  EXPECT_EQ(server_.WaitForClients({a}, kNoLimit), 1) << "room to send the queued bytes";
  ASSERT_TRUE(a->Flush());
  ASSERT_EQ(a->Unsent(), 0u);
  EXPECT_EQ(server_.WaitForClients({a, b}, kNoLimit), 1) << "only b's bytes: a has nothing to send";
  EXPECT_EQ(peers_[0]->ReadBytes(6), "queued");

  a->Disconnect();
  EXPECT_EQ(server_.WaitForClients({a, b}, kNoLimit), 1) << "a disconnected one is not waited on";
}

// Wake() and a new connection each end a wait that has no limit once, and
// the time-out still ends one that nothing ends.
TEST_F(ZqTcpServerWaitTest, WakeAndANewConnectionEndAWaitOnce) {
  std::thread waker([this] { server_.Wake(); });
  EXPECT_EQ(server_.WaitForClients(served_, kNoLimit), 1);
  waker.join();
  TLoopbackClient late(server_.Port());
  EXPECT_EQ(server_.WaitForClients(served_, kNoLimit), 1);
  ASSERT_TRUE(WaitUntil([&] { return accepted_.load() == kClients + 1; }));
  EXPECT_EQ(server_.WaitForClients(served_, std::chrono::microseconds(300)), 0);
}

}  // namespace
}  // namespace halden
