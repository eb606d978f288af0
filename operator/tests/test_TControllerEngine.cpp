// The controller engine without sockets: how the request stream is cut into
// requests, and how the faults shape the replies that fall due.
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "THaldSimEngine.h"

namespace halden::sim {
namespace {

using namespace std::chrono_literals;
using TBytes = std::vector<std::uint8_t>;

// Builds a request with a 12-byte head and then 4 bytes per specifier. The length at offset 0
// covers the whole packet; the one at offset 8 covers only what starts there, so two specifiers
// give 20 and 12. Bytes not written stay zero.
TBytes RegisterQuery(std::uint16_t packNum, std::vector<std::uint32_t> specifiers) {
  TBytes p(12 + 4 * specifiers.size(), 0);
  WriteU16(p.data(), static_cast<std::uint16_t>(p.size()));
  WriteU16(p.data() + 2, packNum);
  p[4] = kind::Query;
  WriteU16(p.data() + 8, static_cast<std::uint16_t>(4 + 4 * specifiers.size()));
  p[10] = cmd::QueryRegs;
  for (std::size_t i = 0; i < specifiers.size(); ++i) WriteU32(p.data() + 12 + 4 * i, specifiers[i]);
  return p;
}

// The packet is the bare 12-byte head, and its number at offset 2 stays zero.
TBytes CapSelfQuery() {
  TBytes p(12, 0);
  WriteU16(p.data(), 12);
  p[4] = kind::Query;
  WriteU16(p.data() + 8, 4);
  p[10] = cmd::QueryCapSelf;
  return p;
}

THaldSimEngineOptions NoVersionReports() {
  THaldSimEngineOptions options;
  options.versionReportPeriodMs = 0;
  return options;
}

// An engine with one connection, and what it has sent so far.
struct TOneClient {
  // The initializer of id runs before this body, so the value Accept stores is not overwritten.
  // The check has to be an EXPECT, since the ASSERT macros return from the function and cannot be
  // used in a constructor.
  explicit TOneClient(TSimFaults faults = {}) : engine(NoVersionReports(), faults) {
    EXPECT_TRUE(engine.Accept(id));
  }
  // Pieces due by now; true when the connection is to be closed once they are out.
  bool Take(std::vector<TBytes>& pieces) { return engine.TakeDue(id, pieces); }
  // Polls about once a millisecond until enough bytes have come or the limit passes, so the result
  // may fall short or run over and callers check the size. With atLeastBytes at 0 it returns at
  // once without a Take. The close flag is dropped; a caller that needs it calls Take again.
  std::vector<TBytes> TakeWithin(std::chrono::milliseconds limit, std::size_t atLeastBytes) {
    std::vector<TBytes> pieces;
    const auto end = std::chrono::steady_clock::now() + limit;
    std::size_t bytes = 0;
    while (bytes < atLeastBytes && std::chrono::steady_clock::now() < end) {
      const std::size_t before = pieces.size();
      Take(pieces);
      // Take adds to the end of pieces, so only the entries from before onwards are new; counting
      // from 0 would add the earlier ones again.
      for (std::size_t i = before; i < pieces.size(); ++i) bytes += pieces[i].size();
      std::this_thread::sleep_for(1ms);
    }
    return pieces;
  }
  THaldSimEngine engine;
  TControllerEngine::TConnId id = 0;
};

// Drops the piece boundaries, for checks where only the byte stream matters.
TBytes Joined(const std::vector<TBytes>& pieces) {
  TBytes all;
  for (const auto& p : pieces) all.insert(all.end(), p.begin(), p.end());
  return all;
}

TEST(TControllerEngine, RequestsCutAnywhereGetTheSameRepliesInOrder) {
  const TBytes a = RegisterQuery(7, {2, 9}), b = CapSelfQuery(), c = RegisterQuery(8, {11});
  TBytes stream = a;
  stream.insert(stream.end(), b.begin(), b.end());
  stream.insert(stream.end(), c.begin(), c.end());
  TOneClient whole, byByte;
  whole.engine.Receive(whole.id, stream);
  // The span covers a loop variable that the next turn overwrites, so the engine has to keep its
  // own copy of an unfinished request.
  for (std::uint8_t byte : stream) byByte.engine.Receive(byByte.id, std::span(&byte, 1));
  std::vector<TBytes> fromWhole, fromBytes;
  whole.Take(fromWhole);
  byByte.Take(fromBytes);
  const TBytes all = Joined(fromWhole);
  EXPECT_EQ(all, Joined(fromBytes));
  // Three replies back to back: 2 pairs, the capacitance pair, 1 pair.
  ASSERT_EQ(all.size(), 24u + 16 + 16);
  // A reply is 8 bytes of head and 8 per pair, so the three start at offsets 0, 24 and 40.
  EXPECT_EQ(ReadU16(all.data()), 24);
  EXPECT_EQ(ReadU16(all.data() + 2), 7) << "a reply carries its query's number";
  // Offset 16 is past the head and the first pair: the second pair's specifier, with its value at
  // 20.
  EXPECT_EQ(ReadU32(all.data() + 16), 9u);
  EXPECT_EQ(ReadI32(all.data() + 20), THaldSimModel::kCapSelf);
  EXPECT_EQ(all[24 + 6], 3) << "the capacitance reply";
  EXPECT_EQ(ReadU16(all.data() + 40 + 2), 8);
  // Requests are counted, not calls: all three came in a single Receive.
  EXPECT_EQ(whole.engine.Stats().packets, 3u);
  EXPECT_EQ(whole.engine.Connections()[0].role, TSimRole::Polling);
}

TEST(TControllerEngine, ALengthNoRequestHasDropsWhatIsBufferedAndReadingGoesOn) {
  TOneClient client;
  TBytes garbage(20, 0xff);  // length 65535
  client.engine.Receive(client.id, garbage);
  client.engine.Receive(client.id, RegisterQuery(1, {1}));
  std::vector<TBytes> pieces;
  client.Take(pieces);
  EXPECT_EQ(pieces.size(), 1u);
  // The 20 bytes count as one bad input because they are dropped together.
  EXPECT_EQ(client.engine.Stats().badInput, 1u);
}

TEST(TControllerEngine, FaultsShapeTheReplies) {
  struct TCase {
    const char* name;
    TSimFaults faults;
    std::size_t replies;    // register queries sent
    std::size_t wantBytes;  // of the joined pieces that fall due
    std::size_t wantPieces;
    bool wantClose;
  };
  const std::size_t reply = 8 + 8 * 2;  // two pairs
  // Replies that fall due together leave in one send; split pieces each in their own.
  const TCase cases[] = {
      {"none", {}, 2, 2 * reply, 1, false},
      {"silence", {.answerRegisterQueries = false}, 2, 0, 0, false},
      {"stall", {.stallMidReplyBytes = 10}, 3, 10, 1, false},
      {"close after", {.closeAfterReplies = 2}, 2, 2 * reply, 1, true},
  };
  for (const auto& c : cases) {
    TOneClient client(c.faults);
    // All queries go in before the first Take, so undelayed replies fall due together: two of 24
    // bytes make one piece of 48. In the stall case the first reply stops after 10 bytes and the
    // other two never follow.
    for (std::size_t i = 0; i < c.replies; ++i) client.engine.Receive(client.id, RegisterQuery(1, {1, 2}));
    std::vector<TBytes> pieces = client.TakeWithin(c.wantBytes == 0 ? 20ms : 2s, c.wantBytes);
    // Nothing else is queued to fall due later (without version reports or a
    // monitor run nothing comes unasked).
    EXPECT_EQ(client.engine.NextDue(), TSimClock::time_point::max()) << c.name;
    // This further Take also picks up bytes beyond the expected count, which the size check below
    // would then show.
    const bool close = client.Take(pieces);
    EXPECT_EQ(Joined(pieces).size(), c.wantBytes) << c.name;
    EXPECT_EQ(pieces.size(), c.wantPieces) << c.name;
    EXPECT_EQ(close, c.wantClose) << c.name;
  }
}

// A 24-byte reply cut at 5 leaves as 5, 5, 5, 5 and 4 bytes, 50 ms apart.
TEST(TControllerEngine, SplitRepliesLeavePieceByPieceApart) {
  TOneClient client({.splitPieceBytes = 5, .splitGapUs = 50000});
  client.engine.Receive(client.id, RegisterQuery(1, {1, 2}));
  std::vector<TBytes> first;
  client.Take(first);
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0].size(), 5u);
  // Asking for 10 ms of the 50 ms gap leaves 40 ms for a slow machine.
  EXPECT_GT(client.engine.NextDue(), TSimClock::now() + 10ms);
  EXPECT_EQ(Joined(client.TakeWithin(5s, 24 - 5)).size(), 24u - 5);
}

