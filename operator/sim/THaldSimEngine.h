// THaldSimEngine: the simulated height controller's answers, without
// sockets. Register queries, display, calibration tables and monitor frames
// come from THaldSimModel; keys and moves drive it; every command connection
// hears a version report when accepted and then at a fixed period.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>

#include "TControllerEngine.h"
#include "THaldSimModel.h"

namespace halden::sim {

// A key or move command as the simulator received it.
struct TSimCommand {
  enum class Kind { Key, MoveTo } kind = Kind::Key;
  int key = 0;    // Key: the key code
  int event = 0;  // Key: 1 pressed, 0 released
  std::int32_t moveToUm = 0;  // MoveTo: the target
};

struct THaldSimEngineOptions {
  double speedMmPerS = 10.0;
  std::uint32_t seed = 1;
  // A version report goes out on every connection when it is accepted and
  // then every this many ms to connections that do not poll registers; 0: never.
  int versionReportPeriodMs = 5000;
  // Called with the engine's lock held for every key and move command, in
  // the order received.
  std::function<void(const TSimCommand&)> onCommand;
};

class THaldSimEngine : public TControllerEngine {
 public:
  THaldSimEngine(THaldSimEngineOptions options, TSimFaults faults);

  double ZMm() const;
  std::array<std::uint8_t, kLcdBytes> Lcd() const;

 protected:
  std::int32_t RegisterValue(std::uint32_t specifier) override;
  void OnDisplayQuery(TConn& c, const TControllerRequest& r) override;
  void OnTableQuery(TConn& c, const TControllerRequest& r, std::uint8_t table) override;
  void OnCapSelfQuery(TConn& c, const TControllerRequest& r) override;
  void OnStartMonitor(TConn& c, int periodMs) override;
  void OnStopMonitor(TConn& c) override;
  void OnKey(TConn& c, int key, int event) override;
  void OnMoveTo(TConn& c, std::int32_t targetUm) override;
  void OnAccepted(TConn& c) override;
  void OnClosed(TConn& c) override { state_.erase(c.id); }
  void OnTick(TConn& c, TSimClock::time_point now) override;
  TSimClock::time_point NextTick(const TConn& c) const override;

 private:
  struct TMonitor {
    bool on = false;
    int periodMs = 1;
    std::int64_t nextSampleMs = 0;  // time of the first sample of the next frame
    TSimClock::time_point nextVersion;
  };
  void Monitor(TConn& c, TMonitor& m);
  void VersionReport(TConn& c, TMonitor& m, TSimClock::time_point now);

  const THaldSimEngineOptions options_;
  THaldSimModel model_;
  std::map<TConnId, TMonitor> state_;
};

}  // namespace halden::sim
