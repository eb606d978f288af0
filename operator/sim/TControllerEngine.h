// TControllerEngine: a height controller's protocol without sockets. Bytes a
// client sent go in, replies come out as timed pieces for the I/O around it
// (TControllerServer) to write. It cuts the byte stream into requests (the
// one decoder of the operator program's requests), keeps what each
// connection did, and shapes replies by the faults that are set: delayed,
// split into pieces, followed by garbage, cut off in the middle, closed after
// a number of replies, or not sent at all. What a request is answered with
// is up to the hooks of a derived engine: the simulator's model, a recording,
// or a test's own tables and pictures.
//
// Every public operation locks the engine; the hooks run with the lock held,
// so a derived engine guards its own state with Lock() as well.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <random>
#include <span>
#include <utility>
#include <vector>

#include "haldCmdDef.h"

namespace halden::sim {

using TSimClock = std::chrono::steady_clock;

enum class TSimRole { Any, Command, Polling };

// What the engine saw on one accepted connection.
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

// How replies leave; every field can change while the engine runs.
struct TSimFaults {
  bool answerRegisterQueries = true;  // false: the polling channel hears nothing
  int replyDelayMs = 0;               // every reply leaves this much later
  int splitPieceBytes = 0;            // > 0: replies leave in pieces of this size...
  int splitGapUs = 1000;              // ...this far apart (microseconds)
  int closeAfterReplies = 0;          // > 0: a connection is closed after this many replies
  int garbageEveryReplies = 0;        // > 0: random bytes follow every n-th reply
  // > 0: the next reply to each connection of stallRole leaves with only
  // this many of its bytes; the connection then reads on but answers nothing.
  int stallMidReplyBytes = 0;
  TSimRole stallRole = TSimRole::Any;
  bool acceptAndClose = false;  // every connection is closed as soon as it is accepted
  // > 0: each reply to a connection of headSplitRole leaves in two pieces,
  // its first headSplitBytes and the rest headSplitGapMs later (a header and
  // its body in two segments with a delayed acknowledgement between).
  int headSplitBytes = 0;
  int headSplitGapMs = 40;
  TSimRole headSplitRole = TSimRole::Command;
  // > 0: every n-th register query is answered twice.
  int answerTwiceEvery = 0;
  // Nothing is read from connections of stopReadingRole (the controller
  // answers the rest; the system holds what comes until its buffer is full).
  bool stopReading = false;
  TSimRole stopReadingRole = TSimRole::Command;
  // > 0: the whole controller hangs this many ms after the engine started.
  int hangAfterMs = 0;
  // A connection whose peer leaves more than this unread is closed, so a
  // client that never reads cannot make the simulator's memory grow.
  std::size_t maxUnreadBytes = 4 * 1024 * 1024;
};

// One request as the decoder found it.
struct TControllerRequest {
  std::span<const std::uint8_t> packet;  // the whole packet, header included
  std::uint16_t packNum = 0;
  std::uint8_t kindByte = 0;
  std::uint8_t cmdId = 0;
  std::span<const std::uint8_t> params;  // after the item header; may be empty
};

// Bytes due on a connection at a time.
struct TSimChunk {
  TSimClock::time_point due;
  std::vector<std::uint8_t> bytes;
  // Written by a send of its own: raw bytes a test injects are pieces it
  // chose, while replies that fall due together leave in one send.
  bool alone = false;
};

class TControllerEngine {
 public:
  // Identifies a connection: its index in order of acceptance.
  using TConnId = std::size_t;

  TControllerEngine(TSimFaults faults, std::uint32_t seed);
  virtual ~TControllerEngine() = default;
  TControllerEngine(const TControllerEngine&) = delete;
  TControllerEngine& operator=(const TControllerEngine&) = delete;

  // ---- driven by the I/O ----
  // A new connection; false when it is to be closed at once.
  bool Accept(TConnId& id);
  // What the client sent, in order.
  void Receive(TConnId id, std::span<const std::uint8_t> bytes);
  // Makes what time brings (frames, reports) and appends what is due to
  // out, one element per send; true when the connection is to be closed once
  // out is sent. While the engine is off nothing is due, and what waited is
  // dropped.
  bool TakeDue(TConnId id, std::vector<std::vector<std::uint8_t>>& out);
  // The connection is gone (the peer closed it, or the I/O did).
  void Closed(TConnId id, bool slowReader = false);
  // The earliest time something falls due on any open connection.
  TSimClock::time_point NextDue() const;
  // A hung controller reads, writes and accepts nothing.
  bool Hung() const;
  // False while the faults say to read nothing from this connection.
  bool ReadsFrom(TConnId id) const;
  // Once true, every connection is to be closed (a controller reset); reset by reading it.
  bool TakeCloseAll();
  // True while the controller is switched off (an outage a recording holds):
  // it accepts, reads and sends nothing, and the I/O stops listening.
  bool Off() const;
  std::size_t MaxUnreadBytes() const;
  // Called (without the lock) when something changed that the I/O should
  // act on before its wait would end.
  void SetWake(std::function<void()> wake);

