// The HaldenApp program as a process: the headless service with a vision
// request, and the orderly end on SIGTERM and SIGINT with and without a
// window.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <chrono>
#include <functional>
#include <memory>
#include <set>
#include <thread>
#include <vector>

#include "THaldenSim.h"
#include "TPcapng.h"
#include "TRecordedController.h"
#include "TZqTcpServer.h"
#include "link_test_support.h"
#include "loopback_client.h"

namespace halden {
namespace {

using namespace std::chrono_literals;

QCoreApplication& CoreApp() {
  static int argc = 1;
  static char name[] = "halden-program-tests";
  static char* argv[] = {name, nullptr};
  static auto* app = new QCoreApplication(argc, argv);
  return *app;
}

// HaldenApp with a settings file of its own, loopback only and a block name
// of its own; stderr is collected line by line. A wrapper (prlimit, setpriv)
// runs the program when given; prepareBlock gets the block's name before
// the program starts.
class HaldenProgram {
 public:
  HaldenProgram(QStringList arguments, bool windowed, const QByteArray& settingsText = {},
                const QStringList& wrapper = {},
                const std::function<void(const QString&)>& prepareBlock = {}) {
    if (!settingsText.isEmpty()) {
      QFile settings(dir_.filePath(QStringLiteral("haldenapp.conf")));
      if (settings.open(QIODevice::WriteOnly)) settings.write(settingsText);
    }
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.remove(QStringLiteral("DISPLAY"));
    env.remove(QStringLiteral("WAYLAND_DISPLAY"));
    env.remove(QStringLiteral("QT_QPA_PLATFORM"));
    if (windowed) env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    env.insert(QStringLiteral("XDG_CONFIG_HOME"), dir_.path());
    process_.setProcessEnvironment(env);
    const QString blockName =
        QStringLiteral("HaldProgramTest-%1-%2").arg(QCoreApplication::applicationPid()).arg(++serial_);
    if (prepareBlock) prepareBlock(blockName);
    arguments << QStringLiteral("--settings") << dir_.filePath(QStringLiteral("haldenapp.conf"))
              << QStringLiteral("--shared-block") << blockName;
    if (!arguments.contains(QStringLiteral("--lang"))) arguments << QStringLiteral("--lang") << QStringLiteral("en");
    if (wrapper.isEmpty()) {
      process_.start(QStringLiteral(HALDEN_APP_EXE), arguments);
    } else {
      process_.start(wrapper.front(), wrapper.mid(1) << QStringLiteral(HALDEN_APP_EXE) << arguments);
    }
  }
  ~HaldenProgram() {
    if (process_.state() != QProcess::NotRunning) {
      process_.kill();
      process_.waitForFinished(5000);
    }
  }

  bool Started() { return process_.waitForStarted(10000); }
  void Signal(int number) { ::kill(static_cast<pid_t>(process_.processId()), number); }

  // Waits for a stderr line matching the pattern; returns its match.
  QRegularExpressionMatch WaitForLine(const QString& pattern, std::chrono::milliseconds limit = 15s) {
    const QRegularExpression expression(pattern);
    const auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
      for (const QString& line : Lines()) {
        const auto match = expression.match(line);
        if (match.hasMatch()) return match;
      }
      if (std::chrono::steady_clock::now() >= end || process_.state() == QProcess::NotRunning) return {};
      process_.waitForReadyRead(100);
    }
  }
  QStringList Lines() {
    stderr_ += QString::fromLocal8Bit(process_.readAllStandardError());
    return stderr_.split(u'\n', Qt::SkipEmptyParts);
  }
  // Exit code after a normal end, -1 when it crashed or did not end in time.
  int WaitForExit(std::chrono::milliseconds limit = 10s) {
    if (!process_.waitForFinished(static_cast<int>(limit.count()))) return -1;
    Lines();
    return process_.exitStatus() == QProcess::NormalExit ? process_.exitCode() : -1;
  }

