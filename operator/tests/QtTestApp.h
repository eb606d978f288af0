// One QApplication for a GUI test executable, on the offscreen platform.
#pragma once

#include <chrono>
#include <functional>

#include <QApplication>
#include <QElapsedTimer>
#include <QMessageBox>
#include <QTimer>

namespace halden::test {

inline QApplication& QtApp() {
  // Kept for the life of the process: widgets of the last test may still be
  // deleted during exit.
  static QApplication* app = [] {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    static int argc = 1;
    static char name[] = "halden-gui-tests";
    static char* argv[] = {name, nullptr};
    return new QApplication(argc, argv);
  }();
  return *app;
}

// Runs the event loop until the condition holds or the time is up.
inline bool ProcessEventsUntil(const std::function<bool()>& condition,
                               std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  QElapsedTimer clock;
  clock.start();
  while (!condition()) {
    if (clock.elapsed() > limit.count()) return false;
    QApplication::processEvents(QEventLoop::AllEvents, 10);
    QApplication::sendPostedEvents();
    // processEvents returns at once when nothing is queued; wait a little
    // instead of spinning.
    QEventLoop loop;
    QTimer::singleShot(5, &loop, &QEventLoop::quit);
    loop.exec();
  }
  return true;
}

// Calls the handler with the modal window as soon as one opens (for message
// boxes and dialogs a test has to answer).
inline void WhenModalOpens(const std::function<void(QWidget*)>& handler) {
  auto* poll = new QTimer;
  poll->setInterval(5);
  QObject::connect(poll, &QTimer::timeout, [poll, handler] {
    if (QWidget* modal = QApplication::activeModalWidget()) {
      poll->stop();
      poll->deleteLater();
      handler(modal);
    }
  });
  poll->start();
}

// Runs an action that may open a modal message box; closes the box and
// returns its text (empty when none appeared).
inline QString RunAndCloseMessageBox(const std::function<void()>& action) {
  QString text;
  QTimer closer;
  QObject::connect(&closer, &QTimer::timeout, [&] {
    if (auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget())) {
      text = box->text();
      box->accept();
    }
  });
  closer.start(20);
  action();
  return text;
}

}  // namespace halden::test
