// Runs the halden-sim program as a child process, for tests and benchmarks
// that want the simulated controller outside their own process (so that its
// CPU time is not counted as theirs).
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace halden::sim {

class THaldenSimProcess {
 public:
  // Starts `program` with `args` and reads the port from its first line
  // (Port() is 0 when it did not start or printed no port).
  THaldenSimProcess(const std::string& program, std::vector<std::string> args);
  ~THaldenSimProcess();  // stops the child if it still runs
  THaldenSimProcess(const THaldenSimProcess&) = delete;
  THaldenSimProcess& operator=(const THaldenSimProcess&) = delete;

  std::uint16_t Port() const { return port_; }
  // Waits for the child to end; its exit status, or -1 when it did not exit normally.
  int Wait();
  // Asks the child to stop (SIGTERM) and waits for it.
  int Stop();

 private:
  pid_t pid_ = -1;
  FILE* out_ = nullptr;
  std::uint16_t port_ = 0;
};

}  // namespace halden::sim
