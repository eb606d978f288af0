// What the plant services' tests share: a scripted source, child processes
// (the broker, its clients, the Modbus clients) read line by line, a free
// loopback port, and a mosquitto broker of the test's own.
#pragma once

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "TPlantSource.h"
#include "wait_until.h"

extern char** environ;

namespace halden::plant::test {

using namespace std::chrono_literals;
using halden::test::WaitUntil;

// Generous: the suite also runs under sanitizers on two busy cores.
inline constexpr std::chrono::milliseconds kPatience{15000};

// A source whose reading and move answers the test sets.
class TScriptedPlant : public TPlantSource {
 public:
  TPlantReading Read() const override {
    std::lock_guard lock(mutex_);
    TPlantReading copy = reading_;
    copy.nowUnixMs = nowUnixMs_;
    return copy;
  }
  TMoveAnswer Move(double mm) override {
    std::lock_guard lock(mutex_);
    moves_.push_back(mm);
    return answer_;
  }
  void Set(const TPlantReading& reading, std::uint64_t nowUnixMs = 0) {
    std::lock_guard lock(mutex_);
    reading_ = reading;
    nowUnixMs_ = nowUnixMs;
  }
  void SetHeight(float mm) {
    std::lock_guard lock(mutex_);
    reading_.heightMm = mm;
  }
  void SetAnswer(TMoveAnswer answer) {
    std::lock_guard lock(mutex_);
    answer_ = std::move(answer);
  }
  std::vector<double> Moves() const {
    std::lock_guard lock(mutex_);
    return moves_;
  }

 private:
  mutable std::mutex mutex_;
  TPlantReading reading_;
  std::uint64_t nowUnixMs_ = 0;
  TMoveAnswer answer_{TMoveResult::Sent, {}};
  std::vector<double> moves_;
};

inline TPlantReading LiveReading(float mm) {
  TPlantReading r;
  r.state = TPlantLinkState::Live;
  r.heightMm = mm;
  r.sinceUnixMs = 1700000000000;
  r.lastReplyUnixMs = 1700000000500;
  r.refreshRate = 250;
  r.visionClients = 3;
  r.reconnects = 2;
  return r;
}

// A loopback port nobody listens on (bound, then released).
inline std::uint16_t FreeLoopbackPort() {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  socklen_t length = sizeof address;
  getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  close(fd);
  return ntohs(address.sin_port);
}

inline bool Accepts(std::uint16_t port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool ok = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  close(fd);
  return ok;
}

// A program with its stdout and stderr on one pipe, read a line at a time.
class TChild {
 public:
  explicit TChild(std::vector<std::string> argv) {
    int ends[2];
    if (pipe2(ends, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, ends[1], 1);
    posix_spawn_file_actions_adddup2(&actions, ends[1], 2);
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    if (posix_spawnp(&pid_, args[0], &actions, nullptr, args.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    close(ends[1]);
    out_ = ends[0];
  }
  ~TChild() {
    Kill(SIGKILL);
    if (out_ >= 0) close(out_);
  }
  TChild(const TChild&) = delete;
  TChild& operator=(const TChild&) = delete;

  bool Started() const { return pid_ > 0; }
  // The next line, or nothing when none comes within the limit or the output ended.
  std::optional<std::string> ReadLine(std::chrono::milliseconds limit = kPatience) {
    const auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
      const auto newline = buffer_.find('\n');
      if (newline != std::string::npos) {
        std::string line = buffer_.substr(0, newline);
        buffer_.erase(0, newline + 1);
        return line;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      pollfd fd{out_, POLLIN, 0};
      if (poll(&fd, 1, static_cast<int>(left.count())) <= 0) continue;
      char chunk[4096];
      const ssize_t got = read(out_, chunk, sizeof chunk);
      if (got <= 0) return std::nullopt;
      buffer_.append(chunk, static_cast<std::size_t>(got));
    }
  }
  // Reads lines until one contains `text`; that line, or nothing.
  std::optional<std::string> WaitFor(const std::string& text, std::chrono::milliseconds limit = kPatience) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      const auto line = ReadLine(std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()));
      if (!line) return std::nullopt;
      if (line->find(text) != std::string::npos) return line;
    }
    return std::nullopt;
  }
  // The exit status once it ended (waits).
  int Wait() {
    if (pid_ <= 0) return -1;
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  // Sends a signal and leaves the program to it (SIGSTOP, SIGCONT).
  void Signal(int signal) {
    if (pid_ > 0) ::kill(pid_, signal);
  }
  void Kill(int signal) {
    if (pid_ <= 0) return;
    ::kill(pid_, signal);
    if (signal == SIGKILL) Wait();
  }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
  std::string buffer_;
};

// A mosquitto broker on 127.0.0.1 and a port of its own, with a
// configuration file in a folder of the test's.
class TBroker {
 public:
  explicit TBroker(std::uint16_t port = FreeLoopbackPort(), std::string extra = {}) : port_(port), extra_(std::move(extra)) {
    dir_ = std::filesystem::temp_directory_path() / ("plant-broker-" + std::to_string(getpid()) + "-" + std::to_string(port));
    std::filesystem::create_directories(dir_);
    Start();
  }
  ~TBroker() {
    child_.reset();
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }
  // Starts the broker and waits until it listens; false when it did not.
  bool Start() {
    std::ofstream conf(dir_ / "mosquitto.conf");
    conf << "listener " << port_ << " 127.0.0.1\nallow_anonymous true\npersistence false\nlog_dest stderr\n"
         << "log_type all\n";
    // Run as root, the broker would otherwise change to a user "mosquitto".
    if (geteuid() == 0) conf << "user root\n";
    conf << extra_;
    conf.close();
    child_ = std::make_unique<TChild>(std::vector<std::string>{"mosquitto", "-c", (dir_ / "mosquitto.conf").string()});
    // The broker says so just before it listens: a connection tells when it does.
    ready_ = child_->Started() && child_->WaitFor("listen socket on port " + std::to_string(port_)).has_value() &&
             WaitUntil([&] { return Accepts(port_); });
    return ready_;
  }
  void Kill() { child_.reset(); }
  bool Ready() const { return ready_; }
  std::uint16_t Port() const { return port_; }
  const std::filesystem::path& Dir() const { return dir_; }
  TChild& Output() { return *child_; }

 private:
  std::uint16_t port_;
  std::string extra_;
  std::filesystem::path dir_;
  std::unique_ptr<TChild> child_;
  bool ready_ = false;
};

}  // namespace halden::plant::test
