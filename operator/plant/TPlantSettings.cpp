/*
 * Turns the settings' text into a typed TPlantConfig and holds the table of known settings.
 * ParsePlantConfig fills one local struct per service, starting from its defaults, and copies it
 * into the result at the end of its section. A value that does not parse adds an error and reading
 * goes on, so one pass can report several mistakes; a bad modbus/port alone ends it early. Keys
 * that no section looks up are ignored without an error.
 */
#include "TPlantSettings.h"

#include <arpa/inet.h>

#include <charconv>
#include <cmath>

namespace halden::plant {

namespace {

// Writes `value` only on success, which is what keeps the caller's default in place. The whole
// text must be the number: "1883x" stops at the 'x' and is refused, as are a leading blank or '+'.
template <class T>
bool ParseNumber(const std::string& text, T& value, T lowest, T highest) {
  T parsed{};
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), parsed);
  if (text.empty() || error != std::errc() || end != text.data() + text.size()) return false;
  // Written as a negated "inside the range" so that NaN, which std::from_chars accepts for a
  // double, fails as well.
  if (!(parsed >= lowest && parsed <= highest)) return false;
  value = parsed;
  return true;
}

// Matches these exact lower-case words, so "True" is refused; `value` is then left alone.
bool ParseSwitch(const std::string& text, bool& value) {
  if (text == "true" || text == "1" || text == "yes" || text == "on") return value = true, true;
  if (text == "false" || text == "0" || text == "no" || text == "off") return value = false, true;
  return false;
}

}  // namespace

const std::vector<TPlantSetting>& PlantSettings() {
  static const std::vector<TPlantSetting> settings{
      {"mqtt/host", "mqtt-host", "HOST", "Publish the height and the link to the MQTT broker HOST."},
      {"mqtt/port", "mqtt-port", "PORT", "The broker's port (default 1883)."},
      {"mqtt/topic", "mqtt-topic", "PREFIX", "Topic prefix (default halden/ and the host name)."},
      {"mqtt/clientId", "mqtt-client-id", "ID", "MQTT client id (default: one the library picks)."},
      {"mqtt/user", "mqtt-user", "USER", "User name at the broker."},
      {"mqtt/passwordFile", "mqtt-password-file", "FILE", "File whose first line is the broker password."},
      {"mqtt/tlsCa", "mqtt-tls-ca", "FILE", "Connect with TLS, checking the broker against this CA file."},
      {"mqtt/cert", "mqtt-cert", "FILE", "Client certificate for TLS."},
      {"mqtt/key", "mqtt-key", "FILE", "Client certificate's key for TLS."},
      {"mqtt/commands", "mqtt-commands", nullptr, "Take move commands on PREFIX/cmd/move."},
      {"mqtt/rate", "mqtt-rate", "HZ", "Heights published per second at most (default 10)."},
      {"modbus/port", "modbus-port", "PORT", "Serve Modbus TCP on PORT (502 is the standard one; 0 picks a free port)."},
      {"modbus/listen", "modbus-listen", "ADDR", "Address Modbus TCP listens on (default 0.0.0.0)."},
      {"modbus/allow", "modbus-allow", "CIDR,...", "Modbus clients admitted (default: all)."},
      {"modbus/writes", "modbus-writes", nullptr, "Take the move target in holding registers 100-101."},
      {"modbus/maxClients", "modbus-max-clients", "N", "Modbus clients served at once (default 16)."},
  };
  return settings;
}

