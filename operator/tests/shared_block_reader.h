// Test helpers for the shared height block: unique block names, and a
// read-only mapping as a separate reader program would make it.
#pragma once

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <bit>
#include <cstdint>
#include <string>

namespace halden::test {

inline std::string UniqueBlockName(const std::string& prefix = "HaldParamsTest") {
  static std::atomic<int> counter{0};
  return prefix + std::to_string(::getpid()) + "_" + std::to_string(counter++);
}

inline bool BlockExists(const std::string& name) {
  const int fd = ::shm_open(("/" + name).c_str(), O_RDONLY, 0);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

class BlockReader {
 public:
  explicit BlockReader(const std::string& name) {
    fd_ = ::shm_open(("/" + name).c_str(), O_RDONLY, 0);
    if (fd_ < 0) return;
    void* p = ::mmap(nullptr, 4, PROT_READ, MAP_SHARED, fd_, 0);
    if (p != MAP_FAILED) data_ = static_cast<const std::uint32_t*>(p);
  }
  ~BlockReader() {
    if (data_) ::munmap(const_cast<std::uint32_t*>(data_), 4);
    if (fd_ >= 0) ::close(fd_);
  }
  BlockReader(const BlockReader&) = delete;
  BlockReader& operator=(const BlockReader&) = delete;

  bool Open() const { return data_ != nullptr; }
  float Height() const { return std::bit_cast<float>(std::atomic_ref<const std::uint32_t>(*data_).load()); }
  mode_t Mode() const {
    struct stat st {};
    ::fstat(fd_, &st);
    return st.st_mode & 0777;
  }

 private:
  int fd_ = -1;
  const std::uint32_t* data_ = nullptr;
};

}  // namespace halden::test
