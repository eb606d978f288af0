// TPacketFramer: cuts one channel's byte stream into whole packets, away
// from any socket. Bytes go in with the time they were read; whole packets,
// or a note of what was thrown away and why, come out. A packet is known by
// its head (a fixed number of first bytes); the channel's rule says from the
// head how long the packet is, or that the channel takes no such packet.
// One rule holds for a packet that is still arriving, head and body alike:
// it may take up to the partial-reply limit from its first byte on.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

namespace halden {

struct TFramedItem {
  enum class Kind { Packet, Discarded };
  Kind kind = Kind::Packet;
  std::vector<std::uint8_t> bytes;  // the whole packet, or what was thrown away
  std::string why;                  // for Discarded
};

class TPacketFramer {
 public:
  using Clock = std::chrono::steady_clock;
  struct TRule {
    std::size_t headSize = 8;
    // The whole length of the packet that starts with this head (never less
    // than headSize), or 0 when the channel takes no such packet.
    std::function<std::size_t(std::span<const std::uint8_t> head)> lengthOf;
  };

  TPacketFramer(TRule rule, std::chrono::milliseconds partialLimit);

  // Takes bytes read at `now`; appends what became whole (or was thrown
  // away) to out, in stream order.
  void Feed(std::span<const std::uint8_t> bytes, Clock::time_point now, std::vector<TFramedItem>& out);
  // Time passes without input: a packet incomplete for the limit is thrown away.
  void Tick(Clock::time_point now, std::vector<TFramedItem>& out);
  // A new connection: nothing of the old stream counts.
  void Reset();
  std::size_t Pending() const { return FBuffer.size(); }

 private:
  void Cut(Clock::time_point now, std::vector<TFramedItem>& out);
  void Discard(std::string why, std::vector<TFramedItem>& out);

  TRule FRule;
  std::chrono::milliseconds FPartialLimit;
  std::vector<std::uint8_t> FBuffer;
  Clock::time_point FPartialSince{};  // when the first byte of the head packet arrived
};

}  // namespace halden
