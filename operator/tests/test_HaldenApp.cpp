// Command line of the operator program.
#include <gtest/gtest.h>

#include "HaldenApp.h"

using namespace halden;

namespace {
THaldenAppOptions Parse(QStringList arguments) {
  arguments.prepend("HaldenApp");
  return ParseCommandLine(arguments);
}
}  // namespace

TEST(HaldenAppCommandLine, NoOptionsKeepsTheBuiltInConnection) {
  const THaldenAppOptions options = Parse({});
  EXPECT_FALSE(options.exitNow);
  EXPECT_EQ(options.config.tcpHost, DefaultTcpHost);
  EXPECT_EQ(options.config.tcpPort, DefaultTcpPort);
  EXPECT_EQ(options.config.visionCheckNum, THaldenDrvConfig{}.visionCheckNum);
}

TEST(HaldenAppCommandLine, ReadsHostPortAndVisionCheck) {
  const THaldenAppOptions options = Parse({"--host", "127.0.0.1", "--port", "4321", "--vision-check", "-7"});
  EXPECT_FALSE(options.exitNow);
  EXPECT_EQ(options.config.tcpHost, "127.0.0.1");
  EXPECT_EQ(options.config.tcpPort, 4321);
  EXPECT_EQ(options.config.visionCheckNum, -7);
  // Read as the settings dialog reads it: decimal parts, no trailing dot.
  EXPECT_EQ(Parse({"--host=010.001.001.188."}).config.tcpHost, "10.1.1.188");
  EXPECT_EQ(Parse({"--host", "sim.example"}).config.tcpHost, "sim.example");
}

TEST(HaldenAppCommandLine, LeavesQtsOwnOptionsToQt) {
  const THaldenAppOptions options = Parse({"-platform", "offscreen", "--port", "4321", "-reverse"});
  EXPECT_FALSE(options.exitNow) << options.message.toStdString();
  EXPECT_EQ(options.config.tcpPort, 4321);
}

TEST(HaldenAppCommandLine, RefusesBadValuesWithAMessage) {
  const QStringList bad[] = {{"--port", "0"},         {"--port", "65536"}, {"--port", "ten"},
                             {"--vision-check", "1.5"}, {"--host", " "},     {"--host"},
                             {"--colour"},              {"stray"}};
  for (const QStringList& arguments : bad) {
    const THaldenAppOptions options = Parse(arguments);
    EXPECT_TRUE(options.exitNow) << arguments.join(' ').toStdString();
    EXPECT_EQ(options.exitCode, 2) << arguments.join(' ').toStdString();
    EXPECT_TRUE(options.message.contains("--help")) << options.message.toStdString();
  }
}

TEST(HaldenAppCommandLine, HelpAndVersionExitWithoutADisplay) {
  const THaldenAppOptions helpOptions = ParseCommandLine({"HaldenApp", "--help"});
  EXPECT_TRUE(helpOptions.exitNow);
  EXPECT_EQ(helpOptions.exitCode, 0);
  EXPECT_TRUE(helpOptions.message.contains("--vision-check"));

  const THaldenAppOptions version = ParseCommandLine({"HaldenApp", "--version"});
  EXPECT_TRUE(version.exitNow);
  EXPECT_EQ(version.exitCode, 0);
  EXPECT_TRUE(version.message.startsWith("HaldenApp "));
  EXPECT_FALSE(helpOptions.message.contains("platform")) << "Qt's options stay out of the help";
}
