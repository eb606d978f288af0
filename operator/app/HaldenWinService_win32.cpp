#include "HaldenWinService.h"

#include <windows.h>

#include <mutex>
#include <thread>

#include "HaldQuitOnSignal.h"

namespace halden {

namespace {

// How long the manager waits for a stop before it judges the service hung:
// the teardown joins the driver's workers, which takes well under this.
constexpr DWORD kStopWaitHintMs = 15000;

// The dispatcher's thread and the program's share these.
struct TServiceState {
  std::mutex mutex;
  SERVICE_STATUS_HANDLE handle = nullptr;
  SERVICE_STATUS status{};
  HANDLE started = nullptr;  // manual reset: ServiceMain runs, or the dispatcher failed
  HANDLE ended = nullptr;    // manual reset: the program returned
  int exitCode = 0;
};

TServiceState& State() {
  static TServiceState state;
  return state;
}

void Report(DWORD state, DWORD waitHint = 0) {
  TServiceState& s = State();
  std::lock_guard lock(s.mutex);
  if (s.handle == nullptr) return;
  s.status.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
  s.status.dwCurrentState = state;
  s.status.dwControlsAccepted =
      state == SERVICE_RUNNING ? SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN : 0;
  s.status.dwWin32ExitCode = state == SERVICE_STOPPED && s.exitCode != 0 ? ERROR_SERVICE_SPECIFIC_ERROR : NO_ERROR;
  s.status.dwServiceSpecificExitCode = static_cast<DWORD>(s.exitCode);
  s.status.dwWaitHint = waitHint;
  if (state == SERVICE_START_PENDING || state == SERVICE_STOP_PENDING) ++s.status.dwCheckPoint;
  else s.status.dwCheckPoint = 0;
  ::SetServiceStatus(s.handle, &s.status);
}

DWORD WINAPI OnControl(DWORD control, DWORD, void*, void*) {
  switch (control) {
    case SERVICE_CONTROL_STOP:
    case SERVICE_CONTROL_SHUTDOWN:
      Report(SERVICE_STOP_PENDING, kStopWaitHintMs);
      RequestServiceStop(control == SERVICE_CONTROL_SHUTDOWN);
      return NO_ERROR;
    case SERVICE_CONTROL_INTERROGATE:
      return NO_ERROR;
    default:
      return ERROR_CALL_NOT_IMPLEMENTED;
  }
}

// On a thread of the dispatcher's: reports the service running and stays
// until the program has returned (the dispatcher returns once it reports
// the service stopped).
void WINAPI ServiceMain(DWORD, LPWSTR*) {
  TServiceState& s = State();
  {
    std::lock_guard lock(s.mutex);
    s.handle = ::RegisterServiceCtrlHandlerExW(kWindowsServiceName, OnControl, nullptr);
  }
  ::SetEvent(s.started);
  Report(SERVICE_RUNNING);
  ::WaitForSingleObject(s.ended, INFINITE);
  Report(SERVICE_STOPPED);
}

}  // namespace

int RunAsWindowsService(const std::function<int()>& run, std::string& error) {
  TServiceState& s = State();
  s.started = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
  s.ended = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (s.started == nullptr || s.ended == nullptr) {
    error = "cannot make the service's events";
    return 2;
  }
  DWORD dispatchError = 0;
  // The dispatcher holds its thread until the service has stopped; the
  // program runs on this one, where it would run in a console.
  std::thread dispatcher([&dispatchError, &s] {
    SERVICE_TABLE_ENTRYW table[] = {{const_cast<LPWSTR>(kWindowsServiceName), ServiceMain}, {nullptr, nullptr}};
    if (!::StartServiceCtrlDispatcherW(table)) {
      dispatchError = ::GetLastError();
      ::SetEvent(s.started);
    }
  });
  ::WaitForSingleObject(s.started, INFINITE);
  bool running = false;
  {
    std::lock_guard lock(s.mutex);
    running = s.handle != nullptr;
  }
  if (!running) {
    dispatcher.join();
    error = dispatchError == ERROR_FAILED_SERVICE_CONTROLLER_CONNECT
                ? "--service: not started by the service manager (sc start HaldenApp starts the service)"
                : "--service: cannot connect to the service manager (error " + std::to_string(dispatchError) + ")";
    return 2;
  }
  const int status = run();
  {
    std::lock_guard lock(s.mutex);
    s.exitCode = status;
  }
  ::SetEvent(s.ended);
  dispatcher.join();
  return status;
}

}  // namespace halden