 private:
  static inline int serial_ = 0;
  QTemporaryDir dir_;
  QProcess process_;
  QString stderr_;
};

sim::THaldenSimOptions LoopbackSim() {
  sim::THaldenSimOptions options;
  options.listenAddr = "127.0.0.1";
  options.port = 0;
  return options;
}

QStringList LoopbackArguments(std::uint16_t controllerPort, std::uint16_t visionPort) {
  return {QStringLiteral("--host"),        QStringLiteral("127.0.0.1"),       QStringLiteral("--port"),
          QString::number(controllerPort), QStringLiteral("--vision-listen"), QStringLiteral("127.0.0.1"),
          QStringLiteral("--vision-port"), QString::number(visionPort)};
}

TEST(HaldenProgram, HeadlessServesTheVisionPortAndEndsInOrderOnSigterm) {
  CoreApp();
  sim::THaldenSim sim(LoopbackSim());
  // A stored port that does not parse: the default stands (the command line
  // gives the port anyway) and one line names the key.
  HaldenProgram program(LoopbackArguments(sim.Port(), 0) << QStringLiteral("--headless"), false,
                        "[controller]\nport=ten\n");
  ASSERT_TRUE(program.Started());
  EXPECT_TRUE(program.WaitForLine(QStringLiteral("ignored the value of controller/port")).hasMatch())
      << program.Lines().join('\n').toStdString();
  const auto listening =
      program.WaitForLine(QStringLiteral("vision port listening on 127\\.0\\.0\\.1:(\\d+)"));
  ASSERT_TRUE(listening.hasMatch()) << program.Lines().join('\n').toStdString();
  const auto visionPort = static_cast<std::uint16_t>(listening.captured(1).toUInt());
  ASSERT_TRUE(
      program.WaitForLine(QStringLiteral("command channel 127\\.0\\.0\\.1:\\d+: connected")).hasMatch())
      << program.Lines().join('\n').toStdString();
  ASSERT_TRUE(
      program.WaitForLine(QStringLiteral("polling channel 127\\.0\\.0\\.1:\\d+: connected")).hasMatch())
      << program.Lines().join('\n').toStdString();
  EXPECT_TRUE(program.WaitForLine(QStringLiteral("^HaldenApp: Shared block HaldProgramTest-")).hasMatch());

  {
    test::TLoopbackClient vision(visionPort);
    ASSERT_TRUE(vision.Send(R"({"CheckoutNum":8888,"CMDID":2}#Height)"));
    const auto reply = vision.ReadLine();
    ASSERT_TRUE(reply.has_value());
    EXPECT_NE(reply->find("\"CMDID\":2"), std::string::npos) << *reply;
    EXPECT_NE(reply->find("\"Zpos\":"), std::string::npos) << *reply;
  }

  program.Signal(SIGTERM);
  EXPECT_EQ(program.WaitForExit(), 0) << program.Lines().join('\n').toStdString();
  const QStringList lines = program.Lines();
  ASSERT_GE(lines.size(), 2);
  EXPECT_EQ(lines[lines.size() - 2], "HaldenApp: stopping on signal 15");
  EXPECT_EQ(lines.back(), "HaldenApp: stopped") << "the driver and its workers were joined before the end";
  EXPECT_THROW(test::TLoopbackClient{visionPort}, std::runtime_error) << "the vision port is closed";
}

// The window writes the links' states on stderr as the headless program
// does, every line in the one language of the run, and a controller given on
// the command line is never "no controller address yet".
TEST(HaldenProgram, WindowWritesTheLinkLinesInTheLanguageOfTheRun) {
  CoreApp();
  struct Case {
    const char* language;
    const char* connected;  // pattern of a channel's line once it is up
    const char* silent;     // of the polling channel's line while the controller is hung
  };
  const Case cases[] = {
      {"en", "^HaldenApp: %1 channel 127\\.0\\.0\\.1:\\d+: connected$",
       "^HaldenApp: polling channel 127\\.0\\.0\\.1:\\d+: (reconnecting|unreachable) since "
       "\\d\\d:\\d\\d:\\d\\d \\(no reply for 1 s\\)$"},
      {"zh", "^HaldenApp: %1通道 127\\.0\\.0\\.1:\\d+：已连接$",
       "^HaldenApp: 轮询通道 127\\.0\\.0\\.1:\\d+：(重新连接中|无法连接)，自 \\d\\d:\\d\\d:\\d\\d \\(1 秒无应答\\)$"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.language);
    sim::THaldenSim sim(LoopbackSim());
    HaldenProgram program(LoopbackArguments(sim.Port(), 0)
                              << QStringLiteral("--lang") << QString::fromLatin1(c.language),
                          true);
    ASSERT_TRUE(program.Started());
    const bool english = QLatin1String(c.language) == QLatin1String("en");
    for (const char* channel : {english ? "command" : "命令", english ? "polling" : "轮询"})
      ASSERT_TRUE(program.WaitForLine(QString::fromUtf8(c.connected).arg(QString::fromUtf8(channel))).hasMatch())
          << program.Lines().join('\n').toStdString();
    sim.SetHung(true);
    ASSERT_TRUE(program.WaitForLine(QString::fromUtf8(c.silent)).hasMatch()) << program.Lines().join('\n').toStdString();
    program.Signal(SIGTERM);
    EXPECT_EQ(program.WaitForExit(), 0);
    const QRegularExpression englishWord(QStringLiteral("[a-z]{3,}"));
    for (const QString& line : program.Lines()) {
      EXPECT_FALSE(line.contains(QStringLiteral("no controller address yet"))) << line.toStdString();
      if (!english && line.contains(QStringLiteral("通道"))) {
        EXPECT_FALSE(englishWord.match(line.mid(line.indexOf(u' '))).hasMatch()) << line.toStdString();
      }
    }
  }
}

// Started with standard input, output and error closed (as some supervisors
// do), the service runs on: its log lines go nowhere instead of into the
// signal pipe, where they read as a request to stop.
TEST(HaldenProgram, HeadlessRunsOnWithItsStandardDescriptorsClosed) {
  CoreApp();
  sim::THaldenSim sim(LoopbackSim());
  const std::uint16_t visionPort = test::ClosedLoopbackPort();
  HaldenProgram program(LoopbackArguments(sim.Port(), visionPort) << QStringLiteral("--headless"), false, {},
                        {QStringLiteral("sh"), QStringLiteral("-c"), QStringLiteral("exec \"$@\" <&- >&- 2>&-"),
                         QStringLiteral("sh")});
  ASSERT_TRUE(program.Started());
  // Connected, and the first lines about it logged: the moment it stopped.
  ASSERT_TRUE(test::WaitUntil([&] {
    return sim.OpenConnections(sim::TSimRole::Polling) == 1 && sim.OpenConnections(sim::TSimRole::Command) == 1;
  }));
  const auto queries = sim.Stats().registerQueries;
  ASSERT_TRUE(test::WaitUntil([&] { return sim.Stats().registerQueries > queries + 100; }));
  std::unique_ptr<test::TLoopbackClient> vision;
  ASSERT_TRUE(test::WaitUntil([&] {
    try {
      vision = std::make_unique<test::TLoopbackClient>(visionPort);
      return true;
    } catch (const std::runtime_error&) {
      return false;
    }
  }));
  ASSERT_TRUE(vision->Send(R"({"CheckoutNum":8888,"CMDID":2}#Height)"));
  const auto reply = vision->ReadLine();
  ASSERT_TRUE(reply.has_value()) << "the service stopped by itself";
  EXPECT_NE(reply->find("\"CMDID\":2"), std::string::npos) << *reply;
  program.Signal(SIGTERM);
  EXPECT_EQ(program.WaitForExit(), 0);
}

// stderr into a pipe nobody reads: the service's lines stop there, the
// service does not. It serves the vision port while its refusals fill the
// pipe many times over, and it ends on SIGTERM at once.
TEST(HaldenProgram, HeadlessIsNotHeldUpByAStderrNobodyReads) {
  CoreApp();
  sim::THaldenSim sim(LoopbackSim());
  const std::uint16_t visionPort = test::ClosedLoopbackPort();
  int unread[2];
  ASSERT_EQ(::pipe(unread), 0);
  // The pipe goes by its path: dash takes only one-digit descriptors after
  // ">&", and how many descriptors the test holds is no concern of this test.
  HaldenProgram program(LoopbackArguments(sim.Port(), visionPort)
                            << QStringLiteral("--headless") << QStringLiteral("--move-max") << QStringLiteral("1"),
                        false, {},
                        {QStringLiteral("sh"), QStringLiteral("-c"),
                         QStringLiteral("exec \"$@\" 2>/dev/fd/%1").arg(unread[1]), QStringLiteral("sh")});
  ASSERT_TRUE(program.Started());
  std::unique_ptr<test::TLoopbackClient> vision;
  ASSERT_TRUE(test::WaitUntil([&] {
    try {
      vision = std::make_unique<test::TLoopbackClient>(visionPort);
      return true;
    } catch (const std::runtime_error&) {
      return false;
    }
  }));
  auto heightReply = [&] {
    if (!vision->Send(R"({"CheckoutNum":8888,"CMDID":2}#Height)")) return std::string();
    return vision->ReadLine().value_or(std::string());
  };
  ASSERT_TRUE(test::WaitUntil([&] { return heightReply().find("\"CMDID\":2") != std::string::npos; }))
      << "the controller link should come up";
  // Each refusal is a log line of about 80 bytes: 250 KB in all.
  std::string refused;
  for (int i = 0; i < 3000; ++i) refused += R"({"CheckoutNum":8888,"CMDID":1,"Zpos":5}#Height)";
  ASSERT_TRUE(vision->Send(refused));
  EXPECT_NE(heightReply().find("\"CMDID\":2"), std::string::npos) << "the vision port waited for stderr";
  program.Signal(SIGTERM);
  EXPECT_EQ(program.WaitForExit(), 0) << "did not end on SIGTERM";
  ::close(unread[0]);
  ::close(unread[1]);
}

// A vision port another program holds: the log says so once, and once that
// the port is listened on when it frees; the controller link's loss, logged
// after that, is the witness that no later line repeats it.
TEST(HaldenProgram, HeadlessLogsAVisionPortTakenOnceAndItsRecoveryOnce) {
  CoreApp();
  auto sim = std::make_unique<sim::THaldenSim>(LoopbackSim());
  auto holder = std::make_unique<TZqTcpServer>("127.0.0.1", 0);
  const std::uint16_t visionPort = holder->Port();
  HaldenProgram program(LoopbackArguments(sim->Port(), visionPort) << QStringLiteral("--headless"), false);
  ASSERT_TRUE(program.Started());
  const QString address = QStringLiteral("127.0.0.1:%1").arg(visionPort);
  auto aboutThePort = [&] { return program.Lines().filter(address); };
  // The block's line comes after the vision port's in the first look at the links.
  ASSERT_TRUE(program.WaitForLine(QStringLiteral("^HaldenApp: Shared block ")).hasMatch())
      << program.Lines().join('\n').toStdString();
  ASSERT_EQ(aboutThePort().size(), 1) << aboutThePort().join('\n').toStdString();
  EXPECT_TRUE(aboutThePort().front().contains(QStringLiteral("Address already in use")))
      << aboutThePort().front().toStdString();

  holder.reset();  // the other program ends
  ASSERT_TRUE(program.WaitForLine(QStringLiteral("listening on %1").arg(QRegularExpression::escape(address)),
                                  30s)
                  .hasMatch())
      << program.Lines().join('\n').toStdString();
  sim.reset();
  ASSERT_TRUE(program.WaitForLine(QStringLiteral("^HaldenApp: polling channel 127\\.0\\.0\\.1:\\d+: (?!connected)"))
                  .hasMatch())
      << program.Lines().join('\n').toStdString();
  program.Signal(SIGTERM);
  EXPECT_EQ(program.WaitForExit(), 0);
  EXPECT_EQ(aboutThePort().size(), 2) << aboutThePort().join('\n').toStdString();
}

// --log FILE: the headless program's lines go to the file, appended to
// what it holds, each as it is written; none to stderr. Without --headless
// the option is refused.
TEST(HaldenProgram, HeadlessLogAppendsToTheFileItNames) {
  CoreApp();
  sim::THaldenSim sim(LoopbackSim());
  QTemporaryDir dir;
  const QString logPath = dir.filePath(QStringLiteral("haldenapp.log"));
  {
    QFile file(logPath);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write("earlier line\n");
  }
  HaldenProgram program(LoopbackArguments(sim.Port(), 0) << QStringLiteral("--headless") << QStringLiteral("--log")
                                                         << logPath,
                        false);
  ASSERT_TRUE(program.Started());
  auto lines = [&] {
    QFile file(logPath);
    if (!file.open(QIODevice::ReadOnly)) return QStringList{};
    return QString::fromLocal8Bit(file.readAll()).split(u'\n', Qt::SkipEmptyParts);
  };
  ASSERT_TRUE(test::WaitUntil(
      [&] { return !lines().filter(QRegularExpression(QStringLiteral("^HaldenApp: polling channel .*: connected$"))).isEmpty(); },
      15s))
      << lines().join('\n').toStdString();
  program.Signal(SIGTERM);
  EXPECT_EQ(program.WaitForExit(), 0);
  const QStringList all = lines();
  ASSERT_GE(all.size(), 3);
  EXPECT_EQ(all.front(), "earlier line");
  EXPECT_EQ(all.back(), "HaldenApp: stopped");
  EXPECT_TRUE(program.Lines().isEmpty()) << program.Lines().join('\n').toStdString();

  HaldenProgram windowed(LoopbackArguments(sim.Port(), 0) << QStringLiteral("--log") << logPath, true);
  ASSERT_TRUE(windowed.Started());
  EXPECT_EQ(windowed.WaitForExit(), 2);
  EXPECT_TRUE(windowed.WaitForLine(QStringLiteral("--log goes with --headless")).hasMatch())
      << windowed.Lines().join('\n').toStdString();
}

// Under systemd the service's lines carry their priority for the journal,
// but only when stderr is the stream systemd named in JOURNAL_STREAM: a
// program started from the service with stderr in a file writes plain lines.
TEST(HaldenProgram, HeadlessPrefixesPrioritiesOnlyForTheJournalsStream) {
  CoreApp();
  sim::THaldenSim sim(LoopbackSim());
  for (const bool journal : {true, false}) {
    SCOPED_TRACE(journal ? "stderr is the journal's stream" : "the variable names another stream");
    QTemporaryDir dir;
    const QString errPath = dir.filePath(QStringLiteral("stderr"));
    const QString otherPath = dir.filePath(QStringLiteral("other"));
    for (const QString& path : {errPath, otherPath}) {
      QFile file(path);
      ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    }
    struct stat named {};
    ASSERT_EQ(::stat(QFile::encodeName(journal ? errPath : otherPath).constData(), &named), 0);
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.remove(QStringLiteral("DISPLAY"));
    env.remove(QStringLiteral("WAYLAND_DISPLAY"));
    env.insert(QStringLiteral("XDG_CONFIG_HOME"), dir.path());
    env.insert(QStringLiteral("JOURNAL_STREAM"), QStringLiteral("%1:%2").arg(named.st_dev).arg(named.st_ino));
    QProcess process;
    process.setProcessEnvironment(env);
    process.setStandardErrorFile(errPath, QIODevice::Append);  // the same file: its inode stays
    process.start(
        QStringLiteral(HALDEN_APP_EXE),
        LoopbackArguments(sim.Port(), 0)
            << QStringLiteral("--headless") << QStringLiteral("--settings")
            << dir.filePath(QStringLiteral("haldenapp.conf")) << QStringLiteral("--shared-block")
            << QStringLiteral("HaldJournalTest-%1-%2").arg(QCoreApplication::applicationPid()).arg(journal)
            << QStringLiteral("--lang") << QStringLiteral("en"));
    ASSERT_TRUE(process.waitForStarted(10000));
    auto lines = [&] {
      QFile file(errPath);
      if (!file.open(QIODevice::ReadOnly)) return QStringList{};
      return QString::fromLocal8Bit(file.readAll()).split(u'\n', Qt::SkipEmptyParts);
    };
    const QString prefix = journal ? QStringLiteral("<5>") : QString();
    ASSERT_TRUE(test::WaitUntil(
        [&] {
          return lines().contains(QRegularExpression(
              QStringLiteral("^%1HaldenApp: polling channel 127\\.0\\.0\\.1:\\d+: connected$")
                  .arg(QRegularExpression::escape(prefix))));
        },
        15s))
        << lines().join('\n').toStdString();
    ::kill(static_cast<pid_t>(process.processId()), SIGTERM);
    ASSERT_TRUE(process.waitForFinished(10000));
    EXPECT_EQ(process.exitCode(), 0);
    const QStringList all = lines();
    ASSERT_GE(all.size(), 2);
    EXPECT_EQ(all[all.size() - 2], prefix + "HaldenApp: stopping on signal 15");
    EXPECT_EQ(all.back(), prefix + "HaldenApp: stopped");
    // Every line has a priority for the journal, or none has one.
    const QRegularExpression priority(QStringLiteral("^<[3-7]>"));
    for (const QString& line : all) EXPECT_EQ(priority.match(line).hasMatch(), journal) << line.toStdString();
  }
}

// A controller whose register reply stops in the middle while it reads on:
// the headless program stops serving the frozen height on the vision port
// and says the link is lost.
TEST(HaldenProgram, HeadlessStopsServingAHeightWhoseReplyStoppedHalfway) {
  CoreApp();
  sim::THaldenSim sim(LoopbackSim());
  HaldenProgram program(LoopbackArguments(sim.Port(), 0) << QStringLiteral("--headless"), false);
  ASSERT_TRUE(program.Started());
  const auto listening =
      program.WaitForLine(QStringLiteral("vision port listening on 127\\.0\\.0\\.1:(\\d+)"));
  ASSERT_TRUE(listening.hasMatch()) << program.Lines().join('\n').toStdString();
  const auto visionPort = static_cast<std::uint16_t>(listening.captured(1).toUInt());
  ASSERT_TRUE(
      program.WaitForLine(QStringLiteral("polling channel 127\\.0\\.0\\.1:\\d+: connected")).hasMatch())
      << program.Lines().join('\n').toStdString();
  auto askHeight = [&] {
    test::TLoopbackClient vision(visionPort);
    vision.Send(R"({"CheckoutNum":8888,"CMDID":2}#Height)");
    return vision.ReadLine().value_or("");
  };
  ASSERT_TRUE(test::WaitUntil([&] { return askHeight().find("\"CMDID\":2") != std::string::npos; }))
      << "the height is served while replies are whole";

  sim.SetStallMidReply(100, sim::TSimRole::Polling);
  EXPECT_TRUE(program.WaitForLine(QStringLiteral("polling channel .*no reply for 1 s")).hasMatch())
      << program.Lines().join('\n').toStdString();
  ASSERT_TRUE(test::WaitUntil([&] { return askHeight().find("\"CMDID\":10") != std::string::npos; }))
      << "a frozen height is still served: " << askHeight();
  // As long as the stall lasts: the polling channel's next connections
  // stall the same way, and after each the height is still refused.
  for (int i = 0; i < 2; ++i) {
    const std::uint64_t stalled = sim.Stats().stalledMidReply;
    ASSERT_TRUE(test::WaitUntil([&] { return sim.Stats().stalledMidReply > stalled; }, 3 * test::kPatience))
        << "no new polling connection stalled";
    EXPECT_NE(askHeight().find("\"CMDID\":10"), std::string::npos);
  }
  program.Signal(SIGTERM);
  EXPECT_EQ(program.WaitForExit(), 0);
}

// Without a controller, with and without a window: the signal ends the
// event loop, the window and the driver go in order, status 0.
TEST(HaldenProgram, SigtermAndSigintEndTheProgramInOrder) {
  CoreApp();
  struct Case {
    bool windowed;
    int signal;
  };
  for (const Case c : {Case{true, SIGTERM}, Case{true, SIGINT}, Case{false, SIGINT}}) {
    const std::uint16_t visionPort = test::ClosedLoopbackPort();
    QStringList arguments = LoopbackArguments(test::ClosedLoopbackPort(), visionPort);
    if (!c.windowed) arguments << QStringLiteral("--headless");
    HaldenProgram program(arguments, c.windowed);
    ASSERT_TRUE(program.Started());
    // Up once its vision port answers.
    ASSERT_TRUE(test::WaitUntil([&] {
      try {
        test::TLoopbackClient probe(visionPort);
        return true;
      } catch (const std::runtime_error&) {
        return false;
      }
    })) << program.Lines().join('\n').toStdString();
    program.Signal(c.signal);
    EXPECT_EQ(program.WaitForExit(), 0) << "windowed " << c.windowed << " signal " << c.signal << "\n"
                                        << program.Lines().join('\n').toStdString();
    const QString last = program.Lines().isEmpty() ? QString() : program.Lines().back();
    EXPECT_EQ(last, c.windowed ? QStringLiteral("HaldenApp: stopped on signal %1").arg(c.signal)
                               : QStringLiteral("HaldenApp: stopped"));
  }
}

// Idle vision clients far beyond the descriptor limit a service gets: the
// extra ones are refused at once and the controller link still reconnects.
TEST(HaldenProgram, IdleVisionClientsNeverTakeTheControllerLinksDescriptors) {
  CoreApp();
  if (QStandardPaths::findExecutable(QStringLiteral("prlimit")).isEmpty()) GTEST_SKIP() << "no prlimit";
  constexpr int Clients = 1100;
  rlimit own{};
  ::getrlimit(RLIMIT_NOFILE, &own);
  own.rlim_cur = own.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &own);
  if (own.rlim_cur < 2 * Clients)
    GTEST_SKIP() << "this test may open only " << own.rlim_cur << " descriptors";

