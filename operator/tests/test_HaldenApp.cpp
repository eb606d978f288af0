// Command line of the operator program.
#include <gtest/gtest.h>

#include "HaldenApp.h"

using namespace halden;

namespace {
// The list passed in holds only the options. The program name goes in front because
// ParseCommandLine expects it as the first element, as the help and version test passes it. The
// list is taken by value, so prepending changes no caller's copy.
THaldenAppOptions Parse(QStringList arguments) {
  arguments.prepend("HaldenApp");
  return ParseCommandLine(arguments);
}
}  // namespace

TEST(HaldenAppCommandLine, NoOptionsKeepsTheBuiltInConnection) {
  const THaldenAppOptions options = Parse({});
  EXPECT_FALSE(options.exitNow);
  // Compared with the named constants and a default-constructed THaldenDrvConfig rather than
  // literals, so changing a built-in value does not break this test.
  EXPECT_EQ(options.config.tcpHost, DefaultTcpHost);
  EXPECT_EQ(options.config.tcpPort, DefaultTcpPort);
  EXPECT_EQ(options.config.visionCheckNum, THaldenDrvConfig{}.visionCheckNum);
}

TEST(HaldenAppCommandLine, ReadsHostPortAndVisionCheck) {
  // "-7" starts with a dash, yet it has to be read as the value of --vision-check and not as
  // another option.
  const THaldenAppOptions options = Parse({"--host", "127.0.0.1", "--port", "4321", "--vision-check", "-7"});
  EXPECT_FALSE(options.exitNow);
  EXPECT_EQ(options.config.tcpHost, "127.0.0.1");
  EXPECT_EQ(options.config.tcpPort, 4321);
  EXPECT_EQ(options.config.visionCheckNum, -7);
  // Read as the settings dialog reads it: decimal parts, no trailing dot.
  EXPECT_EQ(Parse({"--host=010.001.001.188."}).config.tcpHost, "10.1.1.188");
  // Text that is not a dotted address passes through unchanged as a host name.
  EXPECT_EQ(Parse({"--host", "sim.example"}).config.tcpHost, "sim.example");
}

TEST(HaldenAppCommandLine, LeavesQtsOwnOptionsToQt) {
  // -platform takes a value and -reverse takes none. "offscreen" has to be skipped together with
  // its option, or it would be refused as a stray argument. The port between the two shows that
  // the program's own options are still read.
  const THaldenAppOptions options = Parse({"-platform", "offscreen", "--port", "4321", "-reverse"});
  EXPECT_FALSE(options.exitNow) << options.message.toStdString();
  EXPECT_EQ(options.config.tcpPort, 4321);
}

TEST(HaldenAppCommandLine, RefusesBadValuesWithAMessage) {
  // 0 and 65536 lie just outside the accepted 1 to 65535; --vision-port, in contrast, accepts 0.
  // The rest are a word for a number, a fraction for an integer, a blank host, an option without
  // its value, an unknown option and a positional argument.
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
  // Called directly instead of through Parse, so the program name is part of the list here. Both
  // requests end the program with exit code 0, while refused input ends it with 2.
  const THaldenAppOptions helpOptions = ParseCommandLine({"HaldenApp", "--help"});
  EXPECT_TRUE(helpOptions.exitNow);
  EXPECT_EQ(helpOptions.exitCode, 0);
  EXPECT_TRUE(helpOptions.message.contains("--vision-check"));

  const THaldenAppOptions version = ParseCommandLine({"HaldenApp", "--version"});
  EXPECT_TRUE(version.exitNow);
  EXPECT_EQ(version.exitCode, 0);
  // Only the name and the space after it are checked, so a new version number does not break the
  // test.
  EXPECT_TRUE(version.message.startsWith("HaldenApp "));
  EXPECT_FALSE(helpOptions.message.contains("platform")) << "Qt's options stay out of the help";
}

