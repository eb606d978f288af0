// The port list on a POSIX system, from directories that tests can replace.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace vexo_detail {

struct TtyDirectories {
  std::filesystem::path sysClassTty = "/sys/class/tty";  // one entry per terminal the kernel knows
  std::filesystem::path dev = "/dev";                    // where those terminals' device files are
  std::filesystem::path pts = "/dev/pts";                // pseudo-terminals
  std::filesystem::path byId = "/dev/serial/by-id";      // stable names of plugged-in adapters
};

// Terminals with a driver (a UART of unknown type left out), then
// pseudo-terminals, each group in natural order, as device paths; then the
// stable by-id names, which are links to ports already listed.
std::vector<std::string> ListTtyPorts(const TtyDirectories& directories);

}  // namespace vexo_detail
