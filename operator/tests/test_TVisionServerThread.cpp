// The vision server against a fake driver: the request rules, framing on a
// real loopback connection, and bad input that must not stop the server.
#include <gtest/gtest.h>
#ifdef _WIN32
#include <windows.h>
#endif

#include <atomic>
#include <fstream>
#include <limits>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <vector>

#include "ProcessLimits.h"
#include "TAddressFilter.h"
#include "THaldLog.h"
#include "TVisionServerThread.h"
#include "TZqTcpServer.h"
#include "loopback_client.h"

namespace halden {
namespace {

using json = nlohmann::json;
using test::TLoopbackClient;
using test::WaitUntil;

constexpr int CheckNum = 4711;

// Text a vision PC sends, in the character set the server reads requests in:
// the locale's on POSIX (UTF-8, as the source is), the ANSI code page on
// Windows (GBK on the Chinese systems the program runs on; the Wine runner
// picks it). Empty when the code page has no such characters.
std::string InRequestCharset(const std::string& utf8) {
#ifdef _WIN32
  const int n = ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
  std::wstring wide(static_cast<std::size_t>(n), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), wide.data(), n);
  BOOL lossy = FALSE;
  const int m =
      ::WideCharToMultiByte(CP_ACP, WC_NO_BEST_FIT_CHARS, wide.data(), n, nullptr, 0, nullptr, &lossy);
  std::string out(static_cast<std::size_t>(m), '\0');
  ::WideCharToMultiByte(CP_ACP, WC_NO_BEST_FIT_CHARS, wide.data(), n, out.data(), m, nullptr, &lossy);
  return lossy ? std::string() : out;
#else
  return utf8;
#endif
}

// Stands in for the driver: a connection flag, a height and a record of moves.
struct FakeDriver {
  std::atomic<bool> connected{true};
  std::atomic<double> curZ{12.345};
  std::atomic<bool> moveAccepted{true};
  std::mutex mutex;
  std::vector<double> moves;