  // ---- driven by the program or the test ----
  TSimFaults Faults() const;
  void SetFaults(const TSimFaults& faults);
  // Changes some faults in one step: change(faults) runs with the lock held.
  void ChangeFaults(const std::function<void(TSimFaults&)>& change);
  void SetHung(bool hung);
  // Sends raw bytes, as given, to every open connection of a role, each
  // call as a piece of its own.
  void Inject(std::span<const std::uint8_t> bytes, TSimRole role = TSimRole::Any);
  // Closes every connection; listening goes on.
  void CloseConnections();
  TSimStats Stats() const;
  std::vector<TSimConnectionInfo> Connections() const;  // in order of acceptance
  std::size_t OpenConnections(TSimRole role = TSimRole::Any) const;

  std::unique_lock<std::mutex> Lock() const { return std::unique_lock(mutex_); }

 protected:
  // Per connection: the bytes not yet cut into requests and the replies
  // waiting for their time. Derived engines keep what else they need by id.
  struct TConn {
    TConnId id = 0;
    std::vector<std::uint8_t> in;
    std::deque<TSimChunk> pending;
    int replies = 0;
    bool closeWhenFlushed = false;
    bool stalled = false;  // sent part of a reply and answers nothing more
  };

  // ---- hooks, run with the lock held ----
  // Every request in arrival order; the default sorts it to the hooks below.
  virtual void OnRequest(TConn& c, const TControllerRequest& request);
  // The default answers with RegisterValue for each specifier asked.
  virtual void OnRegisterQuery(TConn& c, const TControllerRequest& request);
  virtual std::int32_t RegisterValue(std::uint32_t /*specifier*/) { return 0; }
  virtual void OnDisplayQuery(TConn&, const TControllerRequest&) {}
  virtual void OnTableQuery(TConn&, const TControllerRequest&, std::uint8_t /*table: 1 cap, 2 pos*/) {}
  virtual void OnCapSelfQuery(TConn&, const TControllerRequest&) {}
  virtual void OnStartMonitor(TConn&, int /*periodMs*/) {}
  virtual void OnStopMonitor(TConn&) {}
  virtual void OnKey(TConn&, int /*key*/, int /*event*/) {}
  virtual void OnMoveTo(TConn&, std::int32_t /*targetUm*/) {}
  // A new connection, before anything is read from it.
  virtual void OnAccepted(TConn&) {}
  virtual void OnClosed(TConn&) {}
  // Time passes: make what is due by now (frames, reports).
  virtual void OnTick(TConn&, TSimClock::time_point /*now*/) {}
  // When OnTick next has something to make.
  virtual TSimClock::time_point NextTick(const TConn&) const { return TSimClock::time_point::max(); }
  // Whether the controller is off now, and when that next changes.
  virtual bool SwitchedOff() const { return false; }
  virtual TSimClock::time_point NextSwitch() const { return TSimClock::time_point::max(); }

  // Queues a reply, shaped by the faults that are set.
  void Reply(TConn& c, std::vector<std::uint8_t> bytes);
  // Queues bytes as they are, due now (behind what waits already): no fault
  // applies and they count as no reply.
  void Send(TConn& c, std::vector<std::uint8_t> bytes, bool alone = false);
  TSimConnectionInfo& Info(const TConn& c) { return log_[c.id]; }
  const TSimConnectionInfo& Info(const TConn& c) const { return log_[c.id]; }
  // Milliseconds since the engine started: the clock of models and recordings.
  std::int64_t NowMs() const;
  TSimClock::time_point Start() const { return start_; }
  TSimStats& MutableStats() { return stats_; }

 private:
  TConn* Find(TConnId id);
  void Cut(TConn& c);
  void Decode(TConn& c, const std::uint8_t* p, std::size_t length);
  void Wake() const;

  mutable std::mutex mutex_;
  TSimFaults faults_;
  std::mt19937 rng_;
  const TSimClock::time_point start_;
  std::deque<TConn> conns_;  // open ones
  std::vector<TSimConnectionInfo> log_;
  TSimStats stats_;
  bool hung_ = false;
  bool closeAll_ = false;
  std::function<void()> wake_;
};

// Builders of the controller's replies, shared by the engines and tests.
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
