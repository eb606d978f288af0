// The plant services' settings as text, from the settings file's [mqtt] and
// [modbus] sections or the command line's --mqtt-* and --modbus-* options,
// read into a TPlantConfig. MQTT is on when mqtt/host is given, Modbus TCP
// when modbus/port is.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "TPlantServices.h"

namespace halden::plant {

// One setting: its key in the settings file and its command-line option.
struct TPlantSetting {
  const char* key;         // "mqtt/host"
  const char* option;      // "mqtt-host"
  const char* valueName;   // "HOST"; null for a switch
  const char* help;
};
const std::vector<TPlantSetting>& PlantSettings();

using TPlantValues = std::map<std::string, std::string>;  // key -> text

// Reads the values; each one that does not parse adds a line to `errors`
// and leaves its default.
TPlantConfig ParsePlantConfig(const TPlantValues& values, std::vector<std::string>& errors);

}  // namespace halden::plant
