// The polling channel's framer, fed directly with arbitrary bytes cut at
// arbitrary points on a fake clock, with fresh state for every input so that
// a finding reproduces from its input alone. Every packet must be whole by
// the channel's rule and no longer than the longest it takes, no byte may be
// lost or invented, and a register reply after the input must be taken whole.
#include "TChannelFraming.h"
#include "TControllerEngine.h"
#include "framer_feed.h"

using namespace halden;
using namespace halden::fuzz;

extern "C" int LLVMFuzzerInitialize(int*, char***) { return 0; }

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const TPacketFramer::TRule rule = PollingFramerRule();
  TPacketFramer framer(rule, TLinkTimes{}.partialReplyLimit);
  const TFramerRun run = FeedOnFakeClock(framer, rule, std::span(data, size));
  for (const TFramedItem& item : run.items)
    FUZZ_CHECK(item.kind != TFramedItem::Kind::Packet || item.bytes.size() <= kPollingMaxPacket,
               "a packet of %zu bytes", item.bytes.size());
  const std::vector<std::pair<std::uint32_t, std::int32_t>> pairs((RegReplySize - 8) / 8, {1, 42});
  FeedAfterTheLimit(framer, run.end, sim::MakeRegisterReply(7, pairs));
  return 0;
}
