// laserctl's command table: the pieces shared by the command sources.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "vexoLaserControl.h"

namespace laserctl {

inline constexpr int kOk = 0;
inline constexpr int kFailed = 1;
inline constexpr int kUsage = 2;

struct Invocation {
  std::string port;
  std::vector<std::string> options;  // what follows the command words
};

enum class PortUse {
  kNone,          // works without a port
  kOpenFirst,     // laserctl opens the port before running the command
  kOpensItself,   // the operation opens the port on its own
};

struct Command {
  std::vector<std::string_view> words;
  std::string_view usage;
  PortUse port;
  // Returns the exit status; sets keepLaser when the laser must stay on
  // after laserctl has finished.
  std::function<int(TSerialComClass&, const Invocation&, bool& keepLaser)> run;
  // The command prints what it read; the others say "<words>: done".
  bool reports = false;
  // Checks the command's input before the port is opened (empty: none);
  // returns the exit status, kOk to go on.
  std::function<int(const Invocation&)> before = {};
};

inline int Result(bool ok) { return ok ? kOk : kFailed; }

// Device information, program information, calibration matrix and firmware
// update (laserctl_files.cpp).
const std::vector<Command>& FileCommands();

// Why `path` cannot be opened as a sensor port (missing, permission, busy,
// not a serial port, not listed); empty when no reason shows
// (laserctl_port.cpp).
std::string WhyPortCannotOpen(const std::string& path, const std::vector<std::string>& listedPorts);

}  // namespace laserctl
