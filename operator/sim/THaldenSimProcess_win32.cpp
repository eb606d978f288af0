// THaldenSimProcess on Windows: CreateProcess with the child's standard
// output on a pipe; a stop sets the event halden-sim waits on (named after
// its process id, made before it prints its port), with TerminateProcess
// when it does not end in time; a pause suspends every thread of the child.
#include <windows.h>
// After windows.h, whose types it uses.
#include <tlhelp32.h>

#include <mutex>
#include <string>

#include "THaldenSimProcess.h"

namespace halden::sim {
namespace {

// How long a stop waits for the child to end on its own.
constexpr DWORD kStopWaitMs = 5000;

HANDLE Handle(void* h) { return static_cast<HANDLE>(h); }

std::wstring Wide(const std::string& text) {
  const int n = ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring wide(static_cast<std::size_t>(n > 0 ? n : 0), L'\0');
  if (n > 0) ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), wide.data(), n);
  return wide;
}

// One argument as the C runtime's command-line parser reads it back.
void AppendQuoted(std::wstring& line, const std::wstring& arg) {
  if (!line.empty()) line += L' ';
  if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) {
    line += arg;
    return;
  }
  line += L'"';
  for (auto it = arg.begin();; ++it) {
    std::size_t backslashes = 0;
    while (it != arg.end() && *it == L'\\') {
      ++it;
      ++backslashes;
    }
    if (it == arg.end()) {
      line.append(backslashes * 2, L'\\');
      break;
    }
    if (*it == L'"') {
      line.append(backslashes * 2 + 1, L'\\');
    } else {
      line.append(backslashes, L'\\');
    }
    line += *it;
  }
  line += L'"';
}

// Suspends or resumes the child: ntdll's process-wide call where there is
// one, else thread by thread.
void SuspendAll(HANDLE process, DWORD processId, bool suspend) {
  using TProcessCall = LONG(NTAPI*)(HANDLE);
  const HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
  const auto call = ntdll != nullptr
                        ? reinterpret_cast<TProcessCall>(reinterpret_cast<void*>(
                              ::GetProcAddress(ntdll, suspend ? "NtSuspendProcess" : "NtResumeProcess")))
                        : nullptr;
  if (call != nullptr && call(process) >= 0) return;
  const HANDLE snapshot = ::CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
  if (snapshot == INVALID_HANDLE_VALUE) return;
  THREADENTRY32 entry{};
  entry.dwSize = sizeof entry;
  for (BOOL more = ::Thread32First(snapshot, &entry); more; more = ::Thread32Next(snapshot, &entry)) {
    if (entry.th32OwnerProcessID != processId) continue;
    const HANDLE thread = ::OpenThread(THREAD_SUSPEND_RESUME, FALSE, entry.th32ThreadID);
    if (thread == nullptr) continue;
    if (suspend)
      ::SuspendThread(thread);
    else
      ::ResumeThread(thread);
    ::CloseHandle(thread);
  }
  ::CloseHandle(snapshot);
}

// Children are started one at a time, so that no child inherits the pipe
// of another one started at the same moment (which would keep that pipe
// open after its own child ended).
std::mutex spawnMutex;

}  // namespace

// The first line of the output, or what came before the output ended.
void THaldenSimProcess::ReadFirstLine() {
  std::string line;
  while (line.find('\n') == std::string::npos && line.size() < 64) {
    char c[64];
    DWORD n = 0;
    if (!::ReadFile(Handle(out_), c, sizeof c, &n, nullptr) || n == 0) break;
    line.append(c, n);
  }
  // Lines end in CR LF on Windows.
  if (const auto cr = line.find("\r\n"); cr != std::string::npos) line.erase(cr, 1);
  FileFirstLine(std::move(line));
}

THaldenSimProcess::THaldenSimProcess(const std::string& program, std::vector<std::string> args,
                                     std::chrono::milliseconds firstLineLimit) {
  std::wstring commandLine;
  AppendQuoted(commandLine, Wide(program));
  for (const auto& a : args) AppendQuoted(commandLine, Wide(a));
  {
    std::lock_guard spawn(spawnMutex);
    SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    HANDLE readEnd = nullptr;
    HANDLE writeEnd = nullptr;
    if (!::CreatePipe(&readEnd, &writeEnd, &inherit, 0)) return;
    // Only the child's end is inherited.
    ::SetHandleInformation(readEnd, HANDLE_FLAG_INHERIT, 0);
    out_ = readEnd;
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = ::GetStdHandle(STD_INPUT_HANDLE);
    startup.hStdOutput = writeEnd;
    startup.hStdError = ::GetStdHandle(STD_ERROR_HANDLE);
    PROCESS_INFORMATION info{};
    // No application name: a bare program name is searched for as a command
    // line would be (beside this program, then the PATH).
    const BOOL started = ::CreateProcessW(nullptr, commandLine.data(), nullptr, nullptr, TRUE, 0, nullptr,
                                          nullptr, &startup, &info);
    ::CloseHandle(writeEnd);
    if (!started) return;
    ::CloseHandle(info.hThread);
    process_ = info.hProcess;
    processId_ = info.dwProcessId;
  }
  TakePortFromFirstLine(firstLineLimit);
}

THaldenSimProcess::~THaldenSimProcess() {
  if (process_ != nullptr) Stop();
  if (reader_.joinable()) reader_.join();  // the child's end of the pipe is closed now
  if (out_ != nullptr) ::CloseHandle(Handle(out_));
}

int THaldenSimProcess::Wait() {
  if (process_ == nullptr) return -1;
  ::WaitForSingleObject(Handle(process_), INFINITE);
  DWORD code = 0;
  const bool known = ::GetExitCodeProcess(Handle(process_), &code) != FALSE;
  ::CloseHandle(Handle(process_));
  process_ = nullptr;
  return known ? static_cast<int>(code) : -1;
}

int THaldenSimProcess::Stop() {
  if (process_ == nullptr) return -1;
  const std::wstring name = L"halden-sim-stop-" + std::to_wstring(processId_);
  const HANDLE stop = ::OpenEventW(EVENT_MODIFY_STATE, FALSE, name.c_str());
  if (stop != nullptr) {
    ::SetEvent(stop);
    ::CloseHandle(stop);
  }
  Resume();  // a paused child must run to see the stop
  if (::WaitForSingleObject(Handle(process_), stop != nullptr ? kStopWaitMs : 0) != WAIT_OBJECT_0) {
    // No stop event (not halden-sim, or not started far enough) or no end in
    // time: ended from outside, which is no normal exit.
    ::TerminateProcess(Handle(process_), 1);
    Wait();
    return -1;
  }
  return Wait();
}

void THaldenSimProcess::Pause() {
  if (process_ != nullptr) SuspendAll(Handle(process_), processId_, true);
}

void THaldenSimProcess::Resume() {
  if (process_ != nullptr) SuspendAll(Handle(process_), processId_, false);
}

}  // namespace halden::sim
