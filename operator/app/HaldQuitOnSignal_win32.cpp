// The stop on Windows: the console's control events through an event
// handle that the event loop waits on.
#include <windows.h>

#include <QCoreApplication>
#include <QWinEventNotifier>
#include <mutex>
#include <stdexcept>

#include "HaldQuitOnSignal.h"

namespace halden {

namespace {

// Windows ends the process as soon as the handler returns from a close,
// logoff or shutdown event, and by itself after about 5 s. The handler waits
// up to this long for the teardown, so the workers are joined first.
constexpr DWORD kTeardownWaitMs = 5000;
// After the teardown, main returns status 0 and ends the process (with this
// thread); only a program stuck after its teardown gets here.
constexpr DWORD kExitGraceMs = 2000;

// What the handler shares with the object. Made once and never freed: the
// system may call the handler, and the handler may wait, while the object
// and the program's statics go.
struct TConsoleStop {
  std::mutex mutex;
  HANDLE wake = nullptr;      // the living object's event (guarded by mutex)
  DWORD event = 0;            // the last event that arrived (guarded by mutex)
  bool closing = false;       // a handler waits for the teardown (guarded by mutex)
  HANDLE finished = nullptr;  // manual reset: the object that took the stop is gone
  bool pending = false;       // a service stop came while no object lived (guarded by mutex)
};

// The service manager's stops, numbered apart from the console's events.
constexpr DWORD kServiceStop = 0x100 + SERVICE_CONTROL_STOP;
constexpr DWORD kServiceShutdown = 0x100 + SERVICE_CONTROL_SHUTDOWN;

TConsoleStop& ConsoleStop() {
  static TConsoleStop* const stop = new TConsoleStop;
  return *stop;
}

QString EventName(DWORD event) {
  switch (event) {
    case CTRL_C_EVENT:
      return QStringLiteral("CTRL_C_EVENT");
    case CTRL_BREAK_EVENT:
      return QStringLiteral("CTRL_BREAK_EVENT");
    case CTRL_CLOSE_EVENT:
      return QStringLiteral("CTRL_CLOSE_EVENT");
    case CTRL_LOGOFF_EVENT:
      return QStringLiteral("CTRL_LOGOFF_EVENT");
    case CTRL_SHUTDOWN_EVENT:
      return QStringLiteral("CTRL_SHUTDOWN_EVENT");
    case kServiceStop:
      return QStringLiteral("SERVICE_CONTROL_STOP");
    case kServiceShutdown:
      return QStringLiteral("SERVICE_CONTROL_SHUTDOWN");
    default:
      return QString::number(event);
  }
}

// Runs on a thread the system starts for the event: it only sets the event
// the object's notifier waits on, never touches a Qt object.
BOOL WINAPI OnConsoleEvent(DWORD event) {
  TConsoleStop& stop = ConsoleStop();
  const bool ending = event == CTRL_CLOSE_EVENT || event == CTRL_LOGOFF_EVENT || event == CTRL_SHUTDOWN_EVENT;
  HANDLE finished = nullptr;
  {
    std::lock_guard lock(stop.mutex);
    if (stop.wake == nullptr) return FALSE;  // the next handler (the system's ends the process)
    stop.event = event;
    ::SetEvent(stop.wake);
    finished = stop.finished;
    if (ending) stop.closing = true;
  }
  if (ending && ::WaitForSingleObject(finished, kTeardownWaitMs) == WAIT_OBJECT_0) ::Sleep(kExitGraceMs);
  return TRUE;
}

}  // namespace

struct THaldQuitOnSignal::TWakeUp {
  HANDLE event = nullptr;  // auto reset: one wake-up per set
  QWinEventNotifier* notifier = nullptr;
};

THaldQuitOnSignal::THaldQuitOnSignal(QObject* parent)
    : QObject(parent), wakeUp_(std::make_unique<TWakeUp>()) {
  wakeUp_->event = ::CreateEventW(nullptr, FALSE, FALSE, nullptr);
  if (wakeUp_->event == nullptr) throw std::runtime_error("cannot make the console stop event");
  TConsoleStop& stop = ConsoleStop();
  {
    std::lock_guard lock(stop.mutex);
    if (stop.finished == nullptr) stop.finished = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (stop.finished == nullptr) {
      ::CloseHandle(wakeUp_->event);
      throw std::runtime_error("cannot make the console stop event");
    }
    ::ResetEvent(stop.finished);
    stop.closing = false;
    stop.wake = wakeUp_->event;
    if (stop.pending) ::SetEvent(stop.wake);
    stop.pending = false;
  }
  wakeUp_->notifier = new QWinEventNotifier(wakeUp_->event, this);
  connect(wakeUp_->notifier, &QWinEventNotifier::activated, this, [this] {
    DWORD event = 0;
    {
      TConsoleStop& stop = ConsoleStop();
      std::lock_guard lock(stop.mutex);
      event = stop.event;
    }
    Stop(static_cast<int>(event), EventName(event));
  });
  ::SetConsoleCtrlHandler(OnConsoleEvent, TRUE);
}

THaldQuitOnSignal::~THaldQuitOnSignal() {
  TConsoleStop& stop = ConsoleStop();
  bool closing = false;
  {
    std::lock_guard lock(stop.mutex);
    stop.wake = nullptr;
    closing = stop.closing;
  }
  // The system holds its list of handlers while one runs: a handler that
  // waits for this teardown stays registered (it declines further events),
  // or the removal would wait for it.
  if (!closing) ::SetConsoleCtrlHandler(OnConsoleEvent, FALSE);
  delete wakeUp_->notifier;
  ::CloseHandle(wakeUp_->event);
  // Everything this object stood guard over has been torn down by now: a
  // console close waiting in the handler lets main return and end the
  // process with its status.
  ::SetEvent(stop.finished);
}

void RequestServiceStop(bool shutdown) {
  TConsoleStop& stop = ConsoleStop();
  std::lock_guard lock(stop.mutex);
  stop.event = shutdown ? kServiceShutdown : kServiceStop;
  if (stop.wake != nullptr) {
    ::SetEvent(stop.wake);
  } else {
    stop.pending = true;
  }
}

void THaldQuitOnSignal::Stop(int signalNumber, const QString& name) {
  receivedName_ = name;
  emit Quitting(signalNumber);
  QCoreApplication::quit();
}

}  // namespace halden
