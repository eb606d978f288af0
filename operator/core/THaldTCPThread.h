// THaldTCPThread: the command channel. Keeps one connection to the
// controller, files every recognised reply into its owner's properties and
// receive buffers (TCommandReplySink: the driver), and carries the command
// packets that the driver sends.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <stop_token>
#include <thread>

#include "TCommandReplySink.h"
#include "THaldLink.h"

namespace halden {

class THaldTCPThread {
 public:
  // The thread starts as the last step of construction.
  THaldTCPThread(TCommandReplySink& owner, const TLinkEndpoint& endpoint);
  ~THaldTCPThread();  // requests stop and joins
  THaldTCPThread(const THaldTCPThread&) = delete;
  THaldTCPThread& operator=(const THaldTCPThread&) = delete;

  // One packet in one send; -1 (packet lost) while there is no connection.
  int SendCmdBuf(const void* buf, int size) { return FLink.SendCmdBuf(buf, size); }
  bool CheckConnection(std::stop_token stop = {}) { return FLink.CheckConnection(stop); }
  bool Connected() const { return FLink.Connected(); }
  TChannelStatus Status() const { return FLink.Status(); }
  TLinkState State() const { return FLink.State(); }
  // The controller stopped answering (the polling channel noticed): drop
  // this connection too, as after a loss.
  void Lose(const std::string& why) { FLink.Lose(why); }
  // As Lose, unless this channel's own replies keep arriving: a command
  // connection is judged by its own replies, and only one with none for a
  // silence limit goes with the controller's silence.
  void LoseUnlessAnswering(const std::string& why);
  // Register replies arrive again: a connection held back from Connected
  // while the controller was judged hung is Connected now.
  void ControllerAnswers();
  // A reply that has begun but stays incomplete this long is thrown away
  // with whatever waits behind it, so it cannot frame later replies wrongly.
  static constexpr std::chrono::milliseconds kPartialReplyLimit{1000};
  // Waits up to timeoutMs for input and files at most one reply; 0 when
  // nothing was taken, else the length field of the packet looked at.
  int GetResponse(int timeoutMs);
  void ClearResponse(int timeoutMs);

 private:
  void Execute(std::stop_token stop);
  TCommandReplySink& FOwner;
  THaldLink FLink;
  std::array<std::uint8_t, 3096> FWork{};
  // Since when the packet at the head of the input has been incomplete.
  std::optional<std::chrono::steady_clock::time_point> FPartialSince;
  std::jthread FThread;  // last: starts after everything above exists
};

}  // namespace halden
