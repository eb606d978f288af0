// Test helpers for the shared height block: unique block names, and a
// read-only mapping as a separate reader program would make it.
#pragma once

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <atomic>
#include <bit>
#include <cstdint>
#include <cstring>
#include <string>

namespace halden::test {

inline std::string UniqueBlockName(const std::string& prefix = "HaldParamsTest") {
  static std::atomic<int> counter{0};
#ifdef _WIN32
  const unsigned long pid = ::GetCurrentProcessId();
#else
  const long pid = ::getpid();
#endif
  return prefix + std::to_string(pid) + "_" + std::to_string(counter++);
}

#ifdef _WIN32
// Windows: the block is a named file mapping, which lives while any program
// holds a handle to it; nothing to remove by name.
inline std::wstring WideBlockName(const std::string& name) { return std::wstring(name.begin(), name.end()); }

inline bool BlockExists(const std::string& name) {
  const HANDLE h = ::OpenFileMappingW(FILE_MAP_READ, FALSE, WideBlockName(name).c_str());
  if (h == nullptr) return false;
  ::CloseHandle(h);
  return true;
}

inline void RemoveBlock(const std::string&) {}

class BlockReader {
 public:
  explicit BlockReader(const std::string& name) {
    mapping_ = ::OpenFileMappingW(FILE_MAP_READ, FALSE, WideBlockName(name).c_str());
    if (mapping_ == nullptr) return;
    data_ = static_cast<const std::uint32_t*>(::MapViewOfFile(mapping_, FILE_MAP_READ, 0, 0, 4));
  }
  ~BlockReader() {
    if (data_) ::UnmapViewOfFile(data_);
    if (mapping_) ::CloseHandle(mapping_);
  }
  BlockReader(const BlockReader&) = delete;
  BlockReader& operator=(const BlockReader&) = delete;

  bool Open() const { return data_ != nullptr; }
  float Height() const { return std::bit_cast<float>(std::atomic_ref<const std::uint32_t>(*data_).load()); }

 private:
  HANDLE mapping_ = nullptr;
  const std::uint32_t* data_ = nullptr;
};

// A block another program made first, 4 bytes, that it reads and writes
// through a mapping of its own.
class TForeignBlock {
 public:
  explicit TForeignBlock(const std::string& name) {
    mapping_ = ::CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 4,
                                    WideBlockName(name).c_str());
    if (mapping_ != nullptr && ::GetLastError() != ERROR_ALREADY_EXISTS)
      data_ = static_cast<unsigned char*>(::MapViewOfFile(mapping_, FILE_MAP_WRITE, 0, 0, 4));
  }
  ~TForeignBlock() {
    if (data_) ::UnmapViewOfFile(data_);
    if (mapping_) ::CloseHandle(mapping_);
  }
  TForeignBlock(const TForeignBlock&) = delete;
  TForeignBlock& operator=(const TForeignBlock&) = delete;

  bool Made() const { return data_ != nullptr; }
  bool Write(float value) {
    std::memcpy(data_, &value, 4);
    return true;
  }
  bool Read(float& value) const {
    std::memcpy(&value, data_, 4);
    return true;
  }

 private:
  HANDLE mapping_ = nullptr;
  unsigned char* data_ = nullptr;
};
#else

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

inline void RemoveBlock(const std::string& name) { ::shm_unlink(("/" + name).c_str()); }

// A block another program made first, only its owner may use it (0600), 4
// bytes, that it reads and writes through its own descriptor.
class TForeignBlock {
 public:
  explicit TForeignBlock(const std::string& name) {
    fd_ = ::shm_open(("/" + name).c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
    if (fd_ >= 0 && ::ftruncate(fd_, 4) != 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  ~TForeignBlock() {
    if (fd_ >= 0) ::close(fd_);
  }
  TForeignBlock(const TForeignBlock&) = delete;
  TForeignBlock& operator=(const TForeignBlock&) = delete;

  bool Made() const { return fd_ >= 0; }
  bool Write(float value) { return ::pwrite(fd_, &value, 4, 0) == 4; }
  bool Read(float& value) const { return ::pread(fd_, &value, 4, 0) == 4; }

 private:
  int fd_ = -1;
};
#endif

}  // namespace halden::test
