// THaldenReplay: a controller that answers as a recorded one did. Register
// queries get the values recorded at the same time since the start of the
// replay, display queries the image shown then, a monitor start the recorded
// frames at their recorded pace; the other queries the recorded replies. The
// replay's time line starts with its first connection, as the recording's
// did. Outages of the recording are outages of the replay: where the
// recorded controller closed a connection, the replay closes its connections
// of that kind at the same time, and while no recorded connection was open
// it refuses connections and answers nothing; then it answers again, with
// the version report recorded for the connections that followed.
// At the end of the recording it starts over, or (once) keeps the last values
// and sends no more frames.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "TControllerServer.h"
#include "TRecordedController.h"

namespace halden::sim {

struct THaldenReplayOptions {
  std::string listenAddr = "127.0.0.1";
  std::uint16_t port = 10070;  // 0 picks an ephemeral port
  bool loop = true;
  // Told what the replay cannot do as asked (a monitor period other than
  // the recorded one), on the replay's thread; unset: standard error.
  std::function<void(const std::string&)> onNotice;
};

struct TReplayStats {
  std::uint64_t accepted = 0;
  std::uint64_t registerReplies = 0;
  std::uint64_t displayReplies = 0;
  std::uint64_t monitorFramesSent = 0;
  std::uint64_t versionReports = 0;  // on accepting and as recorded after
  std::uint64_t closedAsRecorded = 0;  // connections closed where the recorded controller closed one
};

class THaldenReplay {
 public:
  // Listens at once; throws std::runtime_error when it cannot.
  THaldenReplay(TRecordedController recording, THaldenReplayOptions options);
  ~THaldenReplay();
  THaldenReplay(const THaldenReplay&) = delete;
  THaldenReplay& operator=(const THaldenReplay&) = delete;

  std::uint16_t Port() const { return server_->Port(); }
  TReplayStats Stats() const;
  // False while a recorded outage has it refuse connections.
  bool Listening() const { return server_->Listening(); }

  class TReplayEngine;

 private:
  std::unique_ptr<TReplayEngine> engine_;
  std::unique_ptr<TControllerServer> server_;  // after the engine it serves
};

}  // namespace halden::sim
