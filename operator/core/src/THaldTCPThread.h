// THaldTCPThread: the command channel. Keeps one connection to the
// controller, files every recognised reply into its owner's properties and
// receive buffers (TCommandReplySink: the driver), and carries the command
// packets that the driver sends. Whether its connection still counts as
// alive is the liveness unit's to say (TLinkLiveness).
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <stop_token>
#include <thread>
#include <vector>

#include "TCommandReplySink.h"
#include "THaldLink.h"
#include "TLinkLiveness.h"
#include "TPacketFramer.h"

namespace halden {

class THaldTCPThread {
 public:
  // The thread starts as the last step of construction; the liveness unit
  // must outlive the channel.
  THaldTCPThread(TCommandReplySink& owner, const TLinkEndpoint& endpoint, TLinkLiveness& liveness);
  // A channel with a liveness unit of its own (no polling channel beside it).
  THaldTCPThread(TCommandReplySink& owner, const TLinkEndpoint& endpoint);
  ~THaldTCPThread();  // requests stop and joins
  THaldTCPThread(const THaldTCPThread&) = delete;
  THaldTCPThread& operator=(const THaldTCPThread&) = delete;

  // Stops the thread and waits for it; afterwards nothing calls the owner.
  void Stop();

  // One packet in one send; -1 (packet lost) while there is no connection.
  int SendCmdBuf(const void* buf, int size) { return FLink.SendCmdBuf(buf, size); }
  bool EnsureConnected(std::stop_token stop = {}) { return FLink.EnsureConnected(stop); }
  bool Connected() const { return FLink.Connected(); }
  TChannelStatus Status() const { return FLink.Status(); }
  TLinkState State() const { return FLink.State(); }
  // Drops this connection, as after a loss.
  void Lose(const std::string& why) { FLink.Lose(why); }
  // The serial of the connection packets go out on now.
  std::uint64_t ConnectionSerial() const { return FLink.ConnectionSerial(); }
  // A reply that has begun but stays incomplete this long is thrown away,
  // so it cannot frame later replies wrongly (TLinkTimes::partialReplyLimit).
  static constexpr std::chrono::milliseconds kPartialReplyLimit{TLinkTimes{}.partialReplyLimit};

 private:
  THaldTCPThread(TCommandReplySink& owner, const TLinkEndpoint& endpoint, std::unique_ptr<TLinkLiveness> own,
                 TLinkLiveness* shared);
  void Execute(std::stop_token stop);
  // Takes what waits and files every whole reply; false when the connection ended.
  bool TakeReplies();
  // What the liveness unit says of this connection, acted on.
  void Judge(std::chrono::steady_clock::time_point now);

  TCommandReplySink& FOwner;
  std::unique_ptr<TLinkLiveness> FOwnLiveness;
  TLinkLiveness& FLiveness;
  THaldLink FLink;
  TPacketFramer FFramer;
  std::vector<std::uint8_t> FRead;
  std::vector<TFramedItem> FFramed;
  std::jthread FThread;  // last: starts after everything above exists
};

}  // namespace halden
