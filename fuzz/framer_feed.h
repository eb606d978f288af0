// What both framer harnesses do: feed an input (layout in input_cuts.h) to a
// fresh framer on a fake clock, and check what every framer promises: each
// packet is whole by the channel's rule, every byte fed comes out once (as a
// packet, as discarded, or still pending), and the framer takes the next
// whole packet after any input once a partial-reply limit has passed.
#pragma once

#include <chrono>
#include <cstdint>
#include <span>
#include <vector>

#include "TLinkTimes.h"
#include "TPacketFramer.h"
#include "fuzz_check.h"
#include "haldCmdDef.h"
#include "input_cuts.h"

namespace halden::fuzz {

struct TFramerRun {
  std::vector<TFramedItem> items;
  std::chrono::steady_clock::time_point end;
};

// Pieces arrive at once, or (when the input pauses at its cuts) each a gap
// after the last drawn from its cut byte: 0 to 2.5 s in 10 ms steps, so
// that partial-reply limits pass in some inputs and not in others.
inline TFramerRun FeedOnFakeClock(TPacketFramer& framer, const TPacketFramer::TRule& rule,
                                  std::span<const std::uint8_t> input) {
  TFramerRun run;
  auto now = std::chrono::steady_clock::time_point(std::chrono::hours(1));
  const bool pause = PausesAtCuts(input);
  std::size_t fed = 0;
  ForEachPiece(input, [&](std::span<const std::uint8_t> piece, std::uint8_t cut) {
    framer.Feed(piece, now, run.items);
    fed += piece.size();
    if (pause) now += std::chrono::milliseconds(10 * cut);
  });
  std::size_t out = 0;
  for (const TFramedItem& item : run.items) {
    out += item.bytes.size();
    if (item.kind != TFramedItem::Kind::Packet) continue;
    FUZZ_CHECK(item.bytes.size() >= rule.headSize, "a packet shorter than a head: %zu", item.bytes.size());
    const std::size_t length = rule.lengthOf(std::span(item.bytes).first(rule.headSize));
    FUZZ_CHECK(length == item.bytes.size(), "a packet of %zu bytes whose rule says %zu", item.bytes.size(), length);
  }
  FUZZ_CHECK(out + framer.Pending() == fed, "bytes fed %zu, out %zu, pending %zu", fed, out, framer.Pending());
  run.end = now;
  return run;
}

// After the limit, what is pending goes and the next packet is taken whole.
inline std::vector<TFramedItem> FeedAfterTheLimit(TPacketFramer& framer, std::chrono::steady_clock::time_point end,
                                                  std::span<const std::uint8_t> packet) {
  std::vector<TFramedItem> items;
  framer.Feed(packet, end + TLinkTimes{}.partialReplyLimit, items);
  FUZZ_CHECK(framer.Pending() == 0, "%zu bytes pending after a whole packet", framer.Pending());
  FUZZ_CHECK(!items.empty() && items.back().kind == TFramedItem::Kind::Packet &&
                 items.back().bytes.size() == packet.size(),
             "the packet after the input was not taken whole");
  return items;
}

}  // namespace halden::fuzz
