/*
 * Builds the sinks that carry log messages to stderr and, for a window, to its status bar too.
 * Each sink is a closure that keeps its settings and runs on the thread that logs. The journal
 * test gives the prefix flag that the stderr sink is built with.
 */
#include "LogSinks.h"

#include <QMetaObject>
#include <QStatusBar>
#include <QString>
#include <QtGlobal>
#include <cstdio>
#include <cstdlib>

#if defined(Q_OS_UNIX)
#include <sys/stat.h>
#endif

namespace halden {

bool StreamIsJournal(int fd, const char* journalStream) {
#if defined(Q_OS_UNIX)
  if (journalStream == nullptr) return false;
  unsigned long long device = 0;
  unsigned long long inode = 0;
  char rest = 0;
  // The trailing %c catches leftovers: "8:1234" converts two fields and passes, "8:1234x" converts
  // three and "8" one, so both are refused.
  if (std::sscanf(journalStream, "%llu:%llu%c", &device, &inode, &rest) != 2) return false;
  struct stat status {};
  if (fstat(fd, &status) != 0) return false;
  return static_cast<unsigned long long>(status.st_dev) == device &&
         static_cast<unsigned long long>(status.st_ino) == inode;
#else
  (void)fd;
  (void)journalStream;
  return false;
#endif
}

bool StderrIsJournal() { return StreamIsJournal(2, std::getenv("JOURNAL_STREAM")); }

void WriteStderrLine(TLogLevel level, const std::string& message, bool journalPrefix) {
  // The newline joins the line before the call, since a separate write could let another thread's
  // output in between.
  WriteText(stderr, LogLine(level, message, journalPrefix) + "\n");
}

TLogSink StderrLogSink(bool journalPrefix) {
  return [journalPrefix](TLogLevel level, const std::string& message) {
    WriteStderrLine(level, message, journalPrefix);
  };
}

TLogSink WindowLogSink(QStatusBar* statusBar, bool journalPrefix) {
  return WindowLogSink(statusBar, StderrLogSink(journalPrefix));
}

TLogSink WindowLogSink(QStatusBar* statusBar, TLogSink lines) {
  return [statusBar, lines = std::move(lines)](TLogLevel level, const std::string& message) {
    // Runs before the level test, so messages too minor for the bar still reach the line sink.
    lines(level, message);
    if (!IsAtLeast(level, kStatusBarLevel)) return;
    // Messages come from the workers' threads: only the bar's own thread
    // touches it. A message still queued when the bar goes is dropped.
    QMetaObject::invokeMethod(
        statusBar,
        [statusBar, text = FromLogText(message.c_str())] { statusBar->showMessage(text, kStatusMessageMs); },
        Qt::QueuedConnection);
  };
}

}  // namespace halden
