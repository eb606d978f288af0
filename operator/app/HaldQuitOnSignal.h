// Ends the event loop on SIGTERM or SIGINT, so the program shuts down as
// when its window closes: pages first, then the driver and its workers,
// joined, and exit status 0. The handler only writes a byte to a pipe; the
// event loop reads it.
#pragma once

#include <QObject>

class QSocketNotifier;

namespace halden {

class THaldQuitOnSignal : public QObject {
  Q_OBJECT

 public:
  // One at a time: the handler writes to the pipe of the one that exists.
  explicit THaldQuitOnSignal(QObject* parent = nullptr);
  ~THaldQuitOnSignal() override;  // puts the previous handlers back

  // The signal that arrived, 0 before any.
  int Received() const { return received_; }

 signals:
  void Quitting(int signalNumber);

 private:
  void ReadSignal();

  int pipe_[2] = {-1, -1};
  QSocketNotifier* notifier_ = nullptr;
  int received_ = 0;
};

}  // namespace halden
