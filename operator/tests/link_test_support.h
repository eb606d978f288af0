// Helpers for the controller-link tests: a driver pointed at a simulator on
// loopback, waiting for a condition, and the process's CPU time.
#pragma once

#include <sys/resource.h>

#include <chrono>
#include <cstdint>
#include <thread>

#include "TZqTcpServer.h"
#include "uHaldenDrv.h"
#include "wait_until.h"

namespace halden::test {

// A loopback port that nobody listens on (bound, then released).
inline std::uint16_t ClosedLoopbackPort() {
  TZqTcpServer probe("127.0.0.1", 0);
  return probe.Port();
}

inline double ProcessCpuSeconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

}  // namespace halden::test
