// POSIX shared memory: the block "Name" is the object "/Name" (on Linux the
// file /dev/shm/Name).
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>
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
  struct stat st {};
  if (::fstat(fd.Get(), &st) != 0) return fail("fstat " + path);
  // A block found shorter than the record (its creator may not have sized it
  // yet) is grown, so the store below can never fault.
  if (static_cast<std::size_t>(st.st_size) < size && ::ftruncate(fd.Get(), static_cast<off_t>(size)) != 0) {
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
