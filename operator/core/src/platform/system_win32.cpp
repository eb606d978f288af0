// Thread names, the system's ANSI code page, the timer's resolution and the
// descriptor limit on Windows.
#include <windows.h>
// The multimedia timer's period (winmm), after windows.h.
#include <timeapi.h>

#include <climits>
#include <cstdint>

#include "system.h"

namespace halden::platform {

void NameThisThread(const char* name) {
  // SetThreadDescription exists from Windows 10 (1607) on, and not in every
  // Wine: looked up once, and without it threads keep no name.
  using TSetThreadDescription = HRESULT(WINAPI*)(HANDLE, PCWSTR);
  static const auto setDescription = [] {
    const HMODULE kernel = ::GetModuleHandleW(L"kernel32.dll");
    return kernel != nullptr ? reinterpret_cast<TSetThreadDescription>(
                                   reinterpret_cast<void*>(::GetProcAddress(kernel, "SetThreadDescription")))
                             : nullptr;
  }();
  if (setDescription == nullptr || name == nullptr) return;
  wchar_t wide[64] = {};
  if (::MultiByteToWideChar(CP_UTF8, 0, name, -1, wide, 63) == 0) return;
  setDescription(::GetCurrentThread(), wide);
}

std::optional<std::string> LocaleTextToUtf8(std::string_view text) {
  if (text.empty()) return std::string();
  if (text.size() > INT_MAX / 4) return std::nullopt;
  const int inSize = static_cast<int>(text.size());
  // Bytes that are no character of the code page are refused, not replaced.
  const int wideSize = ::MultiByteToWideChar(CP_ACP, MB_ERR_INVALID_CHARS, text.data(), inSize, nullptr, 0);
  if (wideSize <= 0) return std::nullopt;
  std::wstring wide(static_cast<std::size_t>(wideSize), L'\0');
  ::MultiByteToWideChar(CP_ACP, MB_ERR_INVALID_CHARS, text.data(), inSize, wide.data(), wideSize);
  const int outSize = ::WideCharToMultiByte(CP_UTF8, 0, wide.data(), wideSize, nullptr, 0, nullptr, nullptr);
  if (outSize <= 0) return std::nullopt;
  std::string out(static_cast<std::size_t>(outSize), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, wide.data(), wideSize, out.data(), outSize, nullptr, nullptr);
  return out;
}

// A period of 1 ms for this process's sleeps and waits while it is held
// (Windows 10 2004 and later keep it per process; older ones system-wide).
TFineTimer::TFineTimer() : held_(::timeBeginPeriod(1) == TIMERR_NOERROR) {}

TFineTimer::~TFineTimer() {
  if (held_) ::timeEndPeriod(1);
}

// Windows sets no per-process limit of open sockets or handles that a
// program could raise (only memory bounds them), so there is nothing to
// raise and no limit to size the vision server's client list by.
std::size_t RaiseDescriptorLimit() { return DescriptorLimit(); }

std::size_t DescriptorLimit() { return SIZE_MAX; }

// The system's handles are not small numbers a later one could reuse.
void OpenClosedStandardDescriptors() {}

}  // namespace halden::platform
