#include "LogSinks.h"

#include <cerrno>

#include <unistd.h>

namespace halden {

std::string ToLogText(const QString& text) { return text.toLocal8Bit().toStdString(); }

QString FromLogText(const char* text) { return QString::fromLocal8Bit(text); }

void WriteText(std::FILE* to, const std::string& text) {
  if (to != stderr) {
    std::fputs(text.c_str(), to);
    return;
  }
  // stderr is unbuffered anyway; written past stdio, a writer stuck on a
  // pipe nobody reads holds no stdio lock that the exit's flush of every
  // stream would wait for.
  const char* data = text.data();
  std::size_t left = text.size();
  while (left > 0) {
    const ssize_t n = ::write(STDERR_FILENO, data, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    data += n;
    left -= static_cast<std::size_t>(n);
  }
}

}  // namespace halden
