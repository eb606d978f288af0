// A named block of shared memory that other local programs can open by
// name. The POSIX version lives in shm_posix.cpp, the Windows one (a named
// file mapping) in shm_win32.cpp.
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <string>

namespace halden {

class TSharedBlock {
 public:
  // Opens the block called name, creating it (size bytes, zero-filled,
  // readable by everyone, writable by the owner only) when it does not
  // exist. Null with a reason in error when neither works; when the block
  // exists but may not be written, the reason says whose it is and what
  // lets this program write it.
  // removeAtEnd: remove the name at destruction if this object created it.
  // shareGroup: when this program belongs to the group of that name, a block
  // it creates or owns is given to that group, which may write it too, so
  // that programs of several users in the group take turns publishing
  // (POSIX only: Windows has no such group, and ignores it).
  static std::unique_ptr<TSharedBlock> OpenOrCreate(const std::string& name, std::size_t size,
                                                    std::string& error, bool removeAtEnd,
                                                    const std::string& shareGroup = {});
  // Unmaps the view; removes the name only when this object created it and
  // was asked to.
  ~TSharedBlock();
  TSharedBlock(const TSharedBlock&) = delete;
  TSharedBlock& operator=(const TSharedBlock&) = delete;

  // Whether the block still has its size and no store met a page that had
  // gone: another program may cut a POSIX block short, and a store beyond
  // its end would otherwise end this program (SIGBUS). Stores into a page
  // that went land in a private page instead, and this turns false. Cheap
  // enough to ask before every store; why not in `why`.
  bool Intact(std::string& why) const;
  // Gives the block its size again (space reserved, not just promised) and
  // maps it anew; false with the reason while it cannot (the system's shared
  // memory is full).
  bool Restore(std::string& error);
  // Whether the block's name still leads to this block: another program
  // (the first writer ending, rm) may have removed it, and readers that open
  // the name would then never see what is written here.
  bool StillNamed(std::string& why) const;
  // Takes the block for this writer alone, for as long as this object lives
  // (released by the system when the program ends, however it ends). False
  // while another writer holds it, with who in `holder` ("process 4711").
  bool TryHold(std::string& holder);

  void* Data() const { return data_; }
  std::size_t Size() const { return size_; }
  bool CreatedHere() const { return created_; }
  const std::string& Name() const { return name_; }

 private:
  TSharedBlock(std::string name, void* data, std::size_t size, bool created, bool removeAtEnd)
      : name_(std::move(name)), data_(data), size_(size), created_(created), removeAtEnd_(removeAtEnd) {}

  std::string name_;
  void* data_;
  std::size_t size_;
  bool created_;
  bool removeAtEnd_;
  // The mapping's handle where the system has one besides the view
  // (Windows, where the name lives only while a handle is open).
  void* mapping_ = nullptr;
  // POSIX: the block's descriptor, kept for the checks, the repair and the lock.
  int fd_ = -1;
  bool held_ = false;
  // Set when a store met a page that had gone (POSIX).
  std::atomic<bool> faulted_{false};
  // Windows: the mapping whose name says who writes the block.
  void* holdMapping_ = nullptr;
};

}  // namespace halden
