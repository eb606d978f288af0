// Runs the halden-sim program as a child process, for tests and benchmarks
// that want the simulated controller outside their own process (so that its
// CPU time is not counted as theirs).
#pragma once

#ifndef _WIN32
#include <sys/types.h>
#endif

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace halden::sim {

class THaldenSimProcess {
 public:
  // Starts `program` with `args` and reads the port from its first line
  // (Port() is 0 when it did not start or printed no port within
  // firstLineLimit).
  THaldenSimProcess(const std::string& program, std::vector<std::string> args,
                    std::chrono::milliseconds firstLineLimit = std::chrono::seconds(10));
  ~THaldenSimProcess();  // stops the child if it still runs
  THaldenSimProcess(const THaldenSimProcess&) = delete;
  THaldenSimProcess& operator=(const THaldenSimProcess&) = delete;

  std::uint16_t Port() const { return port_; }
  // Waits for the child to end; its exit status, or -1 when it did not exit normally.
  int Wait();
  // Asks the child to stop (SIGTERM; on Windows the stop event halden-sim
  // waits on, and after a few seconds without an end, TerminateProcess) and
  // waits for it.
  int Stop();
  // Stops and continues the child (SIGSTOP, SIGCONT; on Windows all its
  // threads are suspended and resumed): a controller whose connections stay
  // open while nothing answers.
  void Pause();
  void Resume();

 private:
  // Reads the child's first line on a thread of its own: a blocking read
  // that the child's exit (or its line) ends; FileFirstLine hands it over.
  void ReadFirstLine();
  void FileFirstLine(std::string line);
  // Starts the reader and waits up to limit for the line with the port.
  void TakePortFromFirstLine(std::chrono::milliseconds limit);

#ifdef _WIN32
  void* process_ = nullptr;  // the child's process handle
  unsigned long processId_ = 0;
  void* out_ = nullptr;  // the child's standard output
#else
  pid_t pid_ = -1;
  int out_ = -1;  // the child's standard output
#endif
  std::uint16_t port_ = 0;
  std::mutex lineMutex_;
  std::condition_variable lineDone_;
  std::string firstLine_;
  bool lineRead_ = false;
  std::thread reader_;
};

}  // namespace halden::sim
