// POSIX shared memory: the block "Name" is the object "/Name" (on Linux the
// file /dev/shm/Name).
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "posix_fd.h"
#include "shm_platform.h"

namespace halden {
namespace {

constexpr mode_t BlockMode = 0644;  // others read, only the owner writes

std::string SystemError(const std::string& what) { return what + ": " + std::strerror(errno); }

bool ValidBlockName(const std::string& name) {
  return !name.empty() && name.size() < 250 && name.find('/') == std::string::npos;
}

}  // namespace

std::unique_ptr<TSharedBlock> TSharedBlock::OpenOrCreate(const std::string& name, std::size_t size,
                                                         std::string& error, bool removeAtEnd) {
  if (!ValidBlockName(name)) {
    error = "block name '" + name + "' is empty, too long or contains '/'";
    return nullptr;
  }
  const std::string path = "/" + name;
  bool created = true;
  TUniqueFd fd(::shm_open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, BlockMode));
  if (!fd.Valid() && errno == EEXIST) {
    created = false;  // another program made it first: write into theirs
    fd.Reset(::shm_open(path.c_str(), O_RDWR | O_CLOEXEC, 0));
  }
  if (!fd.Valid()) {
    error = SystemError("shm_open " + path);
    return nullptr;
  }
  auto fail = [&](const std::string& what) -> std::unique_ptr<TSharedBlock> {
    error = SystemError(what);
    if (created) ::shm_unlink(path.c_str());
    return nullptr;
  };
  // The process umask must not narrow the mode that readers rely on.
  if (created && ::fchmod(fd.Get(), BlockMode) != 0) return fail("fchmod " + path);
  struct stat st {};
  if (::fstat(fd.Get(), &st) != 0) return fail("fstat " + path);
  // A block found shorter than the record (its creator may not have sized it
  // yet) is grown, so the store below can never fault.
  if (static_cast<std::size_t>(st.st_size) < size &&
      ::ftruncate(fd.Get(), static_cast<off_t>(size)) != 0) {
    return fail("ftruncate " + path);
  }
  void* data = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd.Get(), 0);
  if (data == MAP_FAILED) return fail("mmap " + path);
  return std::unique_ptr<TSharedBlock>(new TSharedBlock(name, data, size, created, removeAtEnd));
}

TSharedBlock::~TSharedBlock() {
  ::munmap(data_, size_);
  if (created_ && removeAtEnd_) ::shm_unlink(("/" + name_).c_str());
}

}  // namespace halden
