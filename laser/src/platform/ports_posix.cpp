// Which terminals are serial ports, and which names mean the same port.
#include "ports_posix.h"

#include <algorithm>
#include <fstream>
#include <system_error>

#include "serial_port.h"

namespace vexo_detail {
namespace {

namespace fs = std::filesystem;

bool HasDriver(const fs::path& ttyClassEntry) {
  std::error_code ec;
  return fs::exists(ttyClassEntry / "device" / "driver", ec);
}

// The serial core reports the UART behind a port as a number; 0 means none
// was found (a ttyS that the kernel reserves but that has no chip behind it).
bool HasNoUart(const fs::path& ttyClassEntry) {
  std::ifstream typeFile(ttyClassEntry / "type");
  int type = -1;
  return typeFile >> type && type == 0;
}

bool IsAllDigits(const std::string& s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](unsigned char c) { return c >= '0' && c <= '9'; });
}

// Natural order, so that ttyS2 comes before ttyS10.
bool NaturalLess(const std::string& a, const std::string& b) {
  const auto split = [](const std::string& s) {
    const auto digits = s.find_last_not_of("0123456789") + 1;
    const std::string tail = s.substr(digits);
    return std::pair{s.substr(0, digits), tail.empty() ? -1L : std::stol(tail.substr(0, 9))};
  };
  return split(a) < split(b);
}

template <typename Keep>
std::vector<std::string> Names(const fs::path& directory, Keep keep) {
  std::vector<std::string> names;
  std::error_code ec;
  for (fs::directory_iterator it(directory, ec), end; !ec && it != end; it.increment(ec)) {
    if (keep(*it)) names.push_back(it->path().filename().string());
  }
  std::sort(names.begin(), names.end(), NaturalLess);
  return names;
}

}  // namespace

std::vector<std::string> ListTtyPorts(const TtyDirectories& directories) {
  const auto hardware = Names(directories.sysClassTty, [](const fs::directory_entry& e) {
    return HasDriver(e.path()) && !HasNoUart(e.path());
  });
  const auto pseudo = Names(directories.pts, [](const fs::directory_entry& e) {
    return IsAllDigits(e.path().filename().string());
  });
  const auto byId = Names(directories.byId, [](const fs::directory_entry&) { return true; });
  std::vector<std::string> ports;
  for (const auto& name : hardware) ports.push_back((directories.dev / name).string());
  for (const auto& name : pseudo) ports.push_back((directories.pts / name).string());
  for (const auto& name : byId) ports.push_back((directories.byId / name).string());
  return ports;
}

std::vector<std::string> ListSerialPorts() { return ListTtyPorts({}); }

std::string DevicePath(const std::string& name) { return name; }

std::string ConventionalPortName(int n) { return "/dev/ttyS" + std::to_string(n - 1); }

bool PortNamesEqual(const std::string& a, const std::string& b) { return a == b; }

std::string PortIdentity(const std::string& name) {
  std::error_code ec;
  const auto resolved = fs::canonical(name, ec);
  return ec ? std::string() : resolved.string();
}

}  // namespace vexo_detail