// A size limit and a number of files for a long recording, as dumpcap's
// -b filesize and -b files take them; each only with the option it limits.
TEST(HaldenAppCommandLine, ReadsTheRecordingLimits) {
  struct Case {
    // An accepted case with files at 0 is one where --record-files was not given.
    QStringList arguments;
    std::uint64_t bytes;  // 0: refused
    unsigned files;
  };
  // The suffixes are decimal: 250k is 250 * 1000 = 250,000 bytes, not 256,000, and a number
  // without a suffix is plain bytes. 99999999999999G would be about 10^23, above the 64-bit
  // maximum of about 1.8 * 10^19, so it has to be refused and not wrapped round to a smaller
  // limit.
  const Case cases[] = {
      {{"--record", "a.pcapng", "--record-limit", "100M", "--record-files", "5"}, 100'000'000, 5},
      {{"--record", "a.pcapng", "--record-limit", "250k"}, 250'000, 0},
      {{"--record", "a.pcapng", "--record-limit", "2G"}, 2'000'000'000, 0},
      {{"--record", "a.pcapng", "--record-limit", "65536"}, 65536, 0},
      {{"--record", "a.pcapng", "--record-limit", "100"}, 0, 0},  // below a header's worth of packets
      {{"--record", "a.pcapng", "--record-limit", "-5M"}, 0, 0},
      {{"--record", "a.pcapng", "--record-limit", "M"}, 0, 0},
      {{"--record", "a.pcapng", "--record-limit", "99999999999999G"}, 0, 0},
      {{"--record-limit", "100M"}, 0, 0},                        // nothing to limit
      {{"--record", "a.pcapng", "--record-files", "3"}, 0, 0},  // files without a size
      {{"--record", "a.pcapng", "--record-limit", "1M", "--record-files", "0"}, 0, 0},
  };
  for (const Case& c : cases) {
    const THaldenAppOptions options = Parse(c.arguments);
    const std::string what = c.arguments.join(' ').toStdString();
    // A refused case ends here; the limits left in its options are not part of what is checked.
    if (c.bytes == 0) {
      EXPECT_TRUE(options.exitNow) << what;
      EXPECT_EQ(options.exitCode, 2) << what;
      continue;
    }
    ASSERT_FALSE(options.exitNow) << what << ": " << options.message.toStdString();
    EXPECT_EQ(options.recordLimitBytes, c.bytes) << what;
    EXPECT_EQ(options.recordFiles, c.files) << what;
  }
}

TEST(HaldenAppCommandLine, ReadsTheServiceOptions) {
  // Covers normalising as well as reading: the listen address loses its padding zeros, and -10 is
  // a value despite its dash. Port 0 is valid for listening, where it asks the system for a free
  // port.
  const THaldenAppOptions options =
      Parse({"--vision-listen", "127.000.0.1", "--vision-port", "0", "--lang", "en", "--headless", "--settings",
             "/etc/haldenapp/haldenapp.conf", "--shared-block", "HaldTest", "--vision-max-clients", "40",
             "--move-min", "-10", "--move-max", "150.5", "--vision-allow", "192.168.10.0/24, 127.0.0.1"});
  ASSERT_FALSE(options.exitNow) << options.message.toStdString();
  EXPECT_EQ(options.config.visionListenAddr, "127.0.0.1");
  EXPECT_EQ(options.config.visionPort, 0);
  EXPECT_EQ(options.config.shmName, "HaldTest");
  EXPECT_EQ(options.config.visionMaxClients, 40u);
  // The extra parentheses keep the comma inside the braces from splitting the macro's argument.
  EXPECT_EQ(options.config.moveLimits, (TMoveLimits{-10.0, 150.5}));
  // The space after the comma is gone, and an address without a prefix counts as a block of one,
  // /32.
  EXPECT_EQ(options.config.visionAllowed.Describe(), "192.168.10.0/24,127.0.0.1/32");
  EXPECT_EQ(options.language, "en");
  EXPECT_TRUE(options.headless);
  EXPECT_EQ(options.settingsFile, "/etc/haldenapp/haldenapp.conf");
  // Nothing given: the built-in values, and nothing overridden.
  const THaldenAppOptions none = Parse({});
  EXPECT_EQ(none.config.visionListenAddr, "0.0.0.0");
  EXPECT_EQ(none.config.visionPort, 60001);
  EXPECT_EQ(none.config.visionMaxClients, 256u);
  EXPECT_EQ(none.config.moveLimits, TMoveLimits{}) << "no bound unless one is chosen";
  EXPECT_TRUE(none.config.visionAllowed.blocks.empty()) << "every address unless a list is given";
  EXPECT_FALSE(none.overrides.tcpHost || none.overrides.visionPort || none.headless);
  const QStringList bad[] = {{"--vision-listen", "localhost"}, {"--vision-listen", "1.2.3.256"},
                             {"--vision-port", "65536"},       {"--lang", "de"},
                             {"--shared-block", "a/b"},        {"--settings", ""},
                             {"--vision-max-clients", "0"},    {"--vision-max-clients", "many"},
                             {"--move-min", "low"},            {"--move-max", "inf"},
                             {"--move-max", "nan"},            {"--move-min", "5", "--move-max", "1"},
                             {"--vision-allow", "1.2.3"},      {"--vision-allow", "10.0.0.1/8"}};
  for (const QStringList& arguments : bad) {
    const THaldenAppOptions refused = Parse(arguments);
    EXPECT_TRUE(refused.exitNow) << arguments.join(' ').toStdString();
    EXPECT_EQ(refused.exitCode, 2) << arguments.join(' ').toStdString();
  }
}

TEST(ChooseLanguage, FollowsTheOptionThenTheLocalesUiLanguages) {
  struct Case {
    const char* option;
    std::vector<std::pair<const char*, const char*>> environment;
    const char* language;
  };
  // LC_ALL comes before LC_MESSAGES, and that before LANG; the first one set decides, so
  // LC_ALL=POSIX gives "zh" even with an English LANG. With a locale other than C, the LANGUAGE
  // list is searched in order: "de:en" has no match for de, then takes en. Where nothing matches,
  // the result is "zh".
  const Case cases[] = {
      {"", {}, "zh"},
      {"", {{"LANG", "C"}}, "zh"},
      {"", {{"LANG", "C.UTF-8"}}, "zh"},
      {"", {{"LC_ALL", "POSIX"}, {"LANG", "en_US.UTF-8"}}, "zh"},
      {"", {{"LANG", "en_GB.UTF-8"}}, "en"},
      {"", {{"LANG", "zh_CN.UTF-8"}}, "zh"},
      {"", {{"LANG", "de_DE.UTF-8"}}, "zh"},
      {"", {{"LC_MESSAGES", "en_US.UTF-8"}, {"LANG", "zh_CN.UTF-8"}}, "en"},
      {"", {{"LC_ALL", "zh_TW.UTF-8"}, {"LC_MESSAGES", "en_US.UTF-8"}}, "zh"},
      {"", {{"LANGUAGE", "de:en"}, {"LANG", "de_DE.UTF-8"}}, "en"},
      {"", {{"LANGUAGE", "zh_CN:en"}, {"LANG", "en_US.UTF-8"}}, "zh"},
      {"", {{"LANGUAGE", "en"}, {"LANG", "C"}}, "zh"},  // a C locale wins over LANGUAGE
      {"en", {{"LANG", "C"}}, "en"},
      {"zh", {{"LANG", "en_US.UTF-8"}}, "zh"},
  };
  for (const Case& c : cases) {
    // Starts empty instead of copying the process environment, so the locale of the machine
    // running the tests has no influence.
    QProcessEnvironment environment;
    for (const auto& [name, value] : c.environment) environment.insert(name, value);
    // No system languages: the environment's rules alone, on every system.
    EXPECT_EQ(ChooseLanguage(c.option, environment, {}), c.language)
        << c.option << " " << environment.toStringList().join(' ').toStdString();
  }
}

// Where the environment names no locale, as on Windows, the system's UI
// languages (Windows' "en-US" form) choose; a locale in the environment and
// the option still come first.
TEST(ChooseLanguage, WithoutALocaleInTheEnvironmentFollowsTheSystemsUiLanguages) {
  struct Case {
    const char* option;
    std::vector<std::pair<const char*, const char*>> environment;
    // In order of preference: the first entry whose language part is supported wins.
    QStringList uiLanguages;
    const char* language;
  };
  // {"de-DE", "en-GB"} passes over German and gives "en"; "zh-Hans-CN" matches by its first part
  // alone. Once the environment names a language, even an unsupported one, the system's list is
  // not consulted: LANGUAGE=de with "en-US" gives "zh", not "en".
  const Case cases[] = {
      {"", {}, {"en-US", "en"}, "en"},
      {"", {}, {"de-DE", "en-GB"}, "en"},
      {"", {}, {"zh-Hans-CN", "en-US"}, "zh"},
      {"", {}, {"de-DE"}, "zh"},
      {"", {}, {}, "zh"},
      {"", {{"LANG", "de_DE.UTF-8"}}, {"en-US"}, "zh"},
      {"", {{"LANG", "C"}}, {"en-US"}, "zh"},
      {"", {{"LANGUAGE", "de"}}, {"en-US"}, "zh"},
      {"zh", {}, {"en-US"}, "zh"},
  };
  for (const Case& c : cases) {
    QProcessEnvironment environment;
    for (const auto& [name, value] : c.environment) environment.insert(name, value);
    EXPECT_EQ(ChooseLanguage(c.option, environment, c.uiLanguages), c.language)
        << c.option << " " << environment.toStringList().join(' ').toStdString() << " "
        << c.uiLanguages.join(' ').toStdString();
  }
}

#if HALDEN_PLANT
namespace halden {
namespace {

TEST(HaldenAppCommandLine, PlantOptionsAsSettingsKeysAndTheirRefusals) {
  // --mqtt-commands stands without a value; the option after it must not be swallowed as one.
  const THaldenAppOptions options = Parse({"--mqtt-host", "127.0.0.1", "--mqtt-commands", "--modbus-port", "1502",
                                           "--modbus-allow", "10.0.0.0/8", "--mqtt-password-file", "/etc/pw",
                                           "--mqtt-user", "c7"});
  ASSERT_FALSE(options.exitNow) << options.message.toStdString();
  // The values stay text under their settings keys: the port is "1502", the bare switch becomes
  // "true", and --mqtt-password-file maps to the camel-case key mqtt/passwordFile, holding the
  // path and not the file's content. Comparing whole maps also fails on an extra entry for an
  // option that was not given.
  const std::map<std::string, std::string> expected{
      {"mqtt/host", "127.0.0.1"}, {"mqtt/commands", "true"}, {"modbus/port", "1502"},
      {"modbus/allow", "10.0.0.0/8"}, {"mqtt/passwordFile", "/etc/pw"}, {"mqtt/user", "c7"}};
  EXPECT_EQ(options.plantValues, expected);
  EXPECT_TRUE(Parse({}).plantValues.empty());
  const THaldenAppOptions bad = Parse({"--modbus-port", "99999"});
  EXPECT_EQ(bad.exitCode, 2);
  // The message has to name the option, the accepted range and the rejected text.
  EXPECT_TRUE(bad.message.contains("--modbus-port: needs a number from 0 to 65535, not '99999'")) << bad.message.toStdString();
}

}  // namespace
}  // namespace halden
#endif
