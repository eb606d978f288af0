/*
 * Turns SIGTERM and SIGINT into an ordinary quit of the Qt event loop. A signal handler may call
 * only async-signal-safe functions, so it just writes the signal's number to a pipe; the notifier
 * on the read end then runs ReadSignal, which emits Quitting and quits. The handler finds the pipe
 * through a file-wide atomic, which serves one object at a time.
 */
#include "HaldQuitOnSignal.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <stdexcept>

#include <QCoreApplication>
#include <QSocketNotifier>

namespace halden {

namespace {

std::atomic<int> signalPipeWriteEnd{-1};
struct sigaction previousTerm {};
struct sigaction previousInt {};

extern "C" void WriteSignalToPipe(int signalNumber) {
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

THaldQuitOnSignal::THaldQuitOnSignal(QObject* parent) : QObject(parent) {
  if (::pipe2(pipe_, O_CLOEXEC | O_NONBLOCK) != 0) throw std::runtime_error("cannot make the signal pipe");
  signalPipeWriteEnd.store(pipe_[1]);
  notifier_ = new QSocketNotifier(pipe_[0], QSocketNotifier::Read, this);
  connect(notifier_, &QSocketNotifier::activated, this, &THaldQuitOnSignal::ReadSignal);

  struct sigaction action {};
  action.sa_handler = WriteSignalToPipe;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  sigaction(SIGTERM, &action, &previousTerm);
  sigaction(SIGINT, &action, &previousInt);
}

THaldQuitOnSignal::~THaldQuitOnSignal() {
  // The old handlers return first, so no new signal reaches the pipe, and the notifier goes before
  // the descriptor it watches is closed.
  sigaction(SIGTERM, &previousTerm, nullptr);
  sigaction(SIGINT, &previousInt, nullptr);
  signalPipeWriteEnd.store(-1);
  delete notifier_;
  ::close(pipe_[0]);
  ::close(pipe_[1]);
}

void THaldQuitOnSignal::ReadSignal() {
  unsigned char byte = 0;
  while (::read(pipe_[0], &byte, 1) == 1) received_ = byte;
  emit Quitting(received_);
  QCoreApplication::quit();
}

}  // namespace halden
