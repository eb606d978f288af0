// The HaldenApp program as a process: the headless service with a vision
// request, and the orderly end on SIGTERM and SIGINT with and without a
// window.
#include <gtest/gtest.h>
#include <signal.h>

#include <QCoreApplication>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <chrono>
#include <memory>
#include <thread>

#include "THaldenSim.h"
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
// of its own; stderr is collected line by line.
class HaldenProgram {
 public:
  HaldenProgram(QStringList arguments, bool windowed, const QByteArray& settingsText = {}) {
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
    arguments
        << QStringLiteral("--settings") << dir_.filePath(QStringLiteral("haldenapp.conf"))
        << QStringLiteral("--shared-block")
        << QStringLiteral("HaldProgramTest-%1-%2").arg(QCoreApplication::applicationPid()).arg(++serial_)
        << QStringLiteral("--lang") << QStringLiteral("en");
    process_.start(QStringLiteral(HALDEN_APP_EXE), arguments);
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
    test::LoopbackClient vision(visionPort);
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
  EXPECT_THROW(test::LoopbackClient{visionPort}, std::runtime_error) << "the vision port is closed";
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
    test::LoopbackClient vision(visionPort);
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
  // As long as the stall lasts (every new connection stalls the same way).
  for (int i = 0; i < 10; ++i) {
    EXPECT_NE(askHeight().find("\"CMDID\":10"), std::string::npos);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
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
        test::LoopbackClient probe(visionPort);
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

}  // namespace
}  // namespace halden
