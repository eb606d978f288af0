// Reading a simulated controller's client: everything that has arrived.
#pragma once

#include <cstdint>
#include <vector>

#include "SocketPlatform.h"

namespace halden::sim {

// Appends what the client sent since the last call to in, reading until the
// socket has nothing more; false once the client closed or the read failed.
inline bool ReadWhatArrived(net::TcpSocket& socket, std::vector<std::uint8_t>& in) {
  constexpr std::size_t Chunk = 16384;
  std::uint8_t buf[Chunk];
  for (;;) {
    const long n = socket.Receive(buf, sizeof buf);
    if (n == net::kWouldBlock) return true;
    if (n <= 0) return false;
    in.insert(in.end(), buf, buf + n);
    if (n < static_cast<long>(sizeof buf)) return true;
  }
}

}  // namespace halden::sim