  sim::THaldenSim sim(LoopbackSim());
  // Soft and hard limit 1024: nothing to raise, only the cap protects the link.
  HaldenProgram program(
      LoopbackArguments(sim.Port(), 0) << QStringLiteral("--headless"), false, {},
      {QStringLiteral("prlimit"), QStringLiteral("--nofile=1024:1024"), QStringLiteral("--")});
  ASSERT_TRUE(program.Started());
  const auto listening =
      program.WaitForLine(QStringLiteral("vision port listening on 127\\.0\\.0\\.1:(\\d+)"));
  ASSERT_TRUE(listening.hasMatch()) << program.Lines().join('\n').toStdString();
  const auto visionPort = static_cast<std::uint16_t>(listening.captured(1).toUInt());
  ASSERT_TRUE(test::WaitUntil([&] { return sim.Stats().accepted >= 2; }));

  std::vector<std::unique_ptr<test::TLoopbackClient>> clients;
  for (int i = 0; i < Clients; ++i) clients.push_back(std::make_unique<test::TLoopbackClient>(visionPort));
  // The last ones are over the cap: closed, not left waiting.
  EXPECT_TRUE(clients.back()->WaitForClose());

  // The controller drops both channels: each needs a new descriptor.
  sim.CloseConnections();
  EXPECT_TRUE(test::WaitUntil([&] { return sim.Stats().accepted >= 4; }, 20s))
      << program.Lines().join('\n').toStdString();
  // Connected again: the height instead of "not connected" (10).
  std::optional<std::string> reply;
  EXPECT_TRUE(test::WaitUntil(
      [&] {
        if (!clients.front()->Send(R"({"CheckoutNum":8888,"CMDID":2}#Height)")) return false;
        reply = clients.front()->ReadLine();
        return reply && reply->find("\"CMDID\":2") != std::string::npos;
      },
      20s))
      << reply.value_or("no reply") << "\n"
      << program.Lines().join('\n').toStdString();
  for (const QString& line : program.Lines())
    EXPECT_FALSE(line.contains(QStringLiteral("Too many open files")));
  clients.clear();
  program.Signal(SIGTERM);
  EXPECT_EQ(program.WaitForExit(), 0);
}

