// Transitional: the former name of platform/sockets.h and of its types, for
// the simulator and the test controllers that still talk to sockets directly.
// It goes, with the haldenCorePlatformForMigration target, once those use the
// core's public classes.
#pragma once

#include "sockets.h"
#include "system.h"

namespace halden::net {

using TcpSocket = TTcpSocket;
// A class, not an alias: the simulator's header declares it ahead.
class TcpListener : public TTcpListener {
 public:
  using TTcpListener::TTcpListener;
};
using WakeEvent = TWakeEvent;
using WaitSet = TWaitSet;
using Poller = TPoller;
using WaitResult = TWaitResult;
// TTcpSocket's transitional Receive(buf, n) gives 0 at end of stream.
inline constexpr long kEndOfStream = 0;

}  // namespace halden::net
