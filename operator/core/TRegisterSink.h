// What the register-polling channel fills and reports to: the register cache
// and its update count, the refresh rate, and whether the controller answers.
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
  // The controller stopped answering register queries (why: the status
  // text), and answers again.
  virtual void ControllerSilent(const std::string& why) = 0;
  virtual void ControllerAnswers() = 0;

 protected:
  ~TRegisterSink() = default;
};

}  // namespace halden
