// The simulator's line on POSIX: a pseudo-terminal, polled together with an
// eventfd that wakes the worker.
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "sensor_sim.h"
#include "sensor_sim_line.h"

namespace sensor_sim {
namespace {

// The simulator reads and writes the master, the host opens the slave by its path, and the eventfd
// gives Wake something to write to while another thread sits in poll.
class PseudoTerminal final : public SimLine {
 public:
  PseudoTerminal() {
    // Raw mode keeps the terminal layer from echoing, translating line ends or acting on control
    // bytes, so binary frames pass unchanged.
    termios raw{};
    cfmakeraw(&raw);
    cfsetispeed(&raw, B115200);
    cfsetospeed(&raw, B115200);
    char name[256] = {};
    if (::openpty(&master_, &slave_, name, &raw, nullptr) != 0) {
      throw std::system_error(errno, std::generic_category(), "openpty");
    }
    path_ = name;
    // The simulator keeps the slave open too, so that the master never reads
    // end-of-file between two host sessions.
    ::fcntl(master_, F_SETFL, ::fcntl(master_, F_GETFL) | O_NONBLOCK);
    ::fcntl(master_, F_SETFD, FD_CLOEXEC);
    ::fcntl(slave_, F_SETFD, FD_CLOEXEC);
    wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake_ < 0) {
      // errno is saved first because close may overwrite it. The descriptors are closed by hand
      // since no destructor runs for an object whose constructor throws.
      const int error = errno;
      ::close(master_);
      ::close(slave_);
      throw std::system_error(error, std::generic_category(), "eventfd");
    }
  }
  ~PseudoTerminal() override {
    ::close(master_);
    ::close(slave_);
    ::close(wake_);
  }
  PseudoTerminal(const PseudoTerminal&) = delete;
  PseudoTerminal& operator=(const PseudoTerminal&) = delete;

  const std::string& Name() const override { return path_; }

  LineEvents Wait(bool reading, bool writing, std::chrono::milliseconds limit) override {
    const short wanted = static_cast<short>((reading ? POLLIN : 0) | (writing ? POLLOUT : 0));
    pollfd fds[2] = {{master_, wanted, 0}, {wake_, POLLIN, 0}};
    const int ready = ::poll(fds, 2, static_cast<int>(limit.count()));
    LineEvents events;
    if (ready < 0) {
      // A signal that interrupts poll is no failure: the caller gets events with nothing set, as
      // after a timeout, and can wait again.
      events.failed = errno != EINTR;
      return events;
    }
    events.readable = fds[0].revents & POLLIN;
    events.writable = fds[0].revents & POLLOUT;
    // poll reports these three conditions whether or not they were asked for.
    events.hungUp = fds[0].revents & (POLLERR | POLLNVAL | POLLHUP);
    return events;
  }

  std::size_t Read(std::uint8_t* buffer, std::size_t room) override {
    // The master does not block, so read returns -1 when no input is there, and that becomes 0 as
    // well.
    const ssize_t n = room == 0 ? 0 : ::read(master_, buffer, room);
    return n > 0 ? static_cast<std::size_t>(n) : 0;
  }

  std::size_t Write(const std::uint8_t* data, std::size_t size) override {
    const ssize_t n = ::write(master_, data, size);
    return n > 0 ? static_cast<std::size_t>(n) : 0;
  }

  void Wake() override {
    const std::uint64_t one = 1;
    // The write can fail when the counter is at its maximum, but then the eventfd is readable
    // already and poll wakes anyway.
    [[maybe_unused]] const auto n = ::write(wake_, &one, sizeof one);
  }

 private:
  int master_ = -1;
  int slave_ = -1;
  int wake_ = -1;
  std::string path_;
};

// Shared by the two functions below, because sigwait must wait for the same signals that were
// blocked.
sigset_t StopSignals() {
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGHUP);
  return signals;
}

}  // namespace

std::unique_ptr<SimLine> OpenLine(const std::string&) { return std::make_unique<PseudoTerminal>(); }

SensorSimulator::SensorSimulator(Behaviour behaviour)
    : SensorSimulator(std::make_unique<PseudoTerminal>(), behaviour) {}

// Blocked in every thread, so that only sigwait receives them.
void PrepareForStopRequest() {
  const sigset_t signals = StopSignals();
  // A new thread inherits the mask of the thread that creates it, so this covers threads started
  // after the call.
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
}

void WaitForStopRequest() {
  const sigset_t signals = StopSignals();
  int signal = 0;
  // A signal that came after the blocking stays pending, so a request made before this call ends
  // it at once.
  sigwait(&signals, &signal);
}

}  // namespace sensor_sim
