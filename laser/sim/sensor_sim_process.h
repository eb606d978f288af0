// Runs the sensor-sim program as a child process and reads the port it
// prints first; ends it with SIGTERM. For tests, benchmarks and scripts that
// want the simulator outside their own process.
#pragma once

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

extern char** environ;

namespace sensor_sim {

class SimProcess {
 public:
  // `program` is the path of sensor-sim; Path() stays empty when it failed.
  explicit SimProcess(const std::string& program, std::vector<std::string> options = {}) {
    int out[2];
    if (::pipe(out) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    std::vector<std::string> args = {program};
    args.insert(args.end(), options.begin(), options.end());
    std::vector<char*> argv;
    for (auto& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    if (::posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    output_ = ::fdopen(out[0], "r");
    char line[256] = {};
    if (pid_ > 0 && output_ && std::fgets(line, sizeof line, output_)) path_ = line;
    if (!path_.empty() && path_.back() == '\n') path_.pop_back();
  }
  ~SimProcess() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
    if (output_) std::fclose(output_);
  }
  SimProcess(const SimProcess&) = delete;
  SimProcess& operator=(const SimProcess&) = delete;

  const std::string& Path() const { return path_; }

 private:
  pid_t pid_ = -1;
  FILE* output_ = nullptr;
  std::string path_;
};

}  // namespace sensor_sim