// A block left by another run that this one may not write: the program says
// whose it is and what fixes it, on stderr and in its status line.
TEST(HaldenProgram, BlockItMayNotWriteIsExplained) {
  CoreApp();
  QStringList wrapper;
  if (::geteuid() == 0) {
    // Root writes anything; without these rights it is held to the mode.
    if (QStandardPaths::findExecutable(QStringLiteral("setpriv")).isEmpty()) GTEST_SKIP() << "no setpriv";
    wrapper = {QStringLiteral("setpriv"),
               QStringLiteral("--bounding-set=-dac_override,-dac_read_search,-fowner"), QStringLiteral("--")};
  }
  std::string blockPath;
  const auto makeReadOnlyBlock = [&](const QString& name) {
    blockPath = "/" + name.toStdString();
    const int fd = ::shm_open(blockPath.c_str(), O_RDWR | O_CREAT | O_EXCL, 0444);
    if (fd >= 0) {
      ::ftruncate(fd, 4);
      ::fchmod(fd, 0444);
      ::close(fd);
    }
  };
  HaldenProgram program(LoopbackArguments(test::ClosedLoopbackPort(), 0) << QStringLiteral("--headless"),
                        false, {}, wrapper, makeReadOnlyBlock);
  ASSERT_TRUE(program.Started());
  const QString file = QStringLiteral("/dev/shm") + QString::fromStdString(blockPath);
  const auto onStderr = program.WaitForLine(
      QStringLiteral("^shared block: .*Permission denied: (.*); the height is not published$"));
  ASSERT_TRUE(onStderr.hasMatch()) << program.Lines().join('\n').toStdString();
  EXPECT_TRUE(onStderr.captured(1).contains(file + QStringLiteral(" belongs to user ")));
  EXPECT_TRUE(onStderr.captured(1).contains(QStringLiteral("with mode 0444")));
  EXPECT_TRUE(onStderr.captured(1).contains(QStringLiteral("chmod u+w ") + file))
      << onStderr.captured(1).toStdString();
  EXPECT_TRUE(program
                  .WaitForLine(QStringLiteral("^HaldenApp: Shared block .* cannot be made: .*") +
                               QRegularExpression::escape(QStringLiteral("rm ") + file))
                  .hasMatch())
      << program.Lines().join('\n').toStdString();
  program.Signal(SIGTERM);
  EXPECT_EQ(program.WaitForExit(), 0);
  ::shm_unlink(blockPath.c_str());
}

