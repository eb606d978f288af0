// POSIX shared memory: the block "Name" is the object "/Name" (on Linux the
// file /dev/shm/Name).
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <signal.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <optional>
#include <set>
#include <vector>

#include "native_handle_posix.h"
#include "shm.h"

namespace halden {
namespace {

constexpr mode_t kBlockMode = 0644;        // others read, only the owner writes
constexpr mode_t kSharedBlockMode = 0664;  // the sharing group writes too

std::string SystemError(const std::string& what) { return what + ": " + std::strerror(errno); }

bool ValidBlockName(const std::string& name) {
  return !name.empty() && name.size() < 250 && name.find('/') == std::string::npos;
}

std::string UserName(uid_t uid) {
  if (const passwd* pw = ::getpwuid(uid)) return pw->pw_name;
  return "uid " + std::to_string(uid);
}

std::string GroupName(gid_t gid) {
  if (const group* gr = ::getgrgid(gid)) return gr->gr_name;
  return "gid " + std::to_string(gid);
}

std::optional<gid_t> GroupId(const std::string& name) {
  if (name.empty()) return std::nullopt;
  if (const group* gr = ::getgrnam(name.c_str())) return gr->gr_gid;
  return std::nullopt;
}

bool InGroup(gid_t gid) {
  if (::getegid() == gid) return true;
  const int count = ::getgroups(0, nullptr);
  std::vector<gid_t> groups(static_cast<std::size_t>(count > 0 ? count : 0));
  if (count > 0 && ::getgroups(count, groups.data()) < 0) return false;
  for (gid_t g : groups)
    if (g == gid) return true;
  return false;
}

std::string ModeText(mode_t mode) {
  char text[8];
  std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
  return text;
}

// Gives a block this program owns to the sharing group, which may then
// write it; left as it is when the program is not in that group.
void ShareWithGroup(int fd, const std::string& shareGroup) {
  const auto gid = GroupId(shareGroup);
  struct stat st {};
  if (!gid || !InGroup(*gid) || ::fstat(fd, &st) != 0 || st.st_uid != ::geteuid()) return;
  if (st.st_gid != *gid && ::fchown(fd, static_cast<uid_t>(-1), *gid) != 0) return;
  if ((st.st_mode & 07777) != kSharedBlockMode) ::fchmod(fd, kSharedBlockMode);
}

// Why the existing block at path may not be written by this program, and
// what lets it: the block's owner, group and mode against this program's user.
std::string NoWriteAccessReason(const std::string& path, const std::string& shareGroup) {
  const std::string file = "/dev/shm" + path;
  TUniqueFd fd(::shm_open(path.c_str(), O_RDONLY | O_CLOEXEC, 0));
  struct stat st {};
  if (!fd.Valid() || ::fstat(fd.Get(), &st) != 0)
    return "shm_open " + path + ": " + std::strerror(EACCES) + "; " + file +
           " cannot be read either: its owner must remove it (rm " + file + ")";
  const std::string me = UserName(::geteuid());
  std::string text = "shm_open " + path + ": " + std::strerror(EACCES) + ": " + file + " belongs to user " +
                     UserName(st.st_uid) + " and group " + GroupName(st.st_gid) + " with mode " +
                     ModeText(st.st_mode) + ", and this program runs as user " + me;
  const auto shared = GroupId(shareGroup);
  if (st.st_uid == ::geteuid()) {
    return text + "; its mode does not let even its owner write it: chmod u+w " + file +
           ", or remove it (rm " + file + ") when no program publishes into it";
  }
  if ((st.st_mode & S_IWGRP) != 0 && !InGroup(st.st_gid)) {
    return text + ", who is not in group " + GroupName(st.st_gid) + ": add " + me + " to it (adduser " + me +
           " " + GroupName(st.st_gid) + ") and log in again";
  }
  text += "; only its owner may write it: when no program publishes into it, remove it (rm " + file +
          (st.st_uid == 0 ? std::string(", as root") : ", as " + UserName(st.st_uid) + " or root") +
          ") and start again";
  if (shared) {
    text += "; the block is then made anew for group " + shareGroup +
            (InGroup(*shared) ? std::string()
                              : ", which " + me + " must join (adduser " + me + " " + shareGroup + ")");
  }
  return text;
}


// ---- stores into a block that was cut short ----------------------------
// A store into a page past the end of a shared file raises SIGBUS. The
// handler below turns such a fault inside a registered block into a private
// page (the store lands there, lost) and marks the block, so that the
// program goes on and notices; a SIGBUS anywhere else takes its usual course.

struct TGuardedRange {
  std::atomic<std::uintptr_t> begin{0};
  std::atomic<std::uintptr_t> end{0};
  std::atomic<std::atomic<bool>*> faulted{nullptr};
};
constexpr std::size_t kGuardedRanges = 64;
std::array<TGuardedRange, kGuardedRanges> gGuarded;
std::uintptr_t gPageSize = 4096;
struct sigaction gPreviousSigbus {};

void OnSigbus(int sig, siginfo_t* info, void* context) {
  const auto address = reinterpret_cast<std::uintptr_t>(info->si_addr);
  for (TGuardedRange& range : gGuarded) {
    if (address < range.begin.load() || address >= range.end.load()) continue;
    std::atomic<bool>* faulted = range.faulted.load();
    void* page = reinterpret_cast<void*>(address & ~(gPageSize - 1));
    // mmap is a plain system call: safe here in practice, and the only way
    // to give the store somewhere to go.
    if (::mmap(page, gPageSize, PROT_READ | PROT_WRITE, MAP_FIXED | MAP_PRIVATE | MAP_ANONYMOUS, -1, 0) ==
        MAP_FAILED)
      break;
    if (faulted) faulted->store(true);
    return;
  }
  if (gPreviousSigbus.sa_flags & SA_SIGINFO) {
    gPreviousSigbus.sa_sigaction(sig, info, context);
  } else if (gPreviousSigbus.sa_handler != SIG_DFL && gPreviousSigbus.sa_handler != SIG_IGN) {
    gPreviousSigbus.sa_handler(sig);
  } else {
    // The fault repeats on return and ends the program as it would have.
    ::signal(SIGBUS, SIG_DFL);
  }
}

void InstallSigbusGuard() {
  static std::once_flag once;
  std::call_once(once, [] {
    gPageSize = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
    struct sigaction action {};
    action.sa_sigaction = OnSigbus;
    action.sa_flags = SA_SIGINFO | SA_NODEFER;
    sigemptyset(&action.sa_mask);
    ::sigaction(SIGBUS, &action, &gPreviousSigbus);
  });
}

bool GuardRange(void* data, std::size_t size, std::atomic<bool>* faulted) {
  InstallSigbusGuard();
  for (TGuardedRange& range : gGuarded) {
    std::uintptr_t free = 0;
    if (!range.begin.compare_exchange_strong(free, 1)) continue;  // taken
    range.faulted = faulted;
    range.end = reinterpret_cast<std::uintptr_t>(data) + size;
    range.begin = reinterpret_cast<std::uintptr_t>(data);
    return true;
  }
  return false;
}

void UnguardRange(void* data) {
  for (TGuardedRange& range : gGuarded) {
    if (range.begin.load() != reinterpret_cast<std::uintptr_t>(data)) continue;
    range.end = 0;
    range.faulted = nullptr;
    range.begin = 0;
  }
}

// The block names this process holds, so that a second writer in it can be
// told apart from another program's.
std::mutex gHeldMutex;
std::set<std::string> gHeldHere;

// Reserves the block's pages: a block only promised by ftruncate faults at
// its first store when the system's shared memory is full.
int Reserve(int fd, std::size_t size) { return ::posix_fallocate(fd, 0, static_cast<off_t>(size)); }

// Who holds the writer's lock: the process whose record lock marks it.
std::string Holder(int fd, const std::string& name) {
  {
    std::lock_guard lock(gHeldMutex);
    if (gHeldHere.contains(name)) return "this process (" + std::to_string(::getpid()) + ")";
  }
  struct flock probe {};
  probe.l_type = F_WRLCK;
  probe.l_whence = SEEK_SET;
  probe.l_start = 1;
  probe.l_len = 1;
  if (::fcntl(fd, F_GETLK, &probe) == 0 && probe.l_type != F_UNLCK && probe.l_pid > 0)
    return "process " + std::to_string(probe.l_pid);
  return "another process";
}

}  // namespace

std::unique_ptr<TSharedBlock> TSharedBlock::OpenOrCreate(const std::string& name, std::size_t size,
                                                         std::string& error, bool removeAtEnd,
                                                         const std::string& shareGroup) {
  if (!ValidBlockName(name)) {
    error = "block name '" + name + "' is empty, too long or contains '/'";
    return nullptr;
  }
  const std::string path = "/" + name;
  bool created = true;
  TUniqueFd fd(::shm_open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, kBlockMode));
  if (!fd.Valid() && errno == EEXIST) {
    created = false;  // another program made it first: write into theirs
    fd.Reset(::shm_open(path.c_str(), O_RDWR | O_CLOEXEC, 0));
  }
  if (!fd.Valid()) {
    error =
        errno == EACCES && !created ? NoWriteAccessReason(path, shareGroup) : SystemError("shm_open " + path);
    return nullptr;
  }
  auto fail = [&](const std::string& what) -> std::unique_ptr<TSharedBlock> {
    error = SystemError(what);
    if (created) ::shm_unlink(path.c_str());
    return nullptr;
  };
  // The process umask must not narrow the mode that readers rely on.
  if (created && ::fchmod(fd.Get(), kBlockMode) != 0) return fail("fchmod " + path);
  ShareWithGroup(fd.Get(), shareGroup);
  // A new block, or one found shorter than the record (its creator may not
  // have sized it yet), gets its pages now, so that no store can fault for
  // want of space.
  if (const int err = Reserve(fd.Get(), size); err != 0) {
    errno = err;
    return fail("cannot reserve " + std::to_string(size) + " bytes for " + path);
  }
  void* data = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd.Get(), 0);
  if (data == MAP_FAILED) return fail("mmap " + path);
  auto block = std::unique_ptr<TSharedBlock>(new TSharedBlock(name, data, size, created, removeAtEnd));
  if (!GuardRange(data, size, &block->faulted_)) {
    error = "too many shared blocks in this program";
    ::munmap(data, size);
    if (created) ::shm_unlink(path.c_str());
    block->data_ = nullptr;
    return nullptr;
  }
  block->fd_ = fd.Release();
  return block;
}