  TVisionBackend Backend() {
    return {[this] { return connected.load(); },
            [this](double z) {
              std::lock_guard lock(mutex);
              moves.push_back(z);
              return moveAccepted.load();
            },
            [this] { return curZ.load(); }};
  }
  std::vector<double> Moves() {
    std::lock_guard lock(mutex);
    return moves;
  }
};

std::string Request(int cmd, std::optional<double> zpos = std::nullopt, int check = CheckNum) {
  json j = {{"CheckoutNum", check}, {"CMDID", cmd}};
  if (zpos) j["Zpos"] = *zpos;
  return j.dump() + "#Height";
}

json ParseReply(const std::optional<std::string>& line) {
  if (!line || line->size() < 2 || line->substr(line->size() - 2) != "\r\n") return nullptr;
  return json::parse(line->substr(0, line->size() - 2), nullptr, false);
}

class VisionServerTest : public ::testing::Test {
 protected:
  FakeDriver driver_;
  TVisionServerThread server_{driver_.Backend(), {"127.0.0.1", 0, CheckNum}};
};

// ---- the rules for one request (no socket needed) ----

struct AnswerCase {
  const char* name;
  bool connected;
  std::string request;
  std::optional<json> reply;  // nothing: no reply at all
};

TEST_F(VisionServerTest, AnswersFollowTheRequestRules) {
  const std::vector<AnswerCase> cases = {
      {"height", true, R"({"CheckoutNum":4711,"CMDID":2})",
       json{{"CheckoutNum", 4711}, {"CMDID", 2}, {"Zpos", 12.345}}},
      {"move keeps target", true, R"({"CheckoutNum":4711,"CMDID":1,"Zpos":5.5})",
       json{{"CheckoutNum", 4711}, {"CMDID", 8}, {"Zpos", 5.5}}},
      {"other members kept", true, R"({"CheckoutNum":4711,"CMDID":2,"Cam":"A","n":[1,2]})",
       json{{"CheckoutNum", 4711}, {"CMDID", 2}, {"Zpos", 12.345}, {"Cam", "A"}, {"n", {1, 2}}}},
      {"not connected", false, R"({"CheckoutNum":4711,"CMDID":2,"Zpos":3})",
       json{{"CheckoutNum", 4711}, {"CMDID", 10}, {"Zpos", 0}}},
      {"not connected, wrong check", false, R"({"CheckoutNum":1,"CMDID":7})",
       json{{"CheckoutNum", 1}, {"CMDID", 10}, {"Zpos", 0}}},
      {"not connected, empty object", false, "{}", json{{"CMDID", 10}, {"Zpos", 0}}},
      {"wrong check number", true, R"({"CheckoutNum":4712,"CMDID":2})", std::nullopt},
      {"check number as text", true, R"({"CheckoutNum":"4711","CMDID":2})", std::nullopt},
      {"unknown command", true, R"({"CheckoutNum":4711,"CMDID":3})", std::nullopt},
      {"no command", true, R"({"CheckoutNum":4711})", std::nullopt},
      {"move without target", true, R"({"CheckoutNum":4711,"CMDID":1})", std::nullopt},
      {"move to text", true, R"({"CheckoutNum":4711,"CMDID":1,"Zpos":"5"})", std::nullopt},
      {"not an object", true, "[4711,2]", std::nullopt},
      {"not an object, not connected", false, "42", std::nullopt},
      {"not JSON", true, "CheckoutNum=4711", std::nullopt},
      {"huge check number", true, R"({"CheckoutNum":18446744073709551615,"CMDID":2})", std::nullopt},
      {"invalid UTF-8", true, "{\"CheckoutNum\":4711,\"CMDID\":2,\"x\":\"\xff\xfe\"}", std::nullopt},
      // A member named twice is ambiguous: which value counts would be a guess.
      {"target twice", true, R"({"CheckoutNum":4711,"CMDID":1,"Zpos":7,"Zpos":-300})", std::nullopt},
      {"command twice", true, R"({"CheckoutNum":4711,"CMDID":2,"CMDID":1,"Zpos":3})", std::nullopt},
      {"check number twice", true, R"({"CheckoutNum":1,"CMDID":2,"CheckoutNum":4711})", std::nullopt},
      {"other member twice", true, R"({"CheckoutNum":4711,"CMDID":2,"Cam":"A","Cam":"B"})", std::nullopt},
      {"twice in an inner object", true, R"({"CheckoutNum":4711,"CMDID":2,"p":{"x":1,"x":2}})", std::nullopt},
      {"twice, not connected", false, R"({"CheckoutNum":4711,"CMDID":2,"CMDID":2})", std::nullopt},
      {"same name in two objects", true, R"({"CheckoutNum":4711,"CMDID":2,"p":{"CMDID":1},"q":{"CMDID":1}})",
       json{{"CheckoutNum", 4711}, {"CMDID", 2}, {"Zpos", 12.345}, {"p", {{"CMDID", 1}}}, {"q", {{"CMDID", 1}}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    driver_.connected = c.connected;
    const auto answer = server_.Answer(c.request);
    if (!c.reply) {
      EXPECT_EQ(answer, std::nullopt);
      continue;
    }
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(ParseReply(answer), *c.reply);
  }
  EXPECT_EQ(driver_.Moves(), std::vector<double>{5.5}) << "only the one valid move is passed on";
}

// Targets outside the configured range are refused like any request the
// server cannot serve (no reply), and the refusal is logged.
TEST(VisionServer, MovesOutsideTheLimitsAreRefusedAndLogged) {
  FakeDriver driver;
  std::mutex logMutex;
  std::vector<std::string> logged;
  const TScopedLogSink sink([&](TLogLevel, const std::string& line) {
    std::lock_guard lock(logMutex);
    logged.push_back(line);
  });
  TVisionServerOptions options{"127.0.0.1", 0, CheckNum};
  options.moveLimits = {-10.0, 150.0};
  TVisionServerThread server(driver.Backend(), options);
  const std::vector<std::pair<double, bool>> targets = {
      {-10.0, true}, {150.0, true}, {70.25, true}, {150.5, false}, {-10.001, false}, {-300.0, false}, {2147.0, false}};
  std::vector<double> sent;
  for (const auto& [mm, allowed] : targets) {
    SCOPED_TRACE(mm);
    const auto answer = server.Answer(json{{"CheckoutNum", CheckNum}, {"CMDID", 1}, {"Zpos", mm}}.dump());
    EXPECT_EQ(answer.has_value(), allowed);
    if (allowed) sent.push_back(mm);
  }
  EXPECT_EQ(driver.Moves(), sent) << "a refused target reached the controller";
  std::lock_guard lock(logMutex);
  ASSERT_EQ(logged.size(), 4u);
  EXPECT_EQ(logged[0], "vision server: refused a move to 150.5 mm, outside -10 .. 150 mm");
}

// A client from outside the allowed addresses is closed before it is read,
// and its address is logged once however often it tries.
TEST(VisionServer, ClientsFromOutsideTheAllowedAddressesAreClosedAndLoggedOnce) {
  FakeDriver driver;
  std::mutex logMutex;
  std::vector<std::string> logged;
  const TScopedLogSink sink([&](TLogLevel, const std::string& line) {
    std::lock_guard lock(logMutex);
    logged.push_back(line);
  });
  TVisionServerOptions closedOptions{"127.0.0.1", 0, CheckNum};
  closedOptions.allowed = *ParseAddressFilter("10.0.0.0/8, 127.0.0.2");
  TVisionServerThread closed(driver.Backend(), closedOptions);
  for (int i = 0; i < 3; ++i) {
    TLoopbackClient client(closed.Port());
    client.Send(Request(vision::kCmdMoveTo, 1.0));
    EXPECT_TRUE(client.WaitForClose()) << "a client from 127.0.0.1 was kept";
    EXPECT_EQ(client.Unread(), "") << "a client from 127.0.0.1 was served";
  }
  TVisionServerOptions openOptions{"127.0.0.1", 0, CheckNum};
  openOptions.allowed = *ParseAddressFilter("127.0.0.0/8");
  TVisionServerThread open(driver.Backend(), openOptions);
  TLoopbackClient client(open.Port());
  ASSERT_TRUE(client.Send(Request(vision::kCmdMoveTo, 2.0)));
  EXPECT_EQ(ParseReply(client.ReadLine())["CMDID"], vision::kResultMoved);
  EXPECT_EQ(driver.Moves(), std::vector<double>{2.0}) << "only the allowed client moved the axis";
  std::lock_guard lock(logMutex);
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0],
            "vision server: closed a connection from 127.0.0.1, which is not in the allowed addresses "
            "(10.0.0.0/8,127.0.0.2/32); further ones from there are closed without a word");
}

TEST(AddressFilter, ReadsBlocksAndRefusesWhatIsNotOne) {
  const auto filter = ParseAddressFilter("192.168.10.0/24,127.0.0.1, 0.0.0.0/0");
  ASSERT_TRUE(filter);
  EXPECT_EQ(filter->Describe(), "192.168.10.0/24,127.0.0.1/32,0.0.0.0/0");
  const auto lan = *ParseAddressFilter("192.168.10.0/24");
  EXPECT_TRUE(lan.Allows(0xC0A80A05));
  EXPECT_FALSE(lan.Allows(0xC0A80B05));
  EXPECT_TRUE(TAddressFilter{}.Allows(0x01020304)) << "no list: every address";
  for (const char* bad : {"", "192.168.10.1/24", "256.1.1.1", "1.2.3", "1.2.3.4.5", "1.2.3.4/33", "1.2.3.4/",
                          "a.b.c.d", "1.2.3.4,", "10.0.0.0/8,,127.0.0.1", "-1.2.3.4", "1.2.3.4/-1", "01234.1.1.1"})
    EXPECT_FALSE(ParseAddressFilter(bad)) << bad;
}

TEST_F(VisionServerTest, ReplyIsCompactAsciiWithEscapesAndExactHeight) {
  driver_.curZ = 12345 * 0.001;  // what the driver computes from register 1 = 12345
  const std::string request = InRequestCharset(R"({"CheckoutNum":4711,"CMDID":2,"Name":"高度"})");
  if (request.empty()) GTEST_SKIP() << "the system's code page has no Chinese characters";
  const auto answer = server_.Answer(request);
  ASSERT_TRUE(answer.has_value());
  EXPECT_NE(answer->find(R"("Zpos":12.345)"), std::string::npos) << *answer;
  EXPECT_NE(answer->find(R"("Name":"\u9ad8\u5ea6")"), std::string::npos) << *answer;
  EXPECT_EQ(answer->find(' '), std::string::npos);
  EXPECT_EQ(answer->find('\n'), answer->size() - 1);
  EXPECT_EQ(answer->substr(answer->size() - 2), "\r\n");
}

TEST_F(VisionServerTest, RefusedMoveIsNotAcknowledged) {
  driver_.moveAccepted = false;
  EXPECT_EQ(server_.Answer(R"({"CheckoutNum":4711,"CMDID":1,"Zpos":1e12})"), std::nullopt);
}

// A move the driver could not hand to a live command connection (the link
// dropped between the connection check and the send) is answered as for a
// lost controller, never as moved.
TEST_F(VisionServerTest, MoveThatWasNotSentIsAnsweredAsALostController) {
  driver_.moveAccepted = false;
  const auto reply = ParseReply(server_.Answer(R"({"CheckoutNum":4711,"CMDID":1,"Zpos":5})"));
  ASSERT_TRUE(reply.is_object());
  EXPECT_EQ(reply["CMDID"], vision::kResultNotConnected);
  EXPECT_EQ(reply["Zpos"], 0);
  EXPECT_EQ(driver_.Moves(), std::vector<double>{5.0}) << "the move was tried";
}

// ---- framing on a real connection ----

TEST_F(VisionServerTest, ServesARequestOverTcp) {
  ASSERT_TRUE(server_.Listening());
  TLoopbackClient client(server_.Port());
  ASSERT_TRUE(client.Send(Request(1, 5.5)));
  EXPECT_EQ(ParseReply(client.ReadLine()), (json{{"CheckoutNum", CheckNum}, {"CMDID", 8}, {"Zpos", 5.5}}));
  EXPECT_EQ(driver_.Moves(), std::vector<double>{5.5});
}

TEST_F(VisionServerTest, BackToBackRequestsAreAnsweredInOrder) {
  TLoopbackClient client(server_.Port());
  json first = {{"CheckoutNum", CheckNum}, {"CMDID", 2}, {"seq", 1}};
  json second = {{"CheckoutNum", CheckNum}, {"CMDID", 1}, {"Zpos", 7.25}, {"seq", 2}};
  ASSERT_TRUE(client.Send(first.dump() + "#Height" + second.dump() + "#Height"));
  EXPECT_EQ(ParseReply(client.ReadLine())["seq"], 1);
  EXPECT_EQ(ParseReply(client.ReadLine())["seq"], 2);
}

// Replies to one read's requests leave together, in batches: every one of
// many pipelined requests is answered, in order, and the replies due before
// a request that ends the conversation or the client still reach it.
TEST_F(VisionServerTest, ManyPipelinedRequestsAreAllAnsweredInOrder) {
  TLoopbackClient client(server_.Port());
  constexpr int kRequests = 3000;  // about 150 KiB of replies: many batches
  std::string burst;
  for (int seq = 0; seq < kRequests; ++seq)
    burst += json{{"CheckoutNum", CheckNum}, {"CMDID", 2}, {"seq", seq}}.dump() + "#Height";
  ASSERT_TRUE(client.Send(burst));
  for (int seq = 0; seq < kRequests; ++seq) {
    const json reply = ParseReply(client.ReadLine());
    ASSERT_EQ(reply["seq"], seq);
    ASSERT_EQ(reply["CMDID"], 2);
  }
  EXPECT_EQ(server_.ClientCount(), 1u);
}

TEST_F(VisionServerTest, RepliesDueBeforeTheEndStillArrive) {
  const std::string earlier = Request(2) + Request(1, 3.5);
  struct TEnding {
    const char* name;
    std::string request;
  };
  for (const TEnding& ending : {TEnding{"empty request", "#Height"},
                                TEnding{"oversize request", std::string(kVisionMaxRequestBytes + 1, 'x') + "#Height"}}) {
    SCOPED_TRACE(ending.name);
    TLoopbackClient client(server_.Port());
    client.Send(earlier + ending.request);  // may fail part-way once the server has hung up
    EXPECT_EQ(ParseReply(client.ReadLine())["CMDID"], 2);
    EXPECT_EQ(ParseReply(client.ReadLine())["CMDID"], 8);
    EXPECT_TRUE(client.WaitForClose());
  }
}

TEST_F(VisionServerTest, RequestSplitAcrossSendsIsAnsweredOnceComplete) {
  TLoopbackClient client(server_.Port());
  const std::string request = Request(2);
  const std::size_t cut = request.size() - 4;  // inside "#Height"
  ASSERT_TRUE(client.Send(request.substr(0, 5)));
  ASSERT_TRUE(client.StaysSilent(std::chrono::milliseconds(50)));
  ASSERT_TRUE(client.Send(request.substr(5, cut - 5)));
  ASSERT_TRUE(client.StaysSilent(std::chrono::milliseconds(50)));
  ASSERT_TRUE(client.Send(request.substr(cut)));
  EXPECT_EQ(ParseReply(client.ReadLine())["CMDID"], 2);
}

TEST_F(VisionServerTest, EmptyRequestDisconnectsOnlyThatClient) {
  TLoopbackClient quitter(server_.Port());
  TLoopbackClient stayer(server_.Port());
  ASSERT_TRUE(WaitUntil([&] { return server_.ClientCount() == 2; }));
  ASSERT_TRUE(quitter.Send("#Height"));
  EXPECT_TRUE(quitter.WaitForClose());
  EXPECT_TRUE(WaitUntil([&] { return server_.ClientCount() == 1; }));
  ASSERT_TRUE(stayer.Send(Request(2)));
  EXPECT_EQ(ParseReply(stayer.ReadLine())["CMDID"], 2);
}

TEST_F(VisionServerTest, BadRequestsGetNoReplyAndTheClientStays) {
  TLoopbackClient client(server_.Port());
  const std::string bad = Request(2, std::nullopt, CheckNum + 1) + "garbage#Height" +
                          "{\"CheckoutNum\":4711,\"CMDID\":2,\"t\":\"\xc3\x28\"}#Height" +
                          "{\"CMDID\":2}#Height" + "{\"unterminated\":#Height";
  ASSERT_TRUE(client.Send(bad));
  json good = {{"CheckoutNum", CheckNum}, {"CMDID", 2}, {"seq", "after"}};
  ASSERT_TRUE(client.Send(good.dump() + "#Height"));
  // The first reply that arrives is the one for the good request.
  EXPECT_EQ(ParseReply(client.ReadLine())["seq"], "after");
  EXPECT_EQ(server_.ClientCount(), 1u);
}

TEST_F(VisionServerTest, OversizeRequestDisconnectsWithoutHurtingOthers) {
  TLoopbackClient flooder(server_.Port());
  TLoopbackClient other(server_.Port());
  ASSERT_TRUE(WaitUntil([&] { return server_.ClientCount() == 2; }));
  const std::string block(kVisionMaxRequestBytes + 1, 'x');
  flooder.Send(block);  // may fail part-way once the server has hung up
  EXPECT_TRUE(flooder.WaitForClose());
  ASSERT_TRUE(other.Send(Request(2)));
  EXPECT_EQ(ParseReply(other.ReadLine())["CMDID"], 2);
}

TEST_F(VisionServerTest, RequestCutShortByEndOfStreamIsStillServed) {
  TLoopbackClient client(server_.Port());
  const std::string request = Request(1, 2.5);
  ASSERT_TRUE(client.Send(request.substr(0, request.size() - 7)));  // no terminator
  ASSERT_TRUE(WaitUntil([&] { return server_.ClientCount() == 1; }));
  // Half-close: the server sees end of stream but can still answer.
  client.ShutdownWrite();
  EXPECT_EQ(ParseReply(client.ReadLine())["CMDID"], 8);
  EXPECT_TRUE(client.WaitForClose());
  EXPECT_EQ(driver_.Moves(), std::vector<double>{2.5});
}

TEST_F(VisionServerTest, ManyQuietClientsDoNotDelayAnActiveOne) {
  std::vector<std::unique_ptr<TLoopbackClient>> quiet;
  for (int i = 0; i < 200; ++i) quiet.push_back(std::make_unique<TLoopbackClient>(server_.Port()));
  TLoopbackClient active(server_.Port());
  ASSERT_TRUE(WaitUntil([&] { return server_.ClientCount() == 201; }));
  for (int i = 0; i < 10; ++i) {
    ASSERT_TRUE(active.Send(Request(2)));
    // A server that waits 20 ms on each quiet client would need 4 s per request.
    ASSERT_EQ(ParseReply(active.ReadLine(std::chrono::milliseconds(2500)))["CMDID"], 2) << i;
  }
}

TEST(VisionServer, KeepsRunningWhenThePortIsTaken) {
  FakeDriver driver;
  TVisionServerThread first(driver.Backend(), {"127.0.0.1", 0, CheckNum});
  TVisionServerThread second(driver.Backend(), {"127.0.0.1", first.Port(), CheckNum});
  EXPECT_FALSE(second.Listening());
  EXPECT_EQ(second.Port(), 0);
  EXPECT_TRUE(first.Listening());
}

// ---- clients that misbehave ----

// A height request of exactly `length` bytes before the terminator.
std::string RequestOfLength(std::size_t length) {
  std::string text = R"({"CheckoutNum":4711,"CMDID":2,"pad":"")"
                     "}";
  if (length < text.size()) throw std::logic_error("too short for a request");
  text.insert(text.size() - 2, length - text.size(), 'p');
  return text;
}

struct CapCase {
  const char* name;
  std::size_t length;  // before the terminator
  std::size_t piece;   // bytes per send; 0: all at once
  bool served;
};

TEST_F(VisionServerTest, RequestCapHoldsExactlyWhateverThePieces) {
  constexpr std::size_t Cap = kVisionMaxRequestBytes;
  const std::vector<CapCase> cases = {
      {"at the cap, one send", Cap, 0, true},
      {"at the cap, 16 KiB sends", Cap, 16 * 1024, true},
      {"one over, one send", Cap + 1, 0, false},
      {"one over, 16 KiB sends", Cap + 1, 16 * 1024, false},
      {"one over, 1000-byte sends", Cap + 1, 1000, false},
      {"16 KiB over, 16 KiB sends", Cap + 16 * 1024 - 1, 16 * 1024, false},
      {"one over, cap then the rest", Cap + 1, Cap, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TLoopbackClient client(server_.Port());
    const std::string wire = RequestOfLength(c.length) + "#Height";
    bool sent = true;
    for (std::size_t at = 0; at < wire.size() && sent; at += c.piece == 0 ? wire.size() : c.piece) {
      sent = client.Send(wire.substr(at, c.piece == 0 ? wire.size() : c.piece));
    }
    if (c.served) {
      EXPECT_TRUE(sent);
      EXPECT_EQ(ParseReply(client.ReadLine())["CMDID"], 2);
    } else {
      EXPECT_TRUE(client.WaitForClose());
      EXPECT_EQ(client.Unread(), "") << "no reply to a request over the cap";
    }
  }
}

TEST_F(VisionServerTest, RequestAtTheCapFollowedByAnotherAreBothServed) {
  TLoopbackClient client(server_.Port());
  ASSERT_TRUE(client.Send(RequestOfLength(kVisionMaxRequestBytes) + "#Height" + Request(2)));
  EXPECT_EQ(ParseReply(client.ReadLine())["CMDID"], 2);
  EXPECT_EQ(ParseReply(client.ReadLine())["CMDID"], 2);
}

// Worst round trip of `count` height requests.
std::chrono::milliseconds WorstRoundTrip(TLoopbackClient& client, int count) {
  std::chrono::steady_clock::duration worst{};
  for (int i = 0; i < count; ++i) {
    const auto start = std::chrono::steady_clock::now();
    if (!client.Send(Request(2)) || ParseReply(client.ReadLine())["CMDID"] != 2) return std::chrono::hours(1);
    worst = std::max(worst, std::chrono::steady_clock::now() - start);
  }
  return std::chrono::duration_cast<std::chrono::milliseconds>(worst);
}

TEST_F(VisionServerTest, ClientThatNeverReadsDelaysNobodyAndIsDropped) {
  TLoopbackClient flooder(server_.Port(), 4096);
  TLoopbackClient good(server_.Port());
  ASSERT_TRUE(WaitUntil([&] { return server_.ClientCount() == 2; }));
  std::atomic<bool> flooderDropped{false};
  std::jthread flood([&] {
    std::string burst;
    for (int i = 0; i < 100; ++i) burst += Request(2);
    while (flooder.Send(burst)) {
    }
    flooderDropped = true;  // the server hung up on it (or the test ended)
  });
  // Replies that waited for the flooder's socket would come a second late.
  EXPECT_LT(WorstRoundTrip(good, 200), std::chrono::milliseconds(500));
  EXPECT_TRUE(WaitUntil([&] { return flooderDropped.load(); })) << "its unsent replies passed the bound";
  EXPECT_TRUE(WaitUntil([&] { return server_.ClientCount() == 1; }));
  EXPECT_LT(WorstRoundTrip(good, 20), std::chrono::milliseconds(500));
  flooder.ShutdownWrite();  // ends a send that still blocks
}

TEST(VisionServer, ClientsOverTheCapAreRefusedAtOnce) {
  FakeDriver driver;
  TVisionServerOptions options{"127.0.0.1", 0, CheckNum};
  options.maxClients = 3;
  TVisionServerThread server(driver.Backend(), options);
  std::vector<std::unique_ptr<TLoopbackClient>> admitted;
  for (int i = 0; i < 3; ++i) admitted.push_back(std::make_unique<TLoopbackClient>(server.Port()));
  ASSERT_TRUE(WaitUntil([&] { return server.ClientCount() == 3; }));
  for (int i = 0; i < 3; ++i) {
    TLoopbackClient refused(server.Port());
    // Closed, not left in the backlog: the end comes without a request.
    EXPECT_TRUE(refused.WaitForClose(std::chrono::seconds(5))) << i;
  }
  for (auto& client : admitted) {
    ASSERT_TRUE(client->Send(Request(2)));
    EXPECT_EQ(ParseReply(client->ReadLine())["CMDID"], 2);
  }
  admitted.pop_back();  // one leaves: its slot is free again
  ASSERT_TRUE(WaitUntil([&] { return server.ClientCount() == 2; }));
  TLoopbackClient late(server.Port());
  ASSERT_TRUE(late.Send(Request(2)));
  EXPECT_EQ(ParseReply(late.ReadLine())["CMDID"], 2);
}

TEST(VisionServer, CapLeavesDescriptorsForTheRestOfTheProgram) {
  FakeDriver driver;
  TVisionServerOptions options{"127.0.0.1", 0, CheckNum};
  options.maxClients = std::numeric_limits<std::size_t>::max();
  TVisionServerThread server(driver.Backend(), options);
  ASSERT_GT(platform::DescriptorLimit(), kVisionDescriptorReserve);
  EXPECT_EQ(server.MaxClients(), platform::DescriptorLimit() - kVisionDescriptorReserve);
}

// Not on Windows: it has no table of connections and their timers to read.
#ifndef _WIN32
// The kernel's timer of the connection from localPort to the server's port,
// from /proc/net/tcp: 2 is the keep-alive timer, 0 none.
int TimerOfConnection(std::uint16_t serverPort, std::uint16_t peerPort) {
  std::ifstream table("/proc/net/tcp");
  std::string line;
  std::getline(table, line);  // the heading
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues, timer;
    fields >> slot >> local >> remote >> state >> queues >> timer;
    const auto port = [](const std::string& address) {
      return static_cast<std::uint16_t>(std::stoul(address.substr(address.find(':') + 1), nullptr, 16));
    };
    if (port(local) == serverPort && port(remote) == peerPort)
      return std::stoi(timer.substr(0, timer.find(':')));
  }
  return -1;
}

TEST_F(VisionServerTest, AcceptedClientsAreProbedWhenIdle) {
  TLoopbackClient client(server_.Port());
  ASSERT_TRUE(WaitUntil([&] { return server_.ClientCount() == 1; }));
  // A vision PC that lost power never says goodbye: the keep-alive timer ends it.
  EXPECT_EQ(TimerOfConnection(server_.Port(), client.LocalPort()), 2);
}
#endif

TEST(VisionServer, PortTakenAtStartIsTriedAgainUntilBound) {
  FakeDriver driver;
  auto squatter = std::make_unique<TZqTcpServer>("127.0.0.1", 0);
  const std::uint16_t port = squatter->Port();
  TVisionServerOptions options{"127.0.0.1", port, CheckNum};
  options.bindRetry = std::chrono::milliseconds(100);
  TVisionServerThread server(driver.Backend(), options);
  EXPECT_FALSE(server.Listening());
  EXPECT_NE(server.ListenError().find("in use"), std::string::npos) << server.ListenError();
  EXPECT_EQ(server.ListenAddress(), "127.0.0.1:" + std::to_string(port));
  squatter.reset();  // the other program ends
  ASSERT_TRUE(WaitUntil([&] { return server.Listening(); }));
  EXPECT_EQ(server.ListenError(), "");
  EXPECT_EQ(server.Port(), port);
  TLoopbackClient client(port);
  ASSERT_TRUE(client.Send(Request(2)));
  EXPECT_EQ(ParseReply(client.ReadLine())["CMDID"], 2);
}

}  // namespace
}  // namespace halden