// --record FILE, with and without a window: both channels are recorded
// from the first connection until the program ends on a signal, and the file
// is whole (the simulator's replay reads it).
TEST(HaldenProgram, RecordsTheLinkUntilItEnds) {
  CoreApp();
  for (const bool windowed : {false, true}) {
    sim::THaldenSim sim(LoopbackSim());
    QTemporaryDir dir;
    const QString file = dir.filePath(QStringLiteral("session.pcapng"));
    QStringList arguments = LoopbackArguments(sim.Port(), 0) << QStringLiteral("--record") << file;
    if (!windowed) arguments << QStringLiteral("--headless");
    HaldenProgram program(arguments, windowed);
    ASSERT_TRUE(program.Started());
    EXPECT_TRUE(
        program.WaitForLine(QStringLiteral("^HaldenApp: recording the controller link into ")).hasMatch())
        << program.Lines().join('\n').toStdString();
    ASSERT_TRUE(test::WaitUntil([&] { return sim.Stats().registerQueries >= 200; }));
    program.Signal(SIGTERM);
    EXPECT_EQ(program.WaitForExit(), 0) << program.Lines().join('\n').toStdString();

    std::string error;
    const auto packets = pcapng::ReadFile(file.toStdString(), error);
    ASSERT_TRUE(packets) << error;
    std::set<std::uint16_t> clientPorts;
    for (const auto& p : *packets)
      if (p.isTcp && p.segment.dstPort == sim.Port()) clientPorts.insert(p.segment.srcPort);
    EXPECT_EQ(clientPorts.size(), 2u) << "windowed " << windowed;
    const auto recording = sim::TRecordedController::Load(file.toStdString(), error);
    ASSERT_TRUE(recording) << error;
    // Every reply the program received before the end is in the file.
    EXPECT_GE(recording->registers.size(), 190u) << "windowed " << windowed;
  }
}

