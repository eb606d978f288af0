// What both systems' THaldenSimProcess share: the child's first line, read
// on the reader thread, and the port taken from it.
#include <cstdlib>

#include "THaldenSimProcess.h"

namespace halden::sim {

void THaldenSimProcess::FileFirstLine(std::string line) {
  std::lock_guard lock(lineMutex_);
  firstLine_ = std::move(line);
  lineRead_ = true;
  lineDone_.notify_all();
}

void THaldenSimProcess::TakePortFromFirstLine(std::chrono::milliseconds limit) {
  reader_ = std::thread([this] { ReadFirstLine(); });
  std::unique_lock lock(lineMutex_);
  if (!lineDone_.wait_for(lock, limit, [this] { return lineRead_; })) return;
  const long port = std::strtol(firstLine_.c_str(), nullptr, 10);
  if (firstLine_.find('\n') != std::string::npos && port > 0 && port < 65536)
    port_ = static_cast<std::uint16_t>(port);
}

}  // namespace halden::sim
