#include "THaldenSimProcess.h"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

extern char** environ;

namespace halden::sim {

THaldenSimProcess::THaldenSimProcess(const std::string& program, std::vector<std::string> args) {
  int out[2];
  if (pipe(out) != 0) return;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  args.insert(args.begin(), program);
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  if (posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
  posix_spawn_file_actions_destroy(&actions);
  close(out[1]);
  out_ = fdopen(out[0], "r");
  char line[64] = {};
  if (pid_ > 0 && out_ && fgets(line, sizeof line, out_)) {
    const long port = std::strtol(line, nullptr, 10);
    if (port > 0 && port < 65536) port_ = static_cast<std::uint16_t>(port);
  }
}

THaldenSimProcess::~THaldenSimProcess() {
  if (pid_ > 0) Stop();
  if (out_) fclose(out_);
}

int THaldenSimProcess::Wait() {
  int status = 0;
  if (pid_ <= 0) return -1;
  pid_t r;
  do {
    r = waitpid(pid_, &status, 0);
  } while (r < 0 && errno == EINTR);
  pid_ = -1;
  return r > 0 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

int THaldenSimProcess::Stop() {
  if (pid_ > 0) kill(pid_, SIGTERM);
  return Wait();
}

}  // namespace halden::sim
