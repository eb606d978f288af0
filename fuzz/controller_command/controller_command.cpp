// The command channel's framer and filing, fed directly with arbitrary bytes
// cut at arbitrary points on a fake clock, with fresh state for every input
// so that a finding reproduces from its input alone. Every packet must be
// whole by the channel's rule, no byte may be lost or invented, a version
// report after the input must be filed, and each receive buffer must hold
// nothing or one whole reply of its own kind.
#include "TChannelFraming.h"
#include "command_buffers.h"
#include "framer_feed.h"

using namespace halden;
using namespace halden::fuzz;

namespace {

// The channel's owner, as far as filing goes.
struct TSink final : TCommandReplySink {
  TReceiveBuffers buffers;
  int version = 0;
  TReceiveBuffers& Buffers() override { return buffers; }
  void SetSvnversion(int v) override { version = v; }
  void SetCapSelf(int) override {}
  void SetCapRange(int) override {}
  void LcdFiled() override {}
  void CommandConnected(std::uint64_t) override {}
  void CommandLost(std::uint64_t, std::chrono::steady_clock::time_point) override {}
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) { return 0; }

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  TSink sink;
  const TPacketFramer::TRule rule = CommandFramerRule([&] { return sink.buffers.MonitorHeader(); });
  TPacketFramer framer(rule, TLinkTimes{}.partialReplyLimit);
  const TFramerRun run = FeedOnFakeClock(framer, rule, std::span(data, size));
  for (const TFramedItem& item : run.items)
    if (item.kind == TFramedItem::Kind::Packet) FileCommandReply(sink, item.bytes, 1);
  constexpr std::int32_t kMark = 0x7F000001;
  for (const TFramedItem& item : FeedAfterTheLimit(framer, run.end, VersionReport(kMark)))
    if (item.kind == TFramedItem::Kind::Packet) FileCommandReply(sink, item.bytes, 1);
  FUZZ_CHECK(sink.version == kMark, "the version report after the input was not filed");
  CheckBuffers(sink.buffers);
  return 0;
}
