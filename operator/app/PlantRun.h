// The plant services (MQTT, Modbus TCP) beside a running driver, as the
// settings file and the command line configure them; nothing where they
// are not built or not configured.
#pragma once

#include <map>
#include <memory>
#include <string>

#include "THaldLog.h"
#include "uHaldenDrv.h"
#if HALDEN_PLANT
#include "TDriverPlantSource.h"
#include "TPlantSettings.h"
#endif

namespace halden {

class TPlantRun {
 public:
  // `stored` from the settings file, `given` from the command line (which wins).
  TPlantRun(THaldenDrv& driver, std::map<std::string, std::string> stored,
            const std::map<std::string, std::string>& given, const std::string& settingsFile) {
#if HALDEN_PLANT
    for (const auto& [key, value] : given) stored[key] = value;
    std::vector<std::string> errors;
    const plant::TPlantConfig config = plant::ParsePlantConfig(stored, errors);
    for (const std::string& error : errors)
      Log(TLogLevel::Warning, "HaldenApp: " + settingsFile + ": " + error + "; using the default");
    if (!config.mqtt && !config.modbus) return;
    source_ = std::make_unique<plant::TDriverPlantSource>(driver, driver.Config().moveLimits);
    services_ = std::make_unique<plant::TPlantServices>(*source_, config);
#else
    (void)driver;
    if (!stored.empty() || !given.empty())
      Log(TLogLevel::Warning, "HaldenApp: " + settingsFile +
                                  ": [mqtt] and [modbus] are not supported by this build (no libmosquitto/libmodbus)");
#endif
  }

 private:
#if HALDEN_PLANT
  // The services go first: they read the source.
  std::unique_ptr<plant::TDriverPlantSource> source_;
  std::unique_ptr<plant::TPlantServices> services_;
#endif
};

}  // namespace halden
