// Serial port on termios. The descriptor is non-blocking; every wait is a
// poll with the caller's time limit.
//
// A write that the driver has not fully taken when its time limit ends is
// not cancelled: the rest is copied into the port's own queue and a small
// worker keeps feeding it to the driver until it is written, purged with
// the transmit-abort flag, the port fails or the port is closed. "Written"
// means taken by the driver; the driver then transmits on its own.
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <shared_mutex>
#include <stop_token>
#include <thread>

#include "serial_port.h"

namespace vexo_detail {
namespace {

using Clock = std::chrono::steady_clock;

// How long one pass of the background drain waits before it looks at the
// stop request again.
constexpr std::chrono::milliseconds kDrainPass{50};
// Queue capacity reserved at open, so that writes of frames and file blocks
// that spill over never allocate.
constexpr std::size_t kReservedQueue = 4096;

int PollTimeout(Clock::time_point deadline) {
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return static_cast<int>(std::clamp<long long>(left, 0, 60'000));
}

bool IsHangup(short revents) { return (revents & (POLLHUP | POLLERR | POLLNVAL)) != 0; }

TPortOpenFailure FailureOf(int error) {
  switch (error) {
    case ENOENT:
    case ENODEV:
    case ENXIO:
    case ENOTDIR:
      return TPortOpenFailure::missing;
    case EACCES:
    case EPERM:
    case EROFS:
      return TPortOpenFailure::permissionDenied;
    case EBUSY:
      return TPortOpenFailure::busy;
    default:
      return TPortOpenFailure::other;
  }
}

class PosixSerialPort;

// Feeds queued output to the driver in the background. Created the first
// time a write outlives its time limit.
class OutputDrainer {
 public:
  explicit OutputDrainer(PosixSerialPort& port);
  OutputDrainer(const OutputDrainer&) = delete;
  OutputDrainer& operator=(const OutputDrainer&) = delete;
  ~OutputDrainer() = default;  // the jthread requests stop and joins

 private:
  void Run(std::stop_token stop);
  PosixSerialPort& port_;
  std::jthread thread_;
};

class PosixSerialPort final : public SerialPort {
 public:
  // `original` holds the terminal's settings as found at open, if they
  // could be read; Close puts them back.
  PosixSerialPort(int fd, std::optional<termios> original) : fd_(fd), original_(original) {
    queue_.reserve(kReservedQueue);
  }
  ~PosixSerialPort() override { Close(); }

  bool ApplyLineSettings() override {
    std::shared_lock io(ioGuard_);
    if (fd_ < 0) return false;
    termios tio{};
    if (tcgetattr(fd_, &tio) != 0) return false;
    // Raw bytes: the frames are binary and must pass unchanged. cfmakeraw
    // leaves software flow control on input (IXOFF, IXANY, with which the
    // kernel may insert XON/XOFF bytes into our frames) and parity checking
    // of input as an earlier user set them.
    cfmakeraw(&tio);
    tio.c_iflag &= ~static_cast<tcflag_t>(IXOFF | IXANY | INPCK);
    cfsetispeed(&tio, B115200);
    cfsetospeed(&tio, B115200);
    tio.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB | CSTOPB | CRTSCTS);
    tio.c_cflag |= CS8 | CLOCAL | CREAD;
    tio.c_cc[VMIN] = 0;
    tio.c_cc[VTIME] = 0;
    return tcsetattr(fd_, TCSANOW, &tio) == 0;
  }

  void Purge(unsigned flags) override {
    std::shared_lock io(ioGuard_);
    if (fd_ < 0) return;
    if (flags & kPurgeTxAbort) {
      std::lock_guard lock(queueMutex_);
      queue_.clear();
      queueChanged_.notify_all();
    }
    const bool tx = flags & kPurgeTxClear;
    const bool rx = flags & kPurgeRxClear;
    if (tx || rx) tcflush(fd_, tx && rx ? TCIOFLUSH : (tx ? TCOFLUSH : TCIFLUSH));
  }

  std::optional<std::size_t> BytesWaiting() override {
    std::shared_lock io(ioGuard_);
    if (fd_ < 0) return std::nullopt;
    int waiting = 0;
    if (ioctl(fd_, FIONREAD, &waiting) != 0 || waiting < 0) return std::nullopt;
    return static_cast<std::size_t>(waiting);
  }

  WriteOutcome Write(const unsigned char* data, std::size_t size, std::chrono::milliseconds limit) override {
    const auto deadline = Clock::now() + limit;
    std::shared_lock io(ioGuard_);
    if (fd_ < 0) return WriteOutcome::kFailed;
    {
      std::lock_guard lock(queueMutex_);
      std::size_t taken = 0;
      // Earlier output keeps its place: new bytes only go straight to the
      // driver when nothing is queued ahead of them.
      if (queue_.empty()) {
        const ssize_t n = size > 0 ? ::write(fd_, data, size) : 0;
        if (n < 0 && errno != EAGAIN && errno != EINTR) return MarkFailed(WriteOutcome::kFailed);
        taken = n > 0 ? static_cast<std::size_t>(n) : 0;
        if (taken == size) return WriteOutcome::kCompleted;
      }
      queue_.insert(queue_.end(), data + taken, data + size);
    }
    const auto drained = DrainUntil(deadline);
    if (drained == DrainResult::kEmpty) return WriteOutcome::kCompleted;
    if (drained == DrainResult::kFailed) return WriteOutcome::kFailed;
    EnsureDrainer();
    return WriteOutcome::kPending;
  }

  ReadOutcome Read(unsigned char* buffer, std::size_t size, std::chrono::milliseconds limit,
                   std::size_t& got) override {
    const auto deadline = Clock::now() + limit;
    got = 0;
    std::shared_lock io(ioGuard_);
    if (fd_ < 0) return ReadOutcome::kFailed;
    while (got < size) {
      const ssize_t n = ::read(fd_, buffer + got, size - got);
      if (n > 0) {
        got += static_cast<std::size_t>(n);
        continue;
      }
      // With VMIN and VTIME 0 an empty terminal reads 0 bytes, just as a
      // hung-up one does: only poll can tell the two apart.
      const bool nothing = n == 0;
      if (!nothing && errno != EAGAIN && errno != EINTR) return MarkFailed(ReadOutcome::kFailed);
      pollfd pfd{fd_, POLLIN, 0};
      const int timeout = PollTimeout(deadline);
      if (timeout == 0) return ReadOutcome::kTimedOut;
      const int ready = ::poll(&pfd, 1, timeout);
      if (ready < 0 && errno != EINTR) return ReadOutcome::kFailed;
      // A hung-up terminal also reports itself readable; after a read of
      // nothing that means there is nothing left to read.
      if (ready > 0 && IsHangup(pfd.revents) && (nothing || !(pfd.revents & POLLIN)))
        return MarkFailed(ReadOutcome::kFailed);
    }
    return ReadOutcome::kCompleted;
  }

  bool Close() override {
    // The drainer must be gone before the descriptor is released, or it
    // could write to whatever file later reuses the number.
    std::unique_ptr<OutputDrainer> drainer;
    {
      std::lock_guard lock(queueMutex_);
      drainer = std::move(drainer_);
      closing_ = true;
      queueChanged_.notify_all();
    }
    drainer.reset();
    std::unique_lock io(ioGuard_);
    if (fd_ < 0) return true;
    {
      std::lock_guard lock(queueMutex_);
      queue_.clear();
    }
    // Exclusivity sticks to the terminal while anyone else holds it open
    // (a simulator keeps its side open); give it up before leaving.
    ::ioctl(fd_, TIOCNXCL);
    // A serial driver holds close() until unsent output is gone, up to its
    // closing wait (30 s by default); output still unsent is dropped, as the
    // queue above, so that closing stays within the port's time limits.
    ::tcflush(fd_, TCOFLUSH);
    // Leave the terminal as it was found: any pseudo-terminal is listed as a
    // port, and a user's shell on it must not stay raw.
    if (original_) ::tcsetattr(fd_, TCSANOW, &*original_);
    const int rc = ::close(fd_);
    fd_ = -1;
    return rc == 0 || errno == EINTR;
  }

  bool WaitUntilWritten(std::chrono::milliseconds limit) override {
    std::unique_lock lock(queueMutex_);
    queueChanged_.wait_for(lock, limit, [this] { return queue_.empty() || closing_ || failed_; });
    return queue_.empty() && !failed_;
  }

  bool HungUp() override {
    if (failed_) return true;
    std::shared_lock io(ioGuard_);
    if (fd_ < 0) return false;
    // Hangups and errors are reported whatever is asked for.
    pollfd pfd{fd_, 0, 0};
    if (::poll(&pfd, 1, 0) > 0 && IsHangup(pfd.revents)) failed_ = true;
    return failed_;
  }

  // Waits for queued output, for the background drainer.
  bool WaitForQueuedOutput(std::stop_token stop) {
    std::unique_lock lock(queueMutex_);
    queueChanged_.wait(lock, stop, [this] { return !queue_.empty() || closing_; });
    return !queue_.empty() && !closing_ && !stop.stop_requested();
  }

  void DrainOnePass() {
    std::shared_lock io(ioGuard_);
    if (fd_ < 0) return;
    DrainUntil(Clock::now() + kDrainPass);
  }

 private:
  enum class DrainResult { kEmpty, kTimedOut, kFailed };

  // Caller holds ioGuard_ shared.
  DrainResult DrainUntil(Clock::time_point deadline) {
    for (;;) {
      {
        std::lock_guard lock(queueMutex_);
        if (queue_.empty()) return DrainResult::kEmpty;
      }
      pollfd pfd{fd_, POLLOUT, 0};
      const int timeout = PollTimeout(deadline);
      if (timeout == 0) return DrainResult::kTimedOut;
      const int ready = ::poll(&pfd, 1, timeout);
      if (ready < 0 && errno != EINTR) return Fail();
      if (ready > 0 && IsHangup(pfd.revents)) return Fail();
      if (ready <= 0 || !(pfd.revents & POLLOUT)) continue;
      std::lock_guard lock(queueMutex_);
      if (queue_.empty()) continue;
      const ssize_t n = ::write(fd_, queue_.data(), queue_.size());
      if (n < 0 && errno != EAGAIN && errno != EINTR) {
        failed_ = true;
        queue_.clear();
        queueChanged_.notify_all();
        return DrainResult::kFailed;
      }
      if (n > 0) queue_.erase(queue_.begin(), queue_.begin() + n);
      if (queue_.empty()) queueChanged_.notify_all();
    }
  }

  DrainResult Fail() {
    // A port that failed takes no more output; dropping the queue keeps the
    // drainer from waking for it again.
    failed_ = true;
    std::lock_guard lock(queueMutex_);
    queue_.clear();
    queueChanged_.notify_all();
    return DrainResult::kFailed;
  }

  void EnsureDrainer() {
    std::lock_guard lock(queueMutex_);
    if (!drainer_ && !closing_) drainer_ = std::make_unique<OutputDrainer>(*this);
    queueChanged_.notify_all();
  }

  template <typename Outcome>
  Outcome MarkFailed(Outcome outcome) {
    failed_ = true;
    return outcome;
  }

  // Held shared by every use of fd_, exclusively by Close.
  std::shared_mutex ioGuard_;
  int fd_;
  // Set once a transfer failed on the device or the system reported a hangup.
  std::atomic<bool> failed_{false};
  const std::optional<termios> original_;

  std::mutex queueMutex_;
  std::condition_variable_any queueChanged_;
  std::vector<unsigned char> queue_;
  bool closing_ = false;
  std::unique_ptr<OutputDrainer> drainer_;
};

OutputDrainer::OutputDrainer(PosixSerialPort& port)
    : port_(port), thread_([this](std::stop_token stop) { Run(stop); }) {}

void OutputDrainer::Run(std::stop_token stop) {
  while (!stop.stop_requested()) {
    if (port_.WaitForQueuedOutput(stop)) port_.DrainOnePass();
  }
}

}  // namespace

std::shared_ptr<SerialPort> SerialPort::Open(const std::string& path, OpenFailure& whyNot) {
  const int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    const int error = errno;
    whyNot = {FailureOf(error), std::strerror(error)};
    return nullptr;
  }
  const auto fail = [&](TPortOpenFailure kind, const char* why) -> std::shared_ptr<SerialPort> {
    whyNot = {kind, why};
    ::close(fd);
    return nullptr;
  };
  if (!::isatty(fd)) return fail(TPortOpenFailure::notSerialPort, "not a terminal device");
  // Exclusive use: the advisory lock keeps out other programs that lock
  // (also when they run as root), TIOCEXCL refuses any further open.
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) return fail(TPortOpenFailure::busy, "in use by another program");
  if (::ioctl(fd, TIOCEXCL) != 0) return fail(TPortOpenFailure::busy, "cannot be opened exclusively");
  termios original{};
  const bool known = ::tcgetattr(fd, &original) == 0;
  return std::make_shared<PosixSerialPort>(fd, known ? std::optional<termios>(original) : std::nullopt);
}

}  // namespace vexo_detail
