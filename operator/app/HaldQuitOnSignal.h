// Ends the event loop when the system asks the program to stop, so it shuts
// down as when its window closes: pages first, then the driver and its
// workers, joined, and exit status 0. On POSIX the stop is SIGTERM or
// SIGINT (HaldQuitOnSignal_posix.cpp); on Windows the console's Ctrl+C,
// Ctrl+Break, closing the console, logoff and shutdown
// (HaldQuitOnSignal_win32.cpp). The handler runs outside the event loop and
// only wakes it (a byte to a pipe, an event handle); the event loop quits.
#pragma once

#include <QObject>
#include <QString>
#include <memory>

namespace halden {

class THaldQuitOnSignal : public QObject {
  Q_OBJECT

 public:
  // One at a time: the handler wakes the one that exists. Make it before
  // what a stop tears down, so that it goes after it.
  explicit THaldQuitOnSignal(QObject* parent = nullptr);
  // Puts the previous handlers back. On Windows a console close that is
  // waiting for the teardown may now let the process end.
  ~THaldQuitOnSignal() override;

  // Whether a stop arrived.
  bool Received() const { return !receivedName_.isEmpty(); }
  // The stop as the log names it, empty before any: the signal's number on
  // POSIX ("15"), the console event's name on Windows ("CTRL_BREAK_EVENT").
  const QString& ReceivedName() const { return receivedName_; }

 signals:
  // The signal's number on POSIX, the console event's number on Windows.
  void Quitting(int signalNumber);

 private:
  struct TWakeUp;  // the platform's pipe or event and its notifier

  void Stop(int signalNumber, const QString& name);

  std::unique_ptr<TWakeUp> wakeUp_;
  QString receivedName_;
};

#if defined(Q_OS_WIN)
// The Windows service manager's stop or the system's shutdown, from the
// service's control handler: the same stop as a console event, logged as
// SERVICE_CONTROL_STOP or SERVICE_CONTROL_SHUTDOWN. One that comes before
// the object exists is kept for it.
void RequestServiceStop(bool shutdown);
#endif

}  // namespace halden
