// THaldenSim: a simulated height controller on TCP. It answers the command
// channel and the register-polling channel as a controller would, and offers
// faults for tests: closing connections, garbage, replies split into pieces,
// delayed replies, and raw bytes of the test's own. The answers come from
// THaldSimEngine, the sockets and the timing of replies from TControllerServer.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "TControllerServer.h"
#include "THaldSimEngine.h"

namespace halden::sim {

// The faults (see TSimFaults: all changeable while running), where to listen
// and the model's settings.
struct THaldenSimOptions : TSimFaults {
  std::string listenAddr = "127.0.0.1";
  std::uint16_t port = DefaultTcpPort;  // 0 picks an ephemeral port
  double speedMmPerS = 10.0;
  std::uint32_t seed = 1;
  // A version report goes out on every connection when it is accepted and
  // then every this many ms to connections that do not poll registers; 0: never.
  int versionReportPeriodMs = 5000;
  // Called on the simulator's thread for every key and move command, in the
  // order received, so that a program outside can see each one (Stats()
  // keeps only the last).
  std::function<void(const TSimCommand&)> onCommand;
};

// The engine's part of the options: its model.
THaldSimEngineOptions EngineOptionsOf(const THaldenSimOptions& options);

class THaldenSim {
 public:
  // Listens at once; throws std::runtime_error when it cannot.
  explicit THaldenSim(THaldenSimOptions options = {});
  ~THaldenSim() = default;  // closes every connection and stops listening
  THaldenSim(const THaldenSim&) = delete;
  THaldenSim& operator=(const THaldenSim&) = delete;

  std::uint16_t Port() const { return server_.Port(); }

  // Faults and behaviour, changeable while running.
  void SetReplyDelay(int ms);
  void SetSplitReplies(int pieceBytes, std::chrono::microseconds gap);
  void SetAnswerRegisterQueries(bool answer);
  void SetGarbageEvery(int replies);
  void SetCloseAfterReplies(int replies);
  // See TSimFaults::stallMidReplyBytes; 0 ends the fault for new replies
  // (connections already stalled stay so).
  void SetStallMidReply(int bytes, TSimRole role);
  void SetAcceptAndClose(bool close);
  // Changes any faults in one step.
  void ChangeFaults(const std::function<void(TSimFaults&)>& change) { engine_.ChangeFaults(change); }
  // A hung controller: its connections stay open, but it reads, answers and
  // accepts nothing (the system still completes new connections) until it
  // is released again.
  void SetHung(bool hung) { engine_.SetHung(hung); }
  // Sends raw bytes, as given, to every open connection of a role.
  void Inject(std::span<const std::uint8_t> bytes, TSimRole role = TSimRole::Any) { engine_.Inject(bytes, role); }
  // Closes every connection (a controller reset); listening goes on.
  void CloseConnections() { engine_.CloseConnections(); }

  // Observation.
  TSimStats Stats() const { return engine_.Stats(); }
  // In order of acceptance.
  std::vector<TSimConnectionInfo> Connections() const { return engine_.Connections(); }
  std::size_t OpenConnections(TSimRole role = TSimRole::Any) const { return engine_.OpenConnections(role); }
  double ZMm() const { return engine_.ZMm(); }
  std::array<std::uint8_t, kLcdBytes> Lcd() const { return engine_.Lcd(); }
  // Waits (polling every few ms) until the predicate holds or the time runs out.
  template <class Pred>
  bool WaitUntil(Pred pred, std::chrono::milliseconds limit) const {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!pred(*this)) {
      if (std::chrono::steady_clock::now() >= end) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
  }

 private:
  THaldSimEngine engine_;
  TControllerServer server_;  // after the engine it serves
};

}  // namespace halden::sim