bool TSharedBlock::Intact(std::string& why) const {
  struct stat st {};
  if (::fstat(fd_, &st) != 0) {
    why = SystemError("fstat /" + name_);
    return false;
  }
  if (static_cast<std::size_t>(st.st_size) < size_) {
    why = "another program cut /dev/shm/" + name_ + " to " + std::to_string(st.st_size) + " bytes";
    return false;
  }
  if (faulted_.load()) {
    why = "another program cut /dev/shm/" + name_ + " short while it was being written";
    return false;
  }
  return true;
}

bool TSharedBlock::StillNamed(std::string& why) const {
  struct stat mine {};
  struct stat named {};
  const std::string file = "/dev/shm/" + name_;
  if (::fstat(fd_, &mine) != 0) {
    why = SystemError("fstat /" + name_);
    return false;
  }
  const int found = ::stat(file.c_str(), &named);
  if (found == 0 && named.st_ino == mine.st_ino && named.st_dev == mine.st_dev) return true;
  if (found != 0 && errno != ENOENT) return true;  // cannot tell: keep it
  why = file + " was removed";
  return false;
}

bool TSharedBlock::Restore(std::string& error) {
  if (const int err = Reserve(fd_, size_); err != 0) {
    errno = err;
    error = SystemError("cannot reserve " + std::to_string(size_) + " bytes for /" + name_);
    return false;
  }
  if (faulted_.load()) {
    // The private page a lost store left goes; the block's own comes back.
    if (::mmap(data_, size_, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_FIXED, fd_, 0) == MAP_FAILED) {
      error = SystemError("mmap /" + name_);
      return false;
    }
    faulted_ = false;
  }
  return true;
}

bool TSharedBlock::TryHold(std::string& holder) {
  if (held_) return true;
  // An open-file-description lock is this object's alone (not the whole
  // process's, and not dropped when some other descriptor of the block
  // closes); a plain record lock beside it names the holding process.
  struct flock lock {};
  lock.l_type = F_WRLCK;
  lock.l_whence = SEEK_SET;
  lock.l_start = 0;
  lock.l_len = 1;
  if (::fcntl(fd_, F_OFD_SETLK, &lock) != 0) {
    holder = Holder(fd_, name_);
    return false;
  }
  struct flock tag = lock;
  tag.l_start = 1;
  ::fcntl(fd_, F_SETLK, &tag);
  {
    std::lock_guard guard(gHeldMutex);
    gHeldHere.insert(name_);
  }
  held_ = true;
  return true;
}

TSharedBlock::~TSharedBlock() {
  if (data_ == nullptr) return;
  UnguardRange(data_);
  ::munmap(data_, size_);
  if (held_) {
    std::lock_guard guard(gHeldMutex);
    gHeldHere.erase(name_);
  }
  if (fd_ >= 0) ::close(fd_);  // releases both locks
  if (created_ && removeAtEnd_) ::shm_unlink(("/" + name_).c_str());
}

}  // namespace halden
