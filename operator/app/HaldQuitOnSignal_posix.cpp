// The stop on POSIX: SIGTERM and SIGINT through a self-pipe.
#include <fcntl.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QSocketNotifier>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <stdexcept>

#include "HaldQuitOnSignal.h"

namespace halden {

namespace {

std::atomic<int> signalPipeWriteEnd{-1};
struct sigaction previousTerm {};
struct sigaction previousInt {};

extern "C" void WriteSignalToPipe(int signalNumber) {
  // write may change errno, and the interrupted code may be just about to read its own value.
  const int savedErrno = errno;
  const int fd = signalPipeWriteEnd.load();
  if (fd >= 0) {
    const unsigned char byte = static_cast<unsigned char>(signalNumber);
    // A full pipe already holds a wake-up; nothing else is safe to do here.
    [[maybe_unused]] const ssize_t written = ::write(fd, &byte, 1);
  }
  errno = savedErrno;
}

}  // namespace

struct THaldQuitOnSignal::TWakeUp {
  int pipe[2] = {-1, -1};
  QSocketNotifier* notifier = nullptr;
  int received = 0;  // the last signal read from the pipe
};

THaldQuitOnSignal::THaldQuitOnSignal(QObject* parent)
    : QObject(parent), wakeUp_(std::make_unique<TWakeUp>()) {
  int* pipe = wakeUp_->pipe;
  // Non-blocking matters at both ends: a write to a full pipe returns instead of hanging the
  // handler, and the read loop below stops once the pipe is empty. O_CLOEXEC keeps the pipe out of
  // programs started from here.
  if (::pipe2(pipe, O_CLOEXEC | O_NONBLOCK) != 0) throw std::runtime_error("cannot make the signal pipe");
  // Stored before the handlers are installed, or an early signal would find -1 and be lost.
  signalPipeWriteEnd.store(pipe[1]);
  wakeUp_->notifier = new QSocketNotifier(pipe[0], QSocketNotifier::Read, this);
  // Draining the pipe merges signals that arrived together into one Stop that names the last:
  // bytes 15 and 2 give "2".
  connect(wakeUp_->notifier, &QSocketNotifier::activated, this, [this] {
    unsigned char byte = 0;
    while (::read(wakeUp_->pipe[0], &byte, 1) == 1) wakeUp_->received = byte;
    Stop(wakeUp_->received, QString::number(wakeUp_->received));
  });

  struct sigaction action {};
  action.sa_handler = WriteSignalToPipe;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  sigaction(SIGTERM, &action, &previousTerm);
  sigaction(SIGINT, &action, &previousInt);
}

THaldQuitOnSignal::~THaldQuitOnSignal() {
  // Handlers first, then the descriptor number, then the notifier, and the pipe last, so nothing
  // still uses a descriptor when it closes.
  sigaction(SIGTERM, &previousTerm, nullptr);
  sigaction(SIGINT, &previousInt, nullptr);
  signalPipeWriteEnd.store(-1);
  delete wakeUp_->notifier;
  ::close(wakeUp_->pipe[0]);
  ::close(wakeUp_->pipe[1]);
}

void THaldQuitOnSignal::Stop(int signalNumber, const QString& name) {
  receivedName_ = name;
  emit Quitting(signalNumber);
  QCoreApplication::quit();
}

}  // namespace halden
