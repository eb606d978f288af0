// Where the program sends the core's log: the journal's priority prefixes
// only when stderr is the journal's own stream, and the main window's status
// bar for the more urgent messages, delivered on the UI thread.
#include <gtest/gtest.h>
#ifndef _WIN32
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <QLabel>
#include <QStatusBar>
#include <QTemporaryFile>
#include <string>
#include <thread>

#include "HaldenRem.h"
#include "LogSinks.h"
#include "QtTestApp.h"
#include "link_test_support.h"

namespace halden {
namespace {

#ifndef _WIN32
std::string DeviceAndInode(int fd) {
  struct stat status {};
  if (fstat(fd, &status) != 0) return {};
  return std::to_string(status.st_dev) + ":" + std::to_string(status.st_ino);
}

TEST(LogSinks, JournalIsOnlyTheStreamSystemdNamed) {
  QTemporaryFile ours;
  QTemporaryFile other;
  ASSERT_TRUE(ours.open());
  ASSERT_TRUE(other.open());
  const int fd = ours.handle();
  const std::string named = DeviceAndInode(fd);
  const std::string another = DeviceAndInode(other.handle());
  const std::string trailing = named + "x";
  ASSERT_FALSE(named.empty());
  const struct {
    const char* name;
    const char* journalStream;
    bool journal;
  } cases[] = {
      {"the stream systemd named", named.c_str(), true},
      {"unset", nullptr, false},
      {"empty", "", false},
      // A child of the service whose stderr was sent elsewhere inherits the variable.
      {"another stream", another.c_str(), false},
      {"not two numbers", "journal", false},
      {"trailing text", trailing.c_str(), false},
  };
  for (const auto& c : cases) EXPECT_EQ(StreamIsJournal(fd, c.journalStream), c.journal) << c.name;
}
#else
// Windows has no journal: stderr stays plain lines whatever the variable
// says, even "device:inode" values that mingw's fstat gives a stream.
TEST(LogSinks, OnWindowsStderrIsNeverTheJournal) {
  for (const char* journalStream : {"0:0", "2:0", "1:1", "journal"})
    for (int fd : {0, 1, 2}) EXPECT_FALSE(StreamIsJournal(fd, journalStream)) << fd << " " << journalStream;
  qputenv("JOURNAL_STREAM", "0:0");
  EXPECT_FALSE(StderrIsJournal());
  qunsetenv("JOURNAL_STREAM");
}
#endif

TEST(LogSinks, WindowShowsUrgentMessagesInItsStatusBarAndAllOnStderr) {
  test::QtApp();
  THaldenDrvConfig config = LinkOnlyDriverConfig("127.0.0.1", test::ClosedLoopbackPort());
  auto window = std::make_unique<TfrmHaldenRem>(config);
  QStatusBar* bar = window->StatusBar();
  testing::internal::CaptureStderr();
  {
    const TScopedLogSink log(WindowLogSink(bar, false));
    // From a worker's thread, as the core logs.
    std::thread([] {
      Log(TLogLevel::Info, "an info line");
      Log(TLogLevel::Warning, "shared block: gone; the height is not published");
    }).join();
    EXPECT_TRUE(bar->currentMessage().isEmpty()) << "the bar is only touched on its own thread";
    EXPECT_TRUE(test::ProcessEventsUntil(
        [&] { return bar->currentMessage() == "shared block: gone; the height is not published"; }));
    Log(TLogLevel::Info, "another info line");
    Log(TLogLevel::Error, "vision server: cannot listen on 127.0.0.1:1: in use; trying again every 3000 ms");
    EXPECT_TRUE(
        test::ProcessEventsUntil([&] { return bar->currentMessage().startsWith("vision server: cannot"); }));
    QApplication::processEvents();
    EXPECT_TRUE(bar->currentMessage().startsWith("vision server: cannot")) << "an info line is not shown";
    // One more that is still queued when the window goes: it is dropped.
    Log(TLogLevel::Error, "left in the queue");
  }
  window.reset();
  QApplication::processEvents();
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "an info line\n"
            "shared block: gone; the height is not published\n"
            "another info line\n"
            "vision server: cannot listen on 127.0.0.1:1: in use; trying again every 3000 ms\n"
            "left in the queue\n");
}

// The log carries the operator's Chinese as UTF-8 (on Windows too, whose
// ANSI code page would turn it into question marks), back and forth and
// through the sink into a redirected stderr.
TEST(LogSinks, TextIsUtf8BothWaysAndOnARedirectedStderr) {
  const QString texts[] = {
      QStringLiteral("vision port listening on 127.0.0.1:60001"),
      QString::fromUtf8("HaldenApp: 控制器已连接"),
      QString::fromUtf8("HaldenApp: Höhe über der Kante, 电容 µF"),
  };
  for (const QString& text : texts) {
    const std::string logText = ToLogText(text);
    EXPECT_EQ(logText, text.toUtf8().toStdString()) << text.toStdString();
    EXPECT_EQ(FromLogText(logText.c_str()), text) << text.toStdString();
    testing::internal::CaptureStderr();
    {
      const TScopedLogSink log(StderrLogSink(false));
      Log(TLogLevel::Warning, logText);
    }
    EXPECT_EQ(testing::internal::GetCapturedStderr(), text.toUtf8().toStdString() + "\n");
  }
}

}  // namespace
}  // namespace halden
