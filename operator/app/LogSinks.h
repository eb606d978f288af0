// Where the program sends the core's log (see THaldLog.h): the service
// writes stderr lines that the journal files with their priority, the window
// writes stderr and shows the more urgent messages in its status bar.
#pragma once

#include <QString>
#include <cstdio>
#include <string>

#include "THaldLog.h"

class QStatusBar;

namespace halden {

// The log's text: the system's 8-bit encoding on POSIX; UTF-8 on Windows,
// whose ANSI code page (1252 on an English or German system) has no Chinese.
std::string ToLogText(const QString& text);
QString FromLogText(const char* text);

// Text in the log's encoding on stdout or stderr: to a Windows console as
// UTF-16 (the console's own code page is neither), elsewhere the bytes as
// they are, handed over at once.
void WriteText(std::FILE* to, const std::string& text);
// One log line on stderr, the same bytes in one write as WriteLogLine, and
// to a Windows console as WriteText writes.
void WriteStderrLine(TLogLevel level, const std::string& message, bool journalPrefix);

// Whether stderr is the journal's stream: systemd sets JOURNAL_STREAM to the
// "device:inode" of that stream, and the variable is inherited by children
// whose stderr goes elsewhere, so the pair must match stderr itself.
bool StderrIsJournal();
// The same test for any descriptor and value of the variable (null: unset).
bool StreamIsJournal(int fd, const char* journalStream);

// Lines on stderr; with journalPrefix each carries its level as "<n>"
// (sd-daemon(3)), which the journal takes off and files as the priority.
TLogSink StderrLogSink(bool journalPrefix);

// Lines on stderr as StderrLogSink writes them, and messages of
// kStatusBarLevel or more urgent shown
// in the status bar for kStatusMessageMs (queued to the bar's thread, in the
// order they came). Remove the sink before the bar goes (TScopedLogSink).
inline constexpr TLogLevel kStatusBarLevel = TLogLevel::Notice;
inline constexpr int kStatusMessageMs = 10000;
TLogSink WindowLogSink(QStatusBar* statusBar, bool journalPrefix);
// The same with the lines handed to `lines` (a TLogQueue's sink, so that
// stderr never holds up the thread that logs).
TLogSink WindowLogSink(QStatusBar* statusBar, TLogSink lines);

}  // namespace halden
