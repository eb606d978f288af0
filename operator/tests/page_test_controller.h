// A scripted height controller on 127.0.0.1 for the GUI page tests: the
// controller engine and its server, configured to answer the register
// queries (every register 0), record every other command the driver sends,
// answer the three calibration queries from tables the test sets, and send
// monitor blocks when the test asks.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <vector>

#include "TControllerServer.h"
#include "haldCmdDef.h"
#include "wait_until.h"

namespace halden::test {

struct TReceivedCommand {
  std::uint8_t cmdId;
  std::int32_t param;  // i32 at packet offset 12, 0 when the packet is shorter
};

class TPageTestController {
 public:
  TPageTestController() : server_(engine_, "127.0.0.1", 0) {}

  std::uint16_t Port() const { return server_.Port(); }

  // Tables and values the calibration queries are answered with.
  void SetCalibration(const std::vector<std::int32_t>& positionsUm,
                      const std::vector<std::int32_t>& capacitances, int capSelf, int capRange) {
    auto lock = engine_.Lock();
    engine_.positions = positionsUm;
    engine_.capacitances = capacitances;
    engine_.capSelf = capSelf;
    engine_.capRange = capRange;
  }

  // Sends one monitor block on the command connection.
  void SendMonitorBlock(const std::array<std::int32_t, MonitorSamples>& timesMs,
                        const std::array<std::int32_t, MonitorSamples>& values, std::int32_t diff) {
    engine_.Inject(sim::MakeMonitorFrame(diff, timesMs, values), sim::TSimRole::Command);
  }

  int CountOf(std::uint8_t cmdId) const {
    int n = 0;
    for (const auto& c : Commands()) n += c.cmdId == cmdId;
    return n;
  }

  // Waits until at least `count` commands with this id have arrived.
  bool WaitForCount(std::uint8_t cmdId, int count,
                    std::chrono::milliseconds limit = std::chrono::seconds(10)) const {
    return test::WaitUntil([&] { return CountOf(cmdId) >= count; }, limit);
  }

  std::vector<TReceivedCommand> Commands() const {
    auto lock = engine_.Lock();
    return engine_.commands;
  }

 private:
  // Fields are guarded by the engine's lock.
  struct TEngine : sim::TControllerEngine {
    TEngine() : TControllerEngine(sim::TSimFaults{}, 1) {}
    void OnRequest(TConn& c, const sim::TControllerRequest& r) override {
      if (r.cmdId != cmd::QueryRegs)
        commands.push_back({r.cmdId, r.packet.size() >= 16 ? ReadI32(r.packet.data() + 12) : 0});
      TControllerEngine::OnRequest(c, r);
    }
    void OnTableQuery(TConn& c, const sim::TControllerRequest&, std::uint8_t table) override {
      Reply(c, sim::MakeTableReply(table, table == 1 ? capacitances : positions));
    }
    void OnCapSelfQuery(TConn& c, const sim::TControllerRequest&) override {
      Reply(c, sim::MakeCapSelfReply(capSelf, capRange));
    }
    std::vector<TReceivedCommand> commands;
    std::vector<std::int32_t> positions;
    std::vector<std::int32_t> capacitances;
    int capSelf = 0;
    int capRange = 0;
  };

  TEngine engine_;
  sim::TControllerServer server_;  // after the engine it serves
};

}  // namespace halden::test