// --record-limit and --record-files: a series of files, each whole and
// within the limit, the last two kept, the last one closed at the end.
TEST(HaldenProgram, RecordsIntoASeriesOfFilesWithinTheLimit) {
  CoreApp();
  sim::THaldenSim sim(LoopbackSim());
  QTemporaryDir dir;
  const QString file = dir.filePath(QStringLiteral("session.pcapng"));
  HaldenProgram program(LoopbackArguments(sim.Port(), 0)
                            << QStringLiteral("--record") << file << QStringLiteral("--record-limit")
                            << QStringLiteral("20k") << QStringLiteral("--record-files") << QStringLiteral("2")
                            << QStringLiteral("--headless"),
                        false);
  ASSERT_TRUE(program.Started());
  ASSERT_TRUE(test::WaitUntil([&] { return QDir(dir.path()).entryList(QDir::Files).size() == 2; }));
  // More than two files' worth, so that older ones were deleted.
  ASSERT_TRUE(test::WaitUntil([&] { return sim.Stats().registerQueries >= 400; }));
  program.Signal(SIGTERM);
  EXPECT_EQ(program.WaitForExit(), 0) << program.Lines().join('\n').toStdString();
  const QStringList kept = QDir(dir.path()).entryList(QDir::Files, QDir::Name);
  ASSERT_EQ(kept.size(), 2) << kept.join(' ').toStdString();
  const QRegularExpression name(QStringLiteral(R"(^session_(\d{5})_\d{14}\.pcapng$)"));
  EXPECT_GE(name.match(kept[0]).captured(1).toInt(), 3) << kept[0].toStdString() << ": the first ones are gone";
  int fins = 0;
  for (const QString& entry : kept) {
    EXPECT_TRUE(name.match(entry).hasMatch()) << entry.toStdString();
    const QString path = dir.filePath(entry);
    EXPECT_LE(QFileInfo(path).size(), 20000) << entry.toStdString();
    std::string error;
    const auto packets = pcapng::ReadFile(path.toStdString(), error);
    ASSERT_TRUE(packets) << error;
    EXPECT_FALSE(packets->empty()) << entry.toStdString();
    for (const auto& p : *packets) fins += (p.segment.flags & pcapng::tcp::Fin) ? 1 : 0;
  }
  EXPECT_EQ(fins, 4) << "both connections closed by both sides at the end";
}