TPlantConfig ParsePlantConfig(const TPlantValues& values, std::vector<std::string>& errors) {
  TPlantConfig config;
  // Null means the key is absent, which differs from a key given with empty text.
  auto value = [&](const char* key) -> const std::string* {
    const auto found = values.find(key);
    return found == values.end() ? nullptr : &found->second;
  };
  // Call it only for a key that value() found: values.at() throws on an absent one.
  auto refuse = [&](const char* key, const std::string& why) {
    errors.push_back(std::string(key) + ": " + why + ", not '" + values.at(key) + "'");
  };

  // An empty host counts as not given. MQTT then stays off and the other mqtt/ keys are not even
  // checked.
  if (const auto* host = value("mqtt/host"); host && !host->empty()) {
    TMqttConfig mqtt;
    mqtt.host = *host;
    mqtt.topicPrefix = DefaultTopicPrefix();
    if (const auto* v = value("mqtt/port"); v && !ParseNumber<std::uint16_t>(*v, mqtt.port, 1, 65535))
      refuse("mqtt/port", "needs a number from 1 to 65535");
    if (const auto* v = value("mqtt/topic")) {
      // "plant/a//" becomes "plant/a", while "/" alone ends up empty and is refused. '#' and '+'
      // are MQTT's wildcards, which a topic published to must not contain.
      std::string prefix = *v;
      while (!prefix.empty() && prefix.back() == '/') prefix.pop_back();
      if (prefix.empty() || prefix.find_first_of("#+") != std::string::npos)
        refuse("mqtt/topic", "needs a topic without '#' or '+'");
      else
        mqtt.topicPrefix = prefix;
    }
    if (const auto* v = value("mqtt/clientId")) mqtt.clientId = *v;
    if (const auto* v = value("mqtt/user")) mqtt.user = *v;
    if (const auto* v = value("mqtt/passwordFile")) mqtt.passwordFile = *v;
    // These rules concern two settings together, so they are checked on the struct after both were
    // read.
    if (!mqtt.passwordFile.empty() && mqtt.user.empty()) errors.push_back("mqtt/passwordFile: needs mqtt/user as well");
    if (const auto* v = value("mqtt/tlsCa")) mqtt.tlsCa = *v;
    if (const auto* v = value("mqtt/cert")) mqtt.cert = *v;
    if (const auto* v = value("mqtt/key")) mqtt.key = *v;
    if (mqtt.cert.empty() != mqtt.key.empty()) errors.push_back("mqtt/cert and mqtt/key: give both or neither");
    if (const auto* v = value("mqtt/commands"); v && !ParseSwitch(*v, mqtt.commands))
      refuse("mqtt/commands", "needs true or false");
    if (const auto* v = value("mqtt/rate"); v && !ParseNumber<double>(*v, mqtt.rateHz, 0.1, 1000))
      refuse("mqtt/rate", "needs a number of heights per second from 0.1 to 1000");
    // Set even if errors were added above: the caller has to look at `errors`, not at whether this
    // is set.
    config.mqtt = mqtt;
  }

  if (const auto* port = value("modbus/port")) {
    TModbusConfig modbus;
    // Unlike an empty mqtt/host, an empty modbus/port is an error. Without a port the section is
    // given up: its other keys go unchecked, and the MQTT part read so far is still returned.
    if (!ParseNumber<std::uint16_t>(*port, modbus.port, 0, 65535)) {
      refuse("modbus/port", "needs a number from 0 to 65535");
      return config;
    }
    if (const auto* v = value("modbus/listen")) {
      // `address` only serves the check; the text itself is kept. Host names do not pass.
      in_addr address{};
      if (inet_pton(AF_INET, v->c_str(), &address) != 1)
        refuse("modbus/listen", "needs an IPv4 address such as 127.0.0.1");
      else
        modbus.listenAddr = *v;
    }
    if (const auto* v = value("modbus/allow")) {
      const auto list = ParseAddressFilter(*v);
      if (!list)
        refuse("modbus/allow", "needs addresses or ranges such as 192.168.1.0/24, separated by commas");
      else
        modbus.allow = *list;
    }
    if (const auto* v = value("modbus/writes"); v && !ParseSwitch(*v, modbus.writes))
      refuse("modbus/writes", "needs true or false");
    if (const auto* v = value("modbus/maxClients"); v && !ParseNumber<std::size_t>(*v, modbus.maxClients, 1, 4096))
      refuse("modbus/maxClients", "needs a number from 1 to 4096");
    config.modbus = modbus;
  }
  return config;
}

}  // namespace halden::plant
