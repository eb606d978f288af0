// THaldenSim: a simulated height controller on TCP. It answers the command
// channel and the register-polling channel as a controller would, and offers
// faults for tests: closing connections, garbage, replies split into pieces,
// delayed replies, and raw bytes of the test's own.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "THaldSimModel.h"

namespace halden::net {
class TcpListener;
}

namespace halden::sim {

// A key or move command as the simulator received it.
struct TSimCommand {
  enum class Kind { Key, MoveTo } kind = Kind::Key;
  int key = 0;    // Key: the key code
  int event = 0;  // Key: 1 pressed, 0 released
  std::int32_t moveToUm = 0;  // MoveTo: the target
};

struct THaldenSimOptions {
  std::string listenAddr = "127.0.0.1";
  std::uint16_t port = DefaultTcpPort;  // 0 picks an ephemeral port
  double speedMmPerS = 10.0;
  std::uint32_t seed = 1;
  // A version report goes out on every connection when it is accepted and
  // then every this many ms to connections that do not poll registers; 0: never.
  int versionReportPeriodMs = 5000;
  bool answerRegisterQueries = true;
  // Faults.
  int replyDelayMs = 0;         // every reply leaves this much later
  int splitPieceBytes = 0;      // > 0: replies leave in pieces of this size...
  int splitGapUs = 1000;        // ...this far apart (microseconds)
  int closeAfterReplies = 0;    // > 0: a connection is closed after this many replies
  int garbageEveryReplies = 0;  // > 0: random bytes follow every n-th reply
  // > 0: hangs (see SetHung) this many ms after it started listening.
  int hangAfterMs = 0;
  // > 0: the next reply to each connection of stallRole leaves with only
  // this many of its bytes; the connection then reads on but answers nothing.
  int stallMidReplyBytes = 0;
  int stallRole = 0;  // a TSimRole: Any, Command or Polling
  // Every connection is closed as soon as it is accepted, before any reply.
  bool acceptAndClose = false;
  // A connection whose peer leaves more than this unread is closed, so a
  // client that never reads cannot make the simulator's memory grow.
  std::size_t maxUnreadBytes = 4 * 1024 * 1024;
  // Called on the simulator's thread for every key and move command, in the
  // order received, so that a program outside can see each one (Stats()
  // keeps only the last).
  std::function<void(const TSimCommand&)> onCommand;
};

enum class TSimRole { Any, Command, Polling };

// What the simulator saw on one accepted connection.
struct TSimConnectionInfo {
  TSimRole role = TSimRole::Command;  // Polling once it sent a register query
  bool open = true;
  std::uint64_t registerQueries = 0;
  int firstPackNum = -1;  // of its first register query
  int lastPackNum = -1;
  std::chrono::steady_clock::time_point acceptedAt{};
  std::chrono::steady_clock::time_point firstLcdQueryAt{};  // epoch value while none came
};

struct TSimStats {
  std::uint64_t accepted = 0;
  std::uint64_t packets = 0;       // well-formed packets received
  std::uint64_t badInput = 0;      // times received input was discarded as garbage
  std::uint64_t registerQueries = 0;
  std::uint64_t lcdQueries = 0;
  std::uint64_t monitorFramesSent = 0;
  int lastKey = 0;
  int lastKeyEvent = -1;
  std::int64_t lastMoveToUm = 0;
  std::uint64_t moveToCount = 0;
  std::uint64_t droppedSlowReaders = 0;  // connections closed for leaving too much unread
  std::uint64_t stalledMidReply = 0;     // connections that stopped in the middle of a reply
  int monitorPeriodMs = 0;  // of the latest start, 0 after a stop
};

class THaldenSim {
 public:
  // Listens at once; throws std::runtime_error when it cannot.
  explicit THaldenSim(THaldenSimOptions options = {});
  ~THaldenSim();  // closes every connection and stops listening
  THaldenSim(const THaldenSim&) = delete;
  THaldenSim& operator=(const THaldenSim&) = delete;

  std::uint16_t Port() const { return port_; }

  // Faults and behaviour, changeable while running.
  void SetReplyDelay(int ms);
  void SetSplitReplies(int pieceBytes, std::chrono::microseconds gap);
  void SetAnswerRegisterQueries(bool answer);
  void SetGarbageEvery(int replies);
  void SetCloseAfterReplies(int replies);
  // See THaldenSimOptions::stallMidReplyBytes; 0 ends the fault for new replies
  // (connections already stalled stay so).
  void SetStallMidReply(int bytes, TSimRole role);
  void SetAcceptAndClose(bool close);
  // A hung controller: its connections stay open, but it reads, answers and
  // accepts nothing (the system still completes new connections up to its
  // backlog) until it is released again.
  void SetHung(bool hung);
  // Sends raw bytes, as given, to every open connection of a role.
  void Inject(std::span<const std::uint8_t> bytes, TSimRole role = TSimRole::Any);
  // Closes every connection (a controller reset); listening goes on.
  void CloseConnections();

  // Observation.
  TSimStats Stats() const;
  std::vector<TSimConnectionInfo> Connections() const;  // in order of acceptance
  std::size_t OpenConnections(TSimRole role = TSimRole::Any) const;
  double ZMm() const;
  std::array<std::uint8_t, kLcdBytes> Lcd() const;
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

  struct Impl;

 private:
  void Execute(std::stop_token stop);

  std::unique_ptr<Impl> impl_;
  std::uint16_t port_ = 0;
  std::jthread thread_;  // last: starts after everything above exists
};

// Builders of the controller's replies, shared by the simulator and tests.
std::vector<std::uint8_t> MakeVersionReport(std::int32_t version);
std::vector<std::uint8_t> MakeCapSelfReply(std::int32_t capSelf, std::int32_t capRange);
std::vector<std::uint8_t> MakeTableReply(std::uint8_t subKind, std::span<const std::int32_t> entries);
std::vector<std::uint8_t> MakeLcdReply(std::span<const std::uint8_t> pixels);
std::vector<std::uint8_t> MakeMonitorFrame(std::int32_t diff, std::span<const std::int32_t> timesMs,
                                           std::span<const std::int32_t> samples);
// A register reply: header (kind 1, reply flag 1) and {specifier, value} pairs.
std::vector<std::uint8_t> MakeRegisterReply(std::uint16_t packNum,
                                            std::span<const std::pair<std::uint32_t, std::int32_t>> pairs);

}  // namespace halden::sim
