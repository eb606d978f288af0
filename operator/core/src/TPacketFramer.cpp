#include "TPacketFramer.h"

namespace halden {

TPacketFramer::TPacketFramer(TRule rule, std::chrono::milliseconds partialLimit)
    : FRule(std::move(rule)), FPartialLimit(partialLimit) {}

void TPacketFramer::Reset() { FBuffer.clear(); }

void TPacketFramer::Feed(std::span<const std::uint8_t> bytes, Clock::time_point now,
                         std::vector<TFramedItem>& out) {
  // What waited before these bytes is judged first: a piece past its limit
  // must not become the head of the bytes that come now.
  Tick(now, out);
  if (bytes.empty()) return;
  if (FBuffer.empty()) FPartialSince = now;
  FBuffer.insert(FBuffer.end(), bytes.begin(), bytes.end());
  Cut(now, out);
}

void TPacketFramer::Tick(Clock::time_point now, std::vector<TFramedItem>& out) {
  if (!FBuffer.empty() && now - FPartialSince >= FPartialLimit)
    Discard("a reply stayed incomplete for " + std::to_string(FPartialLimit.count()) + " ms", out);
}

void TPacketFramer::Cut(Clock::time_point now, std::vector<TFramedItem>& out) {
  std::size_t pos = 0;
  while (FBuffer.size() - pos >= FRule.headSize) {
    const std::span<const std::uint8_t> head(FBuffer.data() + pos, FRule.headSize);
    const std::size_t length = FRule.lengthOf(head);
    if (length < FRule.headSize) {
      // The stream lost its step, or carries what this channel does not
      // take: what is buffered goes, and framing starts again with the next read.
      FBuffer.erase(FBuffer.begin(), FBuffer.begin() + static_cast<std::ptrdiff_t>(pos));
      return Discard("not a reply this channel takes", out);
    }
    if (FBuffer.size() - pos < length) break;
    TFramedItem item;
    item.bytes.assign(FBuffer.begin() + static_cast<std::ptrdiff_t>(pos),
                      FBuffer.begin() + static_cast<std::ptrdiff_t>(pos + length));
    out.push_back(std::move(item));
    pos += length;
    FPartialSince = now;  // the next packet began arriving with these bytes at the latest
  }
  FBuffer.erase(FBuffer.begin(), FBuffer.begin() + static_cast<std::ptrdiff_t>(pos));
}

void TPacketFramer::Discard(std::string why, std::vector<TFramedItem>& out) {
  TFramedItem item;
  item.kind = TFramedItem::Kind::Discarded;
  item.bytes = std::move(FBuffer);
  item.why = std::move(why);
  out.push_back(std::move(item));
  FBuffer.clear();
}

}  // namespace halden