// A disk that is full (a tiny tmpfs of its own, or /dev/full) ends the
// recording with a message; the program goes on serving heights and ends
// in order.
TEST(HaldenProgram, AFullDiskEndsTheRecordingNotTheProgram) {
  CoreApp();
  const bool canMount = QProcess::execute(QStringLiteral("unshare"),
                                          {QStringLiteral("-rm"), QStringLiteral("sh"), QStringLiteral("-c"),
                                           QStringLiteral("mount -t tmpfs -o size=16k tmpfs /mnt")}) == 0;
  struct Case {
    bool windowed;
    bool tmpfs;
  };
  for (const Case c : {Case{false, true}, Case{true, true}, Case{false, false}}) {
    if (c.tmpfs && !canMount) continue;  // no mount namespace here: /dev/full still runs
    sim::THaldenSim sim(LoopbackSim());
    QTemporaryDir mountPoint;
    const QString file =
        c.tmpfs ? mountPoint.filePath(QStringLiteral("session.pcapng")) : QStringLiteral("/dev/full");
    QStringList wrapper;
    if (c.tmpfs)
      wrapper = {QStringLiteral("unshare"), QStringLiteral("-rm"), QStringLiteral("sh"), QStringLiteral("-c"),
                 QStringLiteral("mount -t tmpfs -o size=16k tmpfs '%1' && exec \"$0\" \"$@\"")
                     .arg(mountPoint.path())};
    QStringList arguments = LoopbackArguments(sim.Port(), 0) << QStringLiteral("--record") << file;
    if (!c.windowed) arguments << QStringLiteral("--headless");
    HaldenProgram program(arguments, c.windowed, {}, wrapper);
    ASSERT_TRUE(program.Started());
    const auto stopped = program.WaitForLine(
        QStringLiteral("^HaldenApp: recording stopped: cannot write (.*): No space left on device$"));
    ASSERT_TRUE(stopped.hasMatch()) << "tmpfs " << c.tmpfs << "\n"
                                    << program.Lines().join('\n').toStdString();
    EXPECT_EQ(stopped.captured(1), file);
    // Still polling after the recording ended.
    const std::uint64_t before = sim.Stats().registerQueries;
    EXPECT_TRUE(test::WaitUntil([&] { return sim.Stats().registerQueries > before + 100; }));
    program.Signal(SIGTERM);
    EXPECT_EQ(program.WaitForExit(), 0) << program.Lines().join('\n').toStdString();
  }
}

}  // namespace
}  // namespace halden
