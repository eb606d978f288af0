// How a harness that feeds a stream lets the fuzzer choose where the stream
// is cut into separate sends.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>
#include <thread>
#include <vector>

namespace halden::fuzz {

// Input layout: byte 0 holds the number of cuts (bits 0-2) and whether to
// pause 2 ms at each cut so the reader sees the pieces apart (bit 3); the
// next bytes place the cuts as fractions of the stream; the rest is the
// stream. `send` gets the pieces in order.
// ForEachPiece gives each piece with the cut byte that placed its end (0
// for the last), so that a harness on a fake clock can draw a gap from it.
template <class Piece>
void ForEachPiece(std::span<const std::uint8_t> input, Piece piece) {
  if (input.empty()) return;
  const std::size_t cuts = std::min<std::size_t>(input[0] & 7u, input.size() - 1);
  const auto stream = input.subspan(1 + cuts);
  std::vector<std::pair<std::size_t, std::uint8_t>> at{{0, 0}, {stream.size(), 0}};
  for (std::size_t i = 0; i < cuts; ++i) at.push_back({stream.size() * input[1 + i] / 256, input[1 + i]});
  std::sort(at.begin(), at.end());
  for (std::size_t i = 0; i + 1 < at.size(); ++i) {
    if (at[i + 1].first == at[i].first) continue;
    piece(stream.subspan(at[i].first, at[i + 1].first - at[i].first), at[i + 1].second);
  }
}

// Whether the input asks for pauses at its cuts (bit 3 of byte 0).
inline bool PausesAtCuts(std::span<const std::uint8_t> input) { return !input.empty() && (input[0] & 8u) != 0; }

template <class Send>
void SendInPieces(std::span<const std::uint8_t> input, Send send) {
  const bool pause = PausesAtCuts(input);
  ForEachPiece(input, [&](std::span<const std::uint8_t> piece, std::uint8_t) {
    send(piece);
    if (pause) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  });
}

}  // namespace halden::fuzz
