// The plant services' settings as the settings file and the command line give them.
#include <gtest/gtest.h>

#include "TPlantSettings.h"

namespace halden::plant {
namespace {

// A port or a writes flag alone leaves both services off, and without an error: the optionals stay
// empty because neither mqtt/host nor modbus/port is given.
TEST(PlantSettings, OffUnlessConfigured) {
  std::vector<std::string> errors;
  const TPlantConfig config = ParsePlantConfig({{"mqtt/port", "1884"}, {"modbus/writes", "true"}}, errors);
  EXPECT_FALSE(config.mqtt);
  EXPECT_FALSE(config.modbus);
  EXPECT_TRUE(errors.empty());
}

TEST(PlantSettings, ValuesReadAndDefaults) {
  std::vector<std::string> errors;
  const TPlantConfig config = ParsePlantConfig(
      {{"mqtt/host", "broker"}, {"mqtt/topic", "plant/c7/"}, {"mqtt/commands", "true"}, {"mqtt/rate", "2.5"},
       {"mqtt/user", "c7"}, {"mqtt/passwordFile", "/etc/pw"}, {"modbus/port", "1502"},
       {"modbus/allow", "10.0.0.0/8"}, {"modbus/maxClients", "4"}},
      errors);
  EXPECT_TRUE(errors.empty());
  // Fatal check, since the lines below dereference the optional; the same holds for modbus further
  // down.
  ASSERT_TRUE(config.mqtt);
  // Not among the values above, so this is the default, as are the listen address and writes
  // below.
  EXPECT_EQ(config.mqtt->port, 1883);
  // The trailing slash of "plant/c7/" is dropped.
  EXPECT_EQ(config.mqtt->topicPrefix, "plant/c7");
  EXPECT_TRUE(config.mqtt->commands);
  EXPECT_DOUBLE_EQ(config.mqtt->rateHz, 2.5);
  EXPECT_EQ(config.mqtt->passwordFile, "/etc/pw");
  ASSERT_TRUE(config.modbus);
  EXPECT_EQ(config.modbus->port, 1502);
  EXPECT_EQ(config.modbus->listenAddr, "0.0.0.0");
  EXPECT_FALSE(config.modbus->writes);
  EXPECT_EQ(config.modbus->allow.Describe(), "10.0.0.0/8");
  EXPECT_EQ(config.modbus->maxClients, 4u);
  EXPECT_EQ(ParsePlantConfig({{"mqtt/host", "b"}}, errors).mqtt->topicPrefix, DefaultTopicPrefix());
}

TEST(PlantSettings, ValuesThatDoNotParseAreNamed) {
  struct Case {
    TPlantValues values;
    std::string error;
  };
  // Each case breaks one value and otherwise gives what switches its service on. "1883x" must fail
  // as a whole rather than read as 1883, 70000 exceeds the 16-bit port range, and /40 the 32 bits
  // of an IPv4 address. The password file, accepted above beside mqtt/user, is an error here
  // without it.
  const std::vector<Case> cases{
      {{{"mqtt/host", "b"}, {"mqtt/port", "0"}}, "mqtt/port"},
      {{{"mqtt/host", "b"}, {"mqtt/port", "1883x"}}, "mqtt/port"},
      {{{"mqtt/host", "b"}, {"mqtt/topic", "a/#"}}, "mqtt/topic"},
      {{{"mqtt/host", "b"}, {"mqtt/rate", "0"}}, "mqtt/rate"},
      {{{"mqtt/host", "b"}, {"mqtt/commands", "maybe"}}, "mqtt/commands"},
      {{{"mqtt/host", "b"}, {"mqtt/passwordFile", "/x"}}, "mqtt/passwordFile"},
      {{{"mqtt/host", "b"}, {"mqtt/cert", "/x"}}, "mqtt/cert"},
      {{{"modbus/port", "70000"}}, "modbus/port"},
      {{{"modbus/port", "502"}, {"modbus/listen", "localhost"}}, "modbus/listen"},
      {{{"modbus/port", "502"}, {"modbus/allow", "10.0.0.0/40"}}, "modbus/allow"},
      {{{"modbus/port", "502"}, {"modbus/maxClients", "0"}}, "modbus/maxClients"},
  };
  for (const Case& c : cases) {
    // Fresh for each case, so the count below covers this parse alone.
    std::vector<std::string> errors;
    ParsePlantConfig(c.values, errors);
    ASSERT_EQ(errors.size(), 1u) << c.error;
    // rfind from position 0 matches only at the start: the message must begin with the key, its
    // remaining wording is free.
    EXPECT_EQ(errors[0].rfind(c.error, 0), 0u) << errors[0];
  }
}

}  // namespace
}  // namespace halden::plant
