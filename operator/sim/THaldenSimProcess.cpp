#include "THaldenSimProcess.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string>

extern char** environ;

namespace halden::sim {

// The first line of the output, or what came before the output ended.
void THaldenSimProcess::ReadFirstLine() {
  std::string line;
  while (line.find('\n') == std::string::npos && line.size() < 64) {
    char c[64];
    const ssize_t n = read(out_, c, sizeof c);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    line.append(c, static_cast<std::size_t>(n));
  }
  FileFirstLine(std::move(line));
}

THaldenSimProcess::THaldenSimProcess(const std::string& program, std::vector<std::string> args,
                                     std::chrono::milliseconds firstLineLimit) {
  int out[2];
  // Close-on-exec: no other child this process starts inherits the pipe.
  if (pipe2(out, O_CLOEXEC) != 0) return;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);  // dup2 clears close-on-exec
  args.insert(args.begin(), program);
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  if (posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
  posix_spawn_file_actions_destroy(&actions);
  close(out[1]);
  out_ = out[0];
  if (pid_ <= 0) return;
  TakePortFromFirstLine(firstLineLimit);
}

THaldenSimProcess::~THaldenSimProcess() {
  if (pid_ > 0) Stop();
  if (reader_.joinable()) reader_.join();  // the child's end of the pipe is closed now
  if (out_ >= 0) close(out_);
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
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    kill(pid_, SIGCONT);  // a paused child must run to see the stop
  }
  return Wait();
}

void THaldenSimProcess::Pause() {
  if (pid_ > 0) kill(pid_, SIGSTOP);
}

void THaldenSimProcess::Resume() {
  if (pid_ > 0) kill(pid_, SIGCONT);
}

}  // namespace halden::sim
