#include <io.h>
#include <windows.h>

#include "LogSinks.h"

namespace halden {

namespace {

// The console behind a stream, or null when it goes to a file or a pipe.
HANDLE ConsoleOf(std::FILE* stream) {
  const int fd = _fileno(stream);
  if (fd < 0) return nullptr;
  const auto handle = reinterpret_cast<HANDLE>(_get_osfhandle(fd));
  DWORD mode = 0;
  if (handle == INVALID_HANDLE_VALUE || !::GetConsoleMode(handle, &mode)) return nullptr;
  return handle;
}

// One call per text, so that lines of several threads never mix.
void WriteToConsole(HANDLE console, const std::string& utf8) {
  if (utf8.empty()) return;
  const int size = static_cast<int>(utf8.size());
  const int wide = ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), size, nullptr, 0);
  if (wide <= 0) return;
  std::wstring text(static_cast<std::size_t>(wide), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), size, text.data(), wide);
  DWORD written = 0;
  ::WriteConsoleW(console, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
}

}  // namespace

std::string ToLogText(const QString& text) { return text.toUtf8().toStdString(); }

QString FromLogText(const char* text) { return QString::fromUtf8(text); }

void WriteText(std::FILE* to, const std::string& text) {
  if (HANDLE console = ConsoleOf(to)) {
    // What the C library still holds goes first.
    std::fflush(to);
    WriteToConsole(console, text);
  } else {
    // A file or a pipe: the C library here buffers stderr there too, and
    // would hand the lines over only at exit.
    std::fputs(text.c_str(), to);
    std::fflush(to);
  }
}

}  // namespace halden
