// A real driver connected over loopback to the fake controller, and the two
// things both controller harnesses do with it: deliver an input cut into
// pieces, and wait until the channel under test has read past it.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <span>
#include <thread>
#include <vector>

#include "fake_controller.h"
#include "fuzz_check.h"
#include "input_cuts.h"
#include "uHaldenDrv.h"

namespace halden::fuzz {

struct TDriverOnFakeController {
  explicit TDriverOnFakeController(bool answerPolling)
      : controller(answerPolling), driver(LinkOnlyDriverConfig("127.0.0.1", controller.Port())) {
    FUZZ_CHECK(controller.WaitForChannels(kHangLimit), "the driver never connected both channels");
    // The command channel throws away what arrives while it settles after
    // connecting; an input sent then would never be read. (Without polling
    // replies the controller counts as hung and the channel never says so.)
    if (answerPolling)
      FUZZ_CHECK(test::WaitUntil([&] { return driver.IsCommandConnected(); }, kHangLimit),
                 "the command channel never settled");
  }

  // Delivers an input to one channel, then waits until the channel has read
  // past it: `marker(mark)` is a packet that files `mark`, `filed(mark)`
  // tells when it has been filed, `padding` is the channel's longest packet.
  template <class Marker, class Filed>
  void FeedAndSync(TFakeController::Channel channel, const std::uint8_t* data, std::size_t size,
                   std::size_t padding, Marker marker, Filed filed);

  TFakeController controller;
  THaldenDrv driver;
  std::int32_t lastMark = 0x7F000000;  // unlike anything a seed files
};

// Delivers an input (layout in input_cuts.h) to one channel in pieces.
inline void SendCut(TFakeController& controller, TFakeController::Channel channel, const std::uint8_t* data,
                    std::size_t size) {
  SendInPieces(std::span(data, size),
               [&](std::span<const std::uint8_t> piece) { controller.Send(channel, piece); });
}

// Sends a marker packet until the channel has filed it. Between tries it
// sends `padding` zero bytes: they complete any packet the input left half
// sent, and a zero header is something every channel discards. A channel
// that does not file the marker within the limit has stopped reading.
inline void SyncWithMarker(TFakeController& controller, TFakeController::Channel channel,
                           std::span<const std::uint8_t> marker, std::size_t padding,
                           const std::function<bool()>& filed) {
  const std::vector<std::uint8_t> zeros(padding, 0);
  const auto start = std::chrono::steady_clock::now();
  const auto limit = start + kHangLimit;
  for (;;) {
    controller.Send(channel, marker);
    for (int i = 0; i < 20; ++i) {
      if (filed()) return ReportIfSlow("filing the marker", start);
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    FUZZ_CHECK(std::chrono::steady_clock::now() < limit,
               "the channel filed nothing for %lld s after the input",
               static_cast<long long>(kHangLimit.count()));
    controller.Send(channel, zeros);
    // Apart from the marker: a channel throws away what comes while it
    // discards garbage, and the marker would go with the zeros every time.
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
  }
}

template <class Marker, class Filed>
void TDriverOnFakeController::FeedAndSync(TFakeController::Channel channel, const std::uint8_t* data,
                                         std::size_t size, std::size_t padding, Marker marker, Filed filed) {
  SendCut(controller, channel, data, size);
  const std::int32_t mark = ++lastMark;
  SyncWithMarker(controller, channel, marker(mark), padding, [&] { return filed(mark); });
}

}  // namespace halden::fuzz
