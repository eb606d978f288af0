// A height controller on 127.0.0.1 for the front panel and main window tests:
// the controller engine and its server, configured to answer register
// queries (every register 0), record every key packet with the connection it
// came on, and answer each display request with the picture the test sets.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <vector>

#include "TControllerServer.h"
#include "haldCmdDef.h"
#include "wait_until.h"

namespace halden::test {

inline constexpr std::size_t kLcdPixelBytes = LcdFrameSize - LcdPixelOffset;
using TLcdPixels = std::array<std::uint8_t, kLcdPixelBytes>;

struct TKeyEvent {
  int key;
  int event;
  int connection;  // index in order of acceptance
  bool operator==(const TKeyEvent&) const = default;
};

class TGuiTestController {
 public:
  TGuiTestController() : server_(engine_, "127.0.0.1", 0) {}

  std::uint16_t Port() const { return server_.Port(); }

  void SetLcdPixels(const TLcdPixels& pixels) {
    auto lock = engine_.Lock();
    engine_.lcdPixels = pixels;
  }

  // Off: display requests go unanswered, as from a controller that is busy.
  void SetAnswerLcd(bool answer) {
    auto lock = engine_.Lock();
    engine_.answerLcd = answer;
  }

  std::vector<TKeyEvent> Keys() const {
    auto lock = engine_.Lock();
    return engine_.keys;
  }
  int LcdQueries() const { return static_cast<int>(engine_.Stats().lcdQueries); }
  // Self-capacitance queries are answered with their count so far: a marker
  // whose arrival shows that every reply sent before it on the connection
  // has arrived too.
  int CapSelfQueries() const {
    auto lock = engine_.Lock();
    return engine_.capSelfQueries;
  }
  int Accepted() const { return static_cast<int>(engine_.Stats().accepted); }
  // Connections the peer has closed, in order of acceptance.
  std::vector<int> Closed() const {
    const auto connections = engine_.Connections();
    std::vector<int> closed;
    for (std::size_t i = 0; i < connections.size(); ++i)
      if (!connections[i].open) closed.push_back(static_cast<int>(i));
    return closed;
  }
  // The connection that last asked for the display: the command channel.
  int LcdConnection() const {
    auto lock = engine_.Lock();
    return engine_.lastLcdConnection;
  }

  // Waits until the predicate (on the public accessors) holds or time is up.
  template <class Pred>
  bool WaitUntil(Pred pred, std::chrono::milliseconds limit = std::chrono::seconds(10)) const {
    return test::WaitUntil([&] { return pred(*this); }, limit);
  }
  bool WaitForKeys(std::size_t count, std::chrono::milliseconds limit = std::chrono::seconds(10)) const {
    return WaitUntil([count](const TGuiTestController& c) { return c.Keys().size() >= count; }, limit);
  }

 private:
  // Fields are guarded by the engine's lock.
  struct TEngine : sim::TControllerEngine {
    TEngine() : TControllerEngine(sim::TSimFaults{}, 1) {}
    void OnKey(TConn& c, int key, int event) override { keys.push_back({key, event, static_cast<int>(c.id)}); }
    void OnDisplayQuery(TConn& c, const sim::TControllerRequest&) override {
      lastLcdConnection = static_cast<int>(c.id);
      if (answerLcd) Reply(c, sim::MakeLcdReply(lcdPixels));
    }
    void OnCapSelfQuery(TConn& c, const sim::TControllerRequest&) override {
      Reply(c, sim::MakeCapSelfReply(++capSelfQueries, 0));
    }
    std::vector<TKeyEvent> keys;
    TLcdPixels lcdPixels{};
    bool answerLcd = true;
    int lastLcdConnection = -1;
    int capSelfQueries = 0;
  };

  TEngine engine_;
  sim::TControllerServer server_;  // after the engine it serves
};

}  // namespace halden::test
