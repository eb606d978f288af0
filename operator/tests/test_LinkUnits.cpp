// The controller link's socket-free units on a clock the test sets: the
// framers of both channels (bytes and a time in, whole packets or a discard
// out) and the liveness rules. Times are the configured ones, so every
// bound below is a multiple of a configured time.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "TChannelFraming.h"
#include "TLinkLiveness.h"
#include "TPacketFramer.h"
#include "TReceiveBuffers.h"
#include "THaldenSim.h"

namespace halden {
namespace {

using namespace std::chrono_literals;
using TimePoint = std::chrono::steady_clock::time_point;
using Bytes = std::vector<std::uint8_t>;

// The default-constructed times apply to every test here. Some cases also use fixed offsets that
// count on them: the second entry at 500 ms comes before the judgement at 10 ms + silenceLimit
// only while that limit is over 490 ms.
const TLinkTimes kTimes{};
// An hour past the clock's epoch, so that an earlier time such as T0 - silenceLimit is still
// positive.
const TimePoint T0 = TimePoint(1h);

TPacketFramer CommandFramer() {
  // Static, because the framer keeps the rule and calls the lambda after this function has
  // returned; an automatic object would be gone by then.
  static const TReceiveBuffers buffers;  // its preset monitor head
  return TPacketFramer(CommandFramerRule([] { return buffers.MonitorHeader(); }), kTimes.partialReplyLimit);
}

TPacketFramer PollingFramer() { return TPacketFramer(PollingFramerRule(), kTimes.partialReplyLimit); }

Bytes RegisterReply(std::uint16_t packNum, std::int32_t height) {
  // 8 bytes of header, then 8 bytes for each pair: a reply of 160 bytes holds (160 - 8) / 8 = 19
  // pairs. Those after the first are filler, with value 0.
  std::vector<std::pair<std::uint32_t, std::int32_t>> pairs((RegReplySize - 8) / 8, {0x0202u, 0});
  pairs[0] = {1, height};
  return sim::MakeRegisterReply(packNum, pairs);
}

// One piece of a stream: its bytes and when they were read.
struct TPiece {
  Bytes bytes;
  std::chrono::milliseconds at;
};

// What a framer gave: "P<length>" for a packet, "D" for a discard.
std::string Frame(TPacketFramer framer, const std::vector<TPiece>& pieces) {
  std::vector<TFramedItem> out;
  // The framer came by value and takes its time only from here, so each case starts with nothing
  // buffered. Items are appended to one list in stream order, whichever piece completed them.
  for (const TPiece& piece : pieces) framer.Feed(piece.bytes, T0 + piece.at, out);
  std::string seen;
  // Each item ends with a space, the last one too, so expected strings need it as well: "D P16 ",
  // not "D P16".
  for (const TFramedItem& item : out)
    seen += item.kind == TFramedItem::Kind::Packet ? "P" + std::to_string(item.bytes.size()) + " " : "D ";
  return seen;
}

// Bytes from up to but not including to. Nothing is checked: from must not exceed to, nor to the
// size.
Bytes Part(const Bytes& b, std::size_t from, std::size_t to) {
  return Bytes(b.begin() + static_cast<std::ptrdiff_t>(from), b.begin() + static_cast<std::ptrdiff_t>(to));
}
Bytes Join(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

struct TFramerCase {
  const char* name;
  // Chooses the framer: true for the command channel's, false for the polling channel's.
  bool command;
  std::vector<TPiece> pieces;
  std::string expected;
};

class Framers : public ::testing::TestWithParam<TFramerCase> {};

TEST_P(Framers, CutTheStreamByOneRule) {
  const TFramerCase& c = GetParam();
  EXPECT_EQ(Frame(c.command ? CommandFramer() : PollingFramer(), c.pieces), c.expected);
}

const Bytes kVersion = sim::MakeVersionReport(7);  // 16 bytes
const Bytes kLcd = sim::MakeLcdReply(Bytes(100, 1));
const Bytes kRegs = RegisterReply(1, 5000);
const auto kLimit = kTimes.partialReplyLimit;
const std::string kLcdP = "P" + std::to_string(LcdFrameSize) + " ";
const std::string kRegsP = "P" + std::to_string(RegReplySize) + " ";

// Pieces at kLimit - 1ms still complete a packet, while at kLimit exactly the old piece is dropped
// first. A discard takes the whole buffer: 16 unknown bytes and the good reply behind them give
// one "D ", not "D P16 ". In the case of the own clock, 19 bytes arrive at kLimit; 16 leave as a
// packet and the other 3 are timed from kLimit, so their rest at 2 * kLimit - 1ms is in time.
INSTANTIATE_TEST_SUITE_P(
    Cases, Framers,
    ::testing::Values(
        TFramerCase{"WholeReplyInOneRead", true, {{kVersion, 0ms}}, "P16 "},
        TFramerCase{"TwoRepliesInOneRead", true, {{Join(kVersion, kVersion), 0ms}}, "P16 P16 "},
        // A header that arrives in pieces, the rest 40 ms later, is one reply.
        TFramerCase{"HeaderSplitAtEveryByte", true,
                    [] {
                      std::vector<TPiece> p;
                      // Byte i comes alone at 40 * i ms, so the sixteenth arrives at 600 ms and no
                      // read before it holds a whole reply.
                      for (std::size_t i = 0; i < kVersion.size(); ++i) p.push_back({Part(kVersion, i, i + 1), 40ms * i});
                      return p;
                    }(),
                    "P16 "},
        TFramerCase{"SlowHeaderThenBodyWithinTheLimit", true,
                    {{Part(kLcd, 0, 4), 0ms}, {Part(kLcd, 4, 600), kLimit / 2}, {Part(kLcd, 600, kLcd.size()), kLimit - 1ms}},
                    kLcdP},
        // The same limit for a head as for a body: past it the piece goes,
        // and the next reply is framed right.
        TFramerCase{"HeadIncompleteForTheLimit", true, {{Part(kVersion, 0, 4), 0ms}, {kVersion, kLimit}}, "D P16 "},
        TFramerCase{"BodyIncompleteForTheLimit", true, {{Part(kLcd, 0, 100), 0ms}, {kVersion, kLimit}}, "D P16 "},
        TFramerCase{"UnknownHeadIsDiscardedWithWhatIsBuffered", true,
                    {{Join(Bytes(16, 0xEE), kVersion), 0ms}, {kVersion, 1ms}}, "D P16 "},
        TFramerCase{"ReplyAfterAWholeOneStartsItsOwnClock", true,
                    {{Join(kVersion, Part(kVersion, 0, 3)), kLimit}, {Part(kVersion, 3, 16), 2 * kLimit - 1ms}},
                    "P16 P16 "},
        TFramerCase{"RegisterRepliesTwiceInOneRead", false, {{Join(kRegs, kRegs), 0ms}}, kRegsP + kRegsP},
        TFramerCase{"ReplyDrippedAByteEvery10ms", true,
                    [] {
                      std::vector<TPiece> p;
                      for (std::size_t i = 0; i < kVersion.size(); ++i) p.push_back({Part(kVersion, i, i + 1), 10ms * i});
                      return p;
                    }(),
                    "P16 "},
        TFramerCase{"RegisterLengthBeyondTheLargestIsDiscarded", false,
                    {{[] {
                        Bytes b = kRegs;
                        // Only the length field changes, to one more than the largest, so the
                        // discard can have no other cause. The cast would wrap to 0 if the largest
                        // were 65535.
                        WriteU16(b.data(), static_cast<std::uint16_t>(kPollingMaxPacket + 1));
                        return b;
                      }(),
                      0ms}},
                    "D "},
        // Other lengths with a register head are taken whole (and ignored by the channel).
        TFramerCase{"OtherRegisterLengthsAreTakenWhole", false, {{kVersion, 0ms}, {kRegs, 1ms}}, "P16 " + kRegsP},
        TFramerCase{"ZeroHeadOnThePollingChannelIsDiscarded", false, {{Join(Bytes(8, 0), kRegs), 0ms}, {kRegs, 1ms}},
                    "D " + kRegsP}),
    [](const auto& info) { return std::string(info.param.name); });

// A framer's state is its input alone: Reset forgets a half packet.
TEST(FramerReset, ForgetsAHalfPacket) {
  TPacketFramer framer = CommandFramer();
  std::vector<TFramedItem> out;
  framer.Feed(Part(kLcd, 0, 50), T0, out);
  EXPECT_EQ(framer.Pending(), 50u);
  framer.Reset();
  // Only 1 ms later, so the time limit cannot be what clears the buffer. Without the Reset these
  // 16 bytes would count as more of the unfinished display reply and no packet would come out.
  framer.Feed(kVersion, T0 + 1ms, out);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].bytes, kVersion);
}

// ---- liveness ----

using Verdict = TLinkLiveness::TCommandVerdict;

TEST(Liveness, PollingSilenceForTheLimitJudgesTheControllerHung) {
  TLinkLiveness live(kTimes);
  live.PollingConnected(T0);
  EXPECT_EQ(live.PollingState(T0), TPollingLiveness::NoReply) << "no reply yet";
  live.RegisterReply(T0 + 5ms, 1000);
  EXPECT_EQ(live.PollingState(T0 + 5ms), TPollingLiveness::Live);
  EXPECT_EQ(live.LastReplyUnixMs(), 1000u);
  EXPECT_EQ(live.PollingStateSince(T0 + 5ms), T0 + 5ms);
  // Silence counts from the last reply at T0 + 5ms, not from the connection.
  const TimePoint silentAt = T0 + 5ms + kTimes.silenceLimit;
  EXPECT_FALSE(live.PollingSilent(silentAt - 1ms));
  EXPECT_EQ(live.PollingState(silentAt - 1ms), TPollingLiveness::Live);
  EXPECT_FALSE(live.ControllerJudgedHung());
  // This call has to come before the next check: ControllerJudgedHung is given no time, so it
  // reports only what earlier calls have established.
  EXPECT_TRUE(live.PollingSilent(silentAt));
  EXPECT_TRUE(live.ControllerJudgedHung());
  EXPECT_EQ(live.PollingState(silentAt), TPollingLiveness::NoReply);
  EXPECT_EQ(live.PollingStateSince(silentAt), silentAt);
  live.PollingEnded(silentAt);
  EXPECT_EQ(live.PollingState(silentAt), TPollingLiveness::NotConnected);
  // Asked a second later, the answer is still the moment the state began.
  EXPECT_EQ(live.PollingStateSince(silentAt + 1s), silentAt);
  live.PollingConnected(silentAt + 100ms);
  EXPECT_TRUE(live.ControllerJudgedHung()) << "until a whole reply comes";
  live.RegisterReply(silentAt + 101ms, 2000);
  EXPECT_FALSE(live.ControllerJudgedHung());
  EXPECT_EQ(live.PollingStateSince(silentAt + 101ms), silentAt + 101ms) << "live again from this reply";
}

struct TCommandCase {
  const char* name;
  bool hung;                             // the polling channel judged the controller hung at T0
  // The count is what is outstanding at that time, not what was added; 0 means all is
  // acknowledged.
  std::vector<std::pair<std::chrono::milliseconds, std::size_t>> unacked;  // (when, bytes)
  std::vector<std::chrono::milliseconds> replies;                          // the connection's own replies
  std::chrono::milliseconds at;                                            // when judged
  Verdict verdict;
  bool takesMoves;
};

class CommandLiveness : public ::testing::TestWithParam<TCommandCase> {};

TEST_P(CommandLiveness, FollowsAcknowledgementsAndItsOwnReplies) {
  const TCommandCase& c = GetParam();
  TLinkLiveness live(kTimes);
  // Connected one whole limit before T0 and never answered, so the silence reaches the limit
  // exactly at T0.
  live.PollingConnected(T0 - kTimes.silenceLimit);
  live.CommandConnected(T0);
  if (c.hung) {
    // This is setup as much as a check, since asking makes the judgement. The other cases don't
    // ask, so there the controller is not judged hung despite the same silence.
    ASSERT_TRUE(live.PollingSilent(T0));
  }
  // All counts go in before all replies. No case fills both lists; one that did could hand over
  // times out of order.
  for (const auto& [when, bytes] : c.unacked) live.CommandUnacknowledged(bytes, T0 + when);
  for (const auto when : c.replies) live.CommandReply(T0 + when);
  EXPECT_EQ(live.CheckCommand(T0 + c.at), c.verdict);
  EXPECT_EQ(live.CommandTakesMoves(T0 + c.at), c.takesMoves);
}

const auto kS = kTimes.silenceLimit;
// More bytes outstanding do not restart the clock: 16 at 10 ms and 32 at 500 ms are lost at 10 ms
// + kS. A falling count does: 64, 48, 32, 16 at steps of kS / 2 leaves only kS / 2 - 1ms since the
// last progress when judged at 2 * kS - 1ms. When hung, silence runs from the connection or its
// last own reply; replies up to kS keep the connection at 1.5 * kS - 1ms, yet it takes no moves.
INSTANTIATE_TEST_SUITE_P(
    Cases, CommandLiveness,
    ::testing::Values(
        TCommandCase{"QuietAndAcknowledged", false, {{10ms, 16}, {20ms, 0}}, {}, 10 * kS, Verdict::Keep, true},
        TCommandCase{"UnacknowledgedJustUnderTheLimit", false, {{10ms, 16}}, {}, 10ms + kS - 1ms, Verdict::Keep, true},
        TCommandCase{"UnacknowledgedForTheLimit", false, {{10ms, 16}, {500ms, 32}}, {}, 10ms + kS,
                     Verdict::LoseUnacknowledged, false},
        // Acknowledgements that come, however slowly, keep it.
        TCommandCase{"AcknowledgementsKeepComing", false, {{0ms, 64}, {kS / 2, 48}, {kS, 32}, {kS + kS / 2, 16}}, {},
                     2 * kS - 1ms, Verdict::Keep, true},
        TCommandCase{"HungWithoutOwnReplies", true, {}, {}, kS, Verdict::LoseSilent, false},
        TCommandCase{"HungButItsOwnRepliesCome", true, {}, {kS / 2, kS}, kS + kS / 2 - 1ms, Verdict::Keep, false},
        TCommandCase{"HungAndItsOwnRepliesStopped", true, {}, {kS / 2}, kS / 2 + kS, Verdict::LoseSilent, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Liveness, ClosedCommandConnectionTakesNoMoves) {
  TLinkLiveness live(kTimes);
  EXPECT_FALSE(live.CommandTakesMoves(T0)) << "never connected";
  live.CommandConnected(T0);
  EXPECT_TRUE(live.CommandTakesMoves(T0));
  live.CommandEnded(T0 + 1ms);
  EXPECT_FALSE(live.CommandTakesMoves(T0 + 1ms));
  // Far past the limit, yet without a connection there is no loss to report.
  EXPECT_EQ(live.CheckCommand(T0 + 10 * kS), Verdict::Keep) << "nothing to lose";
}

TEST(Liveness, AllAcknowledgedMarksWhatMayBeLost) {
  TLinkLiveness live(kTimes);
  live.CommandConnected(T0);
  live.CommandUnacknowledged(0, T0 + 10ms);
  live.CommandUnacknowledged(16, T0 + 20ms);
  live.CommandUnacknowledged(32, T0 + 30ms);
  // The later counts of 16 and 32 leave the mark at 10 ms, the last time nothing was outstanding.
  EXPECT_EQ(live.CommandAllAcknowledgedAt(), T0 + 10ms);
}

}  // namespace
}  // namespace halden
