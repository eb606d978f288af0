// Both ends of a TCP connection, as the traffic tap and the recorder report
// them.
#pragma once

#include <cstdint>

namespace halden::net {

// IPv4 addresses and ports in host byte order.
struct TSocketAddresses {
  std::uint32_t localAddr = 0;
  std::uint16_t localPort = 0;
  std::uint32_t peerAddr = 0;
  std::uint16_t peerPort = 0;
};

}  // namespace halden::net
