// Why laserctl could not open a port, in words for the person at the
// terminal. The library's own messages say that opening failed; this says
// what to do about it.
#include <fcntl.h>
#include <grp.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>

#include "laserctl.h"

namespace laserctl {
namespace {

// A group id with no entry in the group database gives a null result, and the number itself is
// used, so the message still names a group.
std::string GroupName(gid_t gid) {
  const group* g = ::getgrgid(gid);
  return g ? g->gr_name : std::to_string(gid);
}

// Both sides are resolved to their canonical paths before they are compared, so a symbolic link to
// a listed device counts as listed. A port that cannot be resolved is passed over without ending
// the search.
bool Listed(const std::string& path, const std::vector<std::string>& ports) {
  std::error_code ec;
  const auto wanted = std::filesystem::canonical(path, ec);
  if (ec) return false;
  return std::any_of(ports.begin(), ports.end(), [&](const std::string& port) {
    std::error_code portError;
    return std::filesystem::canonical(port, portError) == wanted && !portError;
  });
}

}  // namespace

// The checks run from the most basic to the most specific, and the first that fails gives the
// reason. An empty string means that none of them found one.
std::string WhyPortCannotOpen(const std::string& path, const std::vector<std::string>& listedPorts) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return path + ": " + std::strerror(errno);
  // O_NONBLOCK keeps the open from waiting for a carrier signal, and O_NOCTTY keeps the port from
  // becoming the controlling terminal.
  const int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    // Kept at once, because the group lookup below may change errno.
    const int error = errno;
    if (error == EACCES || error == EPERM) {
      const std::string group = GroupName(info.st_gid);
      if (group == "dialout")
        return "permission denied for " + path +
               ": the user is not in the group 'dialout' that serial ports "
               "belong to (sudo usermod -aG dialout $USER, then log in again)";
      return "permission denied for " + path + ": it belongs to the group '" + group +
             "', and the user may not use it";
    }
    if (error == EBUSY) return path + " is in use by another program";
    return path + ": " + std::strerror(error);
  }
  std::string why;
  if (!::isatty(fd)) {
    why = path + " is not a serial port";
  } else if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    // LOCK_NB makes flock answer at once instead of waiting for the holder.
    why = path + " is in use by another program";
  } else if (!Listed(path, listedPorts)) {
    why = path + " is not among the serial ports the system lists (laserctl ports)";
  }
  ::close(fd);
  return why;
}

}  // namespace laserctl
