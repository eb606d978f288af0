// What the driver tells about its integration services, the vision port and
// the shared block, as plain values: readers never hold a service itself.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

namespace halden {

struct TVisionPortStatus {
  bool listening = false;
  std::string address;     // "address:port" listened on (or meant to be)
  std::uint16_t port = 0;  // 0 while not listening
  std::size_t clients = 0;
  std::string error;                       // why the port could not be bound; empty while listening
  std::chrono::milliseconds bindRetry{0};  // how often a port that could not be bound is tried again
};

struct TSharedBlockStatus {
  bool ready = false;  // the block is mapped and the height published in it
  std::string name;    // without the leading slash
  std::string error;   // why it could not be made
};

}  // namespace halden
