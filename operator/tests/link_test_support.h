// Helpers for the controller-link tests: a driver pointed at a simulator on
// loopback, waiting for a condition, and the process's CPU time.
#pragma once

#ifdef _WIN32
#include <windows.h>
#else
#include <sys/resource.h>
#endif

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
#ifdef _WIN32
  FILETIME created{}, exited{}, kernel{}, user{};
  ::GetProcessTimes(::GetCurrentProcess(), &created, &exited, &kernel, &user);
  auto seconds = [](const FILETIME& t) {
    return static_cast<double>((static_cast<unsigned long long>(t.dwHighDateTime) << 32) | t.dwLowDateTime) /
           1e7;
  };
  return seconds(kernel) + seconds(user);
#else
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
#endif
}

}  // namespace halden::test
