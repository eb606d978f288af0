// Why laserctl could not open a port on Windows, in words for the person at
// the console. The library's own messages say that opening failed; this says
// what to do about it.
#include <windows.h>

#include <algorithm>

#include "laserctl.h"

namespace laserctl {

std::string WhyPortCannotOpen(const std::string& path, const std::vector<std::string>& listedPorts) {
  if (std::find(listedPorts.begin(), listedPorts.end(), path) == listedPorts.end())
    return path + " is not among the serial ports the system lists (laserctl ports); names compare exactly";
  const std::string device = "\\\\.\\" + path;
  HANDLE handle = CreateFileA(device.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
  if (handle != INVALID_HANDLE_VALUE) {
    CloseHandle(handle);
    return {};
  }
  switch (GetLastError()) {
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
      return path + " is in use by another program";
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
      return path + " is listed but its device is gone (unplugged?)";
    default:
      return path + ": Windows error " + std::to_string(GetLastError());
  }
}

}  // namespace laserctl