TEST(TControllerEngine, DelayedRepliesWaitForTheirTime) {
  TOneClient client({.replyDelayMs = 200});
  client.engine.Receive(client.id, RegisterQuery(1, {1}));
  std::vector<TBytes> pieces;
  client.Take(pieces);
  EXPECT_TRUE(pieces.empty());
  // Half of the 200 ms delay is left as slack for the time spent since Receive.
  EXPECT_GT(client.engine.NextDue(), TSimClock::now() + 100ms);
  EXPECT_FALSE(client.TakeWithin(5s, 16).empty());
}

TEST(TControllerEngine, GarbageFollowsEveryNthReplyAndAcceptAndCloseRefuses) {
  TOneClient client({.garbageEveryReplies = 2});
  for (int i = 0; i < 2; ++i) client.engine.Receive(client.id, RegisterQuery(1, {1}));
  // One byte more than the two 16-byte replies keeps the polling going until some garbage has
  // arrived.
  const std::vector<TBytes> pieces = client.TakeWithin(5s, 2 * 16 + 1);
  const std::size_t bytes = Joined(pieces).size();
  EXPECT_GT(bytes, 2 * 16u);
  EXPECT_LE(bytes, 2 * 16u + 40) << "up to 40 random bytes after the second reply";

  THaldSimEngine refusing({}, {.acceptAndClose = true});
  TControllerEngine::TConnId id = 0;
  EXPECT_FALSE(refusing.Accept(id));
  EXPECT_EQ(refusing.OpenConnections(), 0u);
  // The connection counts as accepted although Accept returned false and none stays open.
  EXPECT_EQ(refusing.Stats().accepted, 1u);
}

}  // namespace
}  // namespace halden::sim
