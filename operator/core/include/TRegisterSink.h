// What the register-polling channel fills and reports to: the register cache
// and its update count and the refresh rate. Whether the controller answers
// the channel reports to the liveness unit.
// The driver implements it; the channel sees nothing else of the driver.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace halden {

class TRegisterSink {
 public:
  virtual void SetRegister(std::size_t index, std::int64_t value) = 0;  // ignored for index >= 64
  // After the values of one reply were stored.
  virtual void NotifyRegistersUpdated() = 0;
  // How many register replies have been filed so far.
  virtual std::uint64_t RegistersUpdateCount() const = 0;
  virtual void SetRegisterRefreshRate(double perSecond) = 0;

 protected:
  ~TRegisterSink() = default;
};

}  // namespace halden
