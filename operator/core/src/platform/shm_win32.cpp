// A named file mapping backed by the paging file: the block "Name" is the
// mapping "Name" in the session's namespace, as the program always called
// it ("HaldParams"). Windows removes a mapping with its last handle, so the
// object keeps its handle for its whole life and removeAtEnd needs no call.
// The mapping gets the default security of the creating process (full access
// for its user, the system and administrators; other users' programs cannot
// open it): the "readable by everyone" of the POSIX mode has no simple
// equivalent short of a hand-written security descriptor, and readers run as
// the same user. The sharing group is a POSIX notion and is ignored.
#include <string>

#include "native_handle_win32.h"
#include "shm.h"

namespace halden {
namespace {

std::string SystemError(const std::string& what, DWORD err) {
  return what + ": " + SystemMessage(err).value_or("error " + std::to_string(err));
}

bool ValidBlockName(const std::string& name) {
  // A backslash would name another namespace ("Global\...").
  return !name.empty() && name.size() < 250 && name.find('/') == std::string::npos &&
         name.find('\\') == std::string::npos;
}

std::wstring Wide(const std::string& text) {
  const int n = ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring wide(static_cast<std::size_t>(n > 0 ? n : 0), L'\0');
  if (n > 0) ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), wide.data(), n);
  return wide;
}

}  // namespace

std::unique_ptr<TSharedBlock> TSharedBlock::OpenOrCreate(const std::string& name, std::size_t size,
                                                         std::string& error, bool removeAtEnd,
                                                         const std::string& /*shareGroup*/) {
  if (!ValidBlockName(name)) {
    error = "block name '" + name + "' is empty, too long or contains '/' or '\\'";
    return nullptr;
  }
  const std::wstring wide = Wide(name);
  // A fresh mapping of the paging file is zero-filled. When the name exists
  // the system hands back the existing mapping and says so.
  const std::uint64_t size64 = size;
  ::SetLastError(ERROR_SUCCESS);
  TUniqueHandle mapping(::CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE,
                                             static_cast<DWORD>(size64 >> 32), static_cast<DWORD>(size64),
                                             wide.c_str()));
  const DWORD createError = ::GetLastError();
  if (!mapping.Valid()) {
    if (createError == ERROR_ACCESS_DENIED) {
      // Someone else's block, or not a mapping: writing it is not allowed.
      mapping.Reset(::OpenFileMappingW(FILE_MAP_READ | FILE_MAP_WRITE, FALSE, wide.c_str()));
      if (!mapping.Valid()) {
        error = SystemError("CreateFileMapping " + name, createError) +
                "; the block belongs to another user's program, which must end before this one can publish";
        return nullptr;
      }
    } else {
      error = SystemError("CreateFileMapping " + name, createError);
      return nullptr;
    }
  }
  const bool created = createError != ERROR_ALREADY_EXISTS && createError != ERROR_ACCESS_DENIED;
  // A block another program made smaller than the record cannot be grown:
  // the view below would fail rather than let a store fault.
  void* data = ::MapViewOfFile(mapping.Get(), FILE_MAP_READ | FILE_MAP_WRITE, 0, 0, size);
  if (data == nullptr) {
    error = SystemError("MapViewOfFile " + name, ::GetLastError());
    return nullptr;
  }
  MEMORY_BASIC_INFORMATION info{};
  if (::VirtualQuery(data, &info, sizeof info) == 0 || info.RegionSize < size) {
    ::UnmapViewOfFile(data);
    error =
        "MapViewOfFile " + name + ": the existing block is smaller than " + std::to_string(size) + " bytes";
    return nullptr;
  }
  auto block = std::unique_ptr<TSharedBlock>(new TSharedBlock(name, data, size, created, removeAtEnd));
  // The view keeps the mapping alive by itself; the handle stays open too so
  // that a reader can open the name for as long as this object lives.
  block->mapping_ = mapping.Release();
  return block;
}

// A mapping cannot shrink under its views: nothing can cut the block short.
bool TSharedBlock::Intact(std::string&) const { return true; }
bool TSharedBlock::Restore(std::string&) { return true; }
// The name lives as long as a handle does, and this object holds one.
bool TSharedBlock::StillNamed(std::string&) const { return true; }

bool TSharedBlock::TryHold(std::string& holder) {
  if (holdMapping_ != nullptr) return true;
  // The holder keeps a small mapping named after the block, with its
  // process id in it; the name goes with its last handle, so with the
  // holder, however it ends.
  const std::wstring wide = Wide(name_ + ".writer");
  ::SetLastError(ERROR_SUCCESS);
  TUniqueHandle mark(::CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, sizeof(DWORD),
                                          wide.c_str()));
  const DWORD err = ::GetLastError();
  if (!mark.Valid() || err == ERROR_ALREADY_EXISTS) {
    holder = "another process";
    if (mark.Valid()) {
      if (const auto* pid = static_cast<const DWORD*>(::MapViewOfFile(mark.Get(), FILE_MAP_READ, 0, 0, 0))) {
        if (*pid != 0) holder = "process " + std::to_string(*pid);
        ::UnmapViewOfFile(pid);
      }
    }
    return false;
  }
  if (auto* pid = static_cast<DWORD*>(::MapViewOfFile(mark.Get(), FILE_MAP_WRITE, 0, 0, 0))) {
    *pid = ::GetCurrentProcessId();
    ::UnmapViewOfFile(pid);
  }
  holdMapping_ = mark.Release();
  return true;
}

TSharedBlock::~TSharedBlock() {
  if (holdMapping_ != nullptr) ::CloseHandle(static_cast<HANDLE>(holdMapping_));
  ::UnmapViewOfFile(data_);
  // The last handle closed removes the mapping: removeAtEnd is always met
  // for a block this object created, and a kept block lives on only while
  // another program holds it open (Windows keeps no mapping without a holder).
  if (mapping_ != nullptr) ::CloseHandle(static_cast<HANDLE>(mapping_));
}

}  // namespace halden
