// The plant services the configuration turns on, each on its own thread.
#pragma once

#include <memory>
#include <optional>

#include "TModbusServer.h"
#include "TMqttPublisher.h"
#include "TPlantSource.h"

namespace halden::plant {

struct TPlantConfig {
  std::optional<TMqttConfig> mqtt;      // set: publish to this broker
  std::optional<TModbusConfig> modbus;  // set: serve Modbus TCP
};

class TPlantServices {
 public:
  TPlantServices(TPlantSource& source, const TPlantConfig& config) {
    if (config.mqtt) mqtt_ = std::make_unique<TMqttPublisher>(source, *config.mqtt);
    if (config.modbus) modbus_ = std::make_unique<TModbusServer>(source, *config.modbus);
  }

  TMqttPublisher* Mqtt() const { return mqtt_.get(); }
  TModbusServer* Modbus() const { return modbus_.get(); }

 private:
  std::unique_ptr<TMqttPublisher> mqtt_;
  std::unique_ptr<TModbusServer> modbus_;
};

}  // namespace halden::plant
