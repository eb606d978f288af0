// The height publisher against real shared memory (POSIX shared memory, or a
// named file mapping on Windows), read back through a second mapping the way
// another program would.
#include <gtest/gtest.h>

#ifndef _WIN32
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#endif

#include <atomic>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "THaldLog.h"
#include "THaldShmThread.h"
#include "THaldenDrvConfig.h"
#include "loopback_client.h"
#include "shared_block_reader.h"

namespace halden {
namespace {

using test::BlockExists;
using test::BlockReader;
using test::RemoveBlock;
using test::TForeignBlock;
using test::UniqueBlockName;
using test::WaitUntil;

TEST(HaldShmThread, ReaderSeesEachNewHeightAndBlockGoesAwayWithThePublisher) {
  const std::string name = UniqueBlockName();
  std::atomic<double> height{12345 * 0.001};
  {
    THaldShmThread publisher([&] { return height.load(); }, name);
    ASSERT_TRUE(publisher.FileMappingSuccessFalg()) << publisher.Error();
    EXPECT_TRUE(publisher.CreatedBlock());
    BlockReader reader(name);
    ASSERT_TRUE(reader.Open());
#ifndef _WIN32
    EXPECT_EQ(reader.Mode(), 0644u) << "others read, only the owner writes";
#endif
    EXPECT_TRUE(WaitUntil([&] { return reader.Height() == 12.345f; }));

    // Heights beyond single precision arrive narrowed.
    for (double next : {-0.5, 0.0, 1234.567891, -250000.001}) {
      height = next;
      publisher.Publish();
      EXPECT_TRUE(WaitUntil([&] { return reader.Height() == static_cast<float>(next); })) << next;
    }
  }
  EXPECT_FALSE(BlockExists(name)) << "a block this program made is removed at shutdown";
}

// The production block stays when the program ends, so a reader that opened
// it once (a robot program) sees the heights of the next run in the same
// block. Played with a test name kept the same way.
TEST(HaldShmThread, KeptBlockOutlivesTheProgramForItsReaders) {
  EXPECT_EQ(BlockAtExitFor(kProductionBlockName), TBlockAtExit::Keep);
  EXPECT_EQ(BlockAtExitFor(UniqueBlockName()), TBlockAtExit::RemoveIfCreatedHere);
  EXPECT_EQ(THaldenDrvConfig{}.shmName, kProductionBlockName);

  const std::string name = UniqueBlockName();
  std::optional<BlockReader> reader;
  {
    THaldShmThread firstRun([] { return 2.5; }, name, TBlockAtExit::Keep);
    ASSERT_TRUE(firstRun.FileMappingSuccessFalg()) << firstRun.Error();
    EXPECT_EQ(firstRun.Name(), name);
    reader.emplace(name);
    ASSERT_TRUE(reader->Open());
    EXPECT_TRUE(WaitUntil([&] { return reader->Height() == 2.5f; }));
  }
  EXPECT_TRUE(BlockExists(name));
  {
    THaldShmThread secondRun([] { return 3.5; }, name, TBlockAtExit::Keep);
    EXPECT_FALSE(secondRun.CreatedBlock());
    EXPECT_TRUE(WaitUntil([&] { return reader->Height() == 3.5f; })) << "the old reader sees the new run";
  }
  reader.reset();
  RemoveBlock(name);
  RemoveBlock(name + kStateBlockSuffix);
}

TEST(HaldShmThread, WritesIntoABlockAnotherProgramMadeAndLeavesIt) {
  const std::string name = UniqueBlockName();
  TForeignBlock other(name);
  ASSERT_TRUE(other.Made());
  ASSERT_TRUE(other.Write(-99.0f));
  {
    THaldShmThread publisher([] { return 7.25; }, name);
    ASSERT_TRUE(publisher.FileMappingSuccessFalg()) << publisher.Error();
    EXPECT_FALSE(publisher.CreatedBlock());
    EXPECT_TRUE(WaitUntil([&] {
      float value = 0;
      return other.Read(value) && value == 7.25f;
    }));
  }
  EXPECT_TRUE(BlockExists(name)) << "someone else's block is left in place";
  RemoveBlock(name);
}

// Not on Windows: a mapping gets its size when it is made, so a block that
// exists but was not sized yet cannot happen there.
#ifndef _WIN32
TEST(HaldShmThread, GrowsAnEmptyBlockInsteadOfFaulting) {
  const std::string name = UniqueBlockName();
  const int fd = ::shm_open(("/" + name).c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
  ASSERT_GE(fd, 0);  // made but not sized yet, as a creator racing with us would leave it
  {
    THaldShmThread publisher([] { return 3.5; }, name);
    ASSERT_TRUE(publisher.FileMappingSuccessFalg()) << publisher.Error();
    BlockReader reader(name);
    ASSERT_TRUE(reader.Open());
    EXPECT_TRUE(WaitUntil([&] { return reader.Height() == 3.5f; }));
  }
  ::close(fd);
  ::shm_unlink(("/" + name).c_str());
}
#endif

TEST(HaldShmThread, WithoutABlockKeepsRunningQuietly) {
  THaldShmThread publisher([] { return 1.0; }, "no/such/block");
  EXPECT_FALSE(publisher.FileMappingSuccessFalg());
  EXPECT_FALSE(publisher.Error().empty());
  publisher.Publish();  // as the driver does with each reply: on the caller's thread
  EXPECT_EQ(publisher.PublishCount(), 0u);
}

// Left alone, the thread writes once a publish period. Each pass waits the
// whole period after the one before ended, so from any moment on the next
// n+1 writes take at least n periods (a slow machine only makes it longer);
// a blind 1 ms loop would make them in a few milliseconds.
TEST(HaldShmThread, IdlePublisherDoesNotWakeEveryMillisecond) {
  THaldShmThread publisher([] { return 1.0; }, UniqueBlockName());
  ASSERT_TRUE(publisher.FileMappingSuccessFalg());
  ASSERT_TRUE(WaitUntil([&] { return publisher.PublishCount() >= 1; }));
  const std::uint64_t from = publisher.PublishCount();
  const auto t0 = std::chrono::steady_clock::now();
  ASSERT_TRUE(WaitUntil([&] { return publisher.PublishCount() >= from + 4; }));
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 3 * THaldShmThread::kPublishPeriod);
}


#ifndef _WIN32
// ---- the State block, and blocks that misbehave (POSIX: the faults are
// shared memory's own there) ----

// Reads the State block the way docs/protocol.md tells a reader to.
class StateReader {
 public:
  explicit StateReader(const std::string& name) {
    fd_ = ::shm_open(("/" + name + kStateBlockSuffix).c_str(), O_RDONLY, 0);
    if (fd_ < 0) return;
    void* p = ::mmap(nullptr, sizeof(THaldStateShareMem), PROT_READ, MAP_SHARED, fd_, 0);
    if (p != MAP_FAILED) data_ = static_cast<const THaldStateShareMem*>(p);
  }
  ~StateReader() {
    if (data_) ::munmap(const_cast<THaldStateShareMem*>(data_), sizeof(THaldStateShareMem));
    if (fd_ >= 0) ::close(fd_);
  }
  bool Open() const { return data_ != nullptr; }
  // One consistent copy; retries while an update is under way.
  THaldStateShareMem Read() const {
    auto& state = *const_cast<THaldStateShareMem*>(data_);
    for (;;) {
      const std::uint32_t before = std::atomic_ref<std::uint32_t>(state.sequence).load(std::memory_order_acquire);
      THaldStateShareMem copy;
      copy.version = std::atomic_ref<std::uint32_t>(state.version).load(std::memory_order_relaxed);
      copy.linkState = std::atomic_ref<std::int32_t>(state.linkState).load(std::memory_order_relaxed);
      copy.heightMm = std::atomic_ref<float>(state.heightMm).load(std::memory_order_relaxed);
      copy.lastReplyUnixMs = std::atomic_ref<std::uint64_t>(state.lastReplyUnixMs).load(std::memory_order_relaxed);
      std::atomic_thread_fence(std::memory_order_acquire);
      const std::uint32_t after = std::atomic_ref<std::uint32_t>(state.sequence).load(std::memory_order_relaxed);
      if (before == after && before % 2 == 0) {
        copy.sequence = before;
        return copy;
      }
    }
  }

 private:
  int fd_ = -1;
  const THaldStateShareMem* data_ = nullptr;
};

// A snapshot a test sets at will.
struct TSnapshotSource {
  std::mutex mutex;
  TLinkSnapshot snapshot;
  void Set(THeightLinkState state, float height, std::uint64_t lastReply) {
    std::lock_guard lock(mutex);
    snapshot.state = state;
    snapshot.heightMm = height;
    snapshot.lastReplyUnixMs = lastReply;
  }
  THaldShmThread::TSource Source() {
    return [this] {
      std::lock_guard lock(mutex);
      return snapshot;
    };
  }
};

// What the core logged while the test ran.
struct TLogged {
  std::mutex mutex;
  std::vector<std::string> lines;
  TScopedLogSink sink{[this](TLogLevel level, const std::string& line) {
    std::lock_guard lock(mutex);
    lines.push_back((level == TLogLevel::Warning ? "W " : "N ") + line);
  }};
  std::vector<std::string> Starting(const std::string& prefix) {
    std::lock_guard lock(mutex);
    std::vector<std::string> found;
    for (const auto& line : lines)
      if (line.starts_with(prefix)) found.push_back(line);
    return found;
  }
};

TEST(HaldShmThread, StateBlockSaysWhetherTheHeightIsCurrent) {
  const std::string name = UniqueBlockName();
  TSnapshotSource link;
  link.Set(THeightLinkState::Live, 12.5f, 1'767'000'000'123);
  THaldShmThread publisher(link.Source(), name);
  ASSERT_TRUE(publisher.FileMappingSuccessFalg()) << publisher.Error();
  StateReader reader(name);
  ASSERT_TRUE(reader.Open());
  EXPECT_TRUE(WaitUntil([&] { return reader.Read().heightMm == 12.5f; }));
  THaldStateShareMem state = reader.Read();
  EXPECT_EQ(state.version, 1u);
  EXPECT_EQ(state.linkState, 0);
  EXPECT_EQ(state.lastReplyUnixMs, 1'767'000'000'123u);

  // Stale and gone, each seen without a register update to wake the publisher.
  for (const auto& [linkState, code] : {std::pair{THeightLinkState::NoReply, 1}, std::pair{THeightLinkState::NotConnected, 2}}) {
    link.Set(linkState, 12.5f, 1'767'000'000'123);
    EXPECT_TRUE(WaitUntil([&] { return reader.Read().linkState == code; })) << code;
  }
  // Rewritten at least every 100 ms while nothing changes: the sequence moves on.
  const std::uint32_t sequence = reader.Read().sequence;
  EXPECT_TRUE(WaitUntil([&] { return reader.Read().sequence >= sequence + 6; }));

  // Under a writer that never pauses, every copy a reader takes is whole:
  // the height and the reply time always belong to the same update.
  std::atomic<bool> writing{true};
  std::jthread writer([&] {
    for (std::uint32_t i = 1; writing; ++i) {
      link.Set(THeightLinkState::Live, static_cast<float>(i), 1'000'000ull * i);
      publisher.Publish();
    }
  });
  int torn = 0;
  for (int i = 0; i < 200000; ++i) {
    const THaldStateShareMem copy = reader.Read();
    if (copy.heightMm != 12.5f && static_cast<std::uint64_t>(copy.heightMm) * 1'000'000ull != copy.lastReplyUnixMs)
      ++torn;
  }
  writing = false;
  EXPECT_EQ(torn, 0) << "a reader saw the fields of two updates";
}

// The readers docs/readers gives, in C and Python, read what the publisher wrote.
TEST(HaldShmThread, DocumentedReadersReadTheStateBlock) {
  const std::string name = UniqueBlockName();
  TSnapshotSource link;
  const auto nowMs = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                    std::chrono::system_clock::now().time_since_epoch())
                                                    .count());
  link.Set(THeightLinkState::NoReply, 12.5f, nowMs - 2000);
  THaldShmThread publisher(link.Source(), name);
  ASSERT_TRUE(publisher.FileMappingSuccessFalg()) << publisher.Error();
  StateReader reader(name);
  ASSERT_TRUE(WaitUntil([&] { return reader.Read().heightMm == 12.5f; }));
  for (const std::string& command : {std::string(HALDEN_STATE_READER_C) + " " + name + " once",
                                    "python3 " + std::string(HALDEN_STATE_READER_PY) + " " + name + " once"}) {
    SCOPED_TRACE(command);
    std::FILE* out = ::popen(command.c_str(), "r");
    ASSERT_NE(out, nullptr);
    char line[200] = {};
    const bool got = std::fgets(line, sizeof line, out) != nullptr;
    EXPECT_EQ(::pclose(out), 0);
    ASSERT_TRUE(got);
    const std::string text(line);
    const std::string head = "Z = 12.500 mm, no reply, last reply ";
    ASSERT_TRUE(text.starts_with(head)) << text;
    const double age = std::stod(text.substr(head.size()));
    EXPECT_GE(age, 2.0) << text;
    EXPECT_LT(age, 60.0) << text;
    EXPECT_TRUE(text.ends_with(" s ago\n")) << text;
  }
}

// Both blocks are held by the first writer: a second one says once who
// holds them, writes nothing, and takes over when the first ends.
TEST(HaldShmThread, SecondWriterWaitsForTheFirstAndSaysWhoItIs) {
  const std::string name = UniqueBlockName();
  int ready[2], done[2];
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(done), 0);
  const pid_t first = ::fork();
  ASSERT_GE(first, 0);
  if (first == 0) {  // the first instance, another program
    {
      THaldShmThread publisher([] { return 50.0; }, name, TBlockAtExit::Keep);
      char byte = publisher.FileMappingSuccessFalg() ? 'y' : 'n';
      if (::write(ready[1], &byte, 1) != 1) ::_exit(2);
      ::read(done[0], &byte, 1);
    }
    ::_exit(0);
  }
  char byte = 0;
  ASSERT_EQ(::read(ready[0], &byte, 1), 1);
  ASSERT_EQ(byte, 'y');
  TLogged log;
  {
    THaldShmThread second([] { return 10.0; }, name, TBlockAtExit::Keep);
    EXPECT_FALSE(second.FileMappingSuccessFalg());
    const std::string expected = name + " is written by process " + std::to_string(first) +
                                 "; this program publishes nothing into it until that one ends";
    EXPECT_EQ(second.Error(), expected);
    BlockReader reader(name);
    ASSERT_TRUE(reader.Open());
    ASSERT_TRUE(WaitUntil([&] { return reader.Height() == 50.0f; })) << "the first publishes";
    // A witness that the second has tried again: its retries, then the end
    // of the first, after which it publishes. Until then only 50 is seen.
    bool onlyFirst = true;
    const auto until = std::chrono::steady_clock::now() + 3 * THaldShmThread::kRetryPeriod;
    while (std::chrono::steady_clock::now() < until) onlyFirst = onlyFirst && reader.Height() == 50.0f;
    EXPECT_TRUE(onlyFirst) << "the second instance wrote while the first held the block";
    EXPECT_FALSE(second.FileMappingSuccessFalg());
    // A second writer in the same program is told apart.
    THaldShmThread third([] { return 20.0; }, name, TBlockAtExit::Keep);
    ::write(done[1], "x", 1);
    int status = 0;
    ASSERT_EQ(::waitpid(first, &status, 0), first);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    ASSERT_TRUE(WaitUntil([&] { return second.FileMappingSuccessFalg() || third.FileMappingSuccessFalg(); }));
    THaldShmThread& taker = second.FileMappingSuccessFalg() ? second : third;
    THaldShmThread& waiter = &taker == &second ? third : second;
    const float takerHeight = &taker == &second ? 10.0f : 20.0f;
    EXPECT_TRUE(WaitUntil([&] { return reader.Height() == takerHeight; }));
    // The one left waiting names its new holder, this very program, without
    // a second warning.
    EXPECT_TRUE(WaitUntil([&] {
      return waiter.Error() == name + " is written by this process (" + std::to_string(::getpid()) +
                                   "); this program publishes nothing into it until that one ends";
    })) << waiter.Error();
    EXPECT_EQ(log.Starting("W shared block: " + name + " is written by ").size(), 2u)
        << "each waiting instance says it once";
  }
  for (int fd : {ready[0], ready[1], done[0], done[1]}) ::close(fd);
  RemoveBlock(name);
  RemoveBlock(name + kStateBlockSuffix);
}

// A first writer that made the block takes its name along when it ends; the
// one waiting makes it anew, so readers that open the name find its height.
TEST(HaldShmThread, BlockRemovedByTheFirstWriterIsMadeAnewByTheSecond) {
  const std::string name = UniqueBlockName();
  auto first = std::make_unique<THaldShmThread>([] { return 1.5; }, name, TBlockAtExit::RemoveIfCreatedHere);
  ASSERT_TRUE(first->FileMappingSuccessFalg());
  THaldShmThread second([] { return 2.5; }, name, TBlockAtExit::RemoveIfCreatedHere);
  EXPECT_FALSE(second.FileMappingSuccessFalg());
  first.reset();
  ASSERT_TRUE(WaitUntil([&] { return second.FileMappingSuccessFalg() && BlockExists(name); }));
  BlockReader reader(name);
  ASSERT_TRUE(reader.Open());
  EXPECT_TRUE(WaitUntil([&] { return reader.Height() == 2.5f; }));
  StateReader state(name);
  ASSERT_TRUE(state.Open());
  EXPECT_TRUE(WaitUntil([&] { return state.Read().heightMm == 2.5f && state.Read().version == 1; }));
}

// Another program cuts the block short, once and then over and over while
// heights keep coming: no store ever faults, the cut is said once, and the
// height is published again once the block is whole.
TEST(HaldShmThread, BlockCutShortByAnotherProgramIsSaidOnceAndPublishedAgain) {
  const std::string name = UniqueBlockName();
  TLogged log;
  THaldShmThread publisher([] { return 4.5; }, name);
  ASSERT_TRUE(publisher.FileMappingSuccessFalg()) << publisher.Error();
  const int other = ::shm_open(("/" + name).c_str(), O_RDWR, 0);
  ASSERT_GE(other, 0);
  std::atomic<bool> publishing{true};
  std::jthread pollingThread([&] {
    while (publishing) publisher.Publish();  // as register replies would
  });

  ASSERT_EQ(::ftruncate(other, 0), 0);
  ASSERT_TRUE(WaitUntil([&] { return !publisher.FileMappingSuccessFalg(); }));
  EXPECT_EQ(publisher.Error(),
            "another program cut /dev/shm/" + name + " to 0 bytes; the height is not published until the block is whole");
  ASSERT_TRUE(WaitUntil([&] { return publisher.FileMappingSuccessFalg(); })) << publisher.Error();
  {
    BlockReader reader(name);
    ASSERT_TRUE(reader.Open());
    EXPECT_TRUE(WaitUntil([&] { return reader.Height() == 4.5f; }));
  }
  EXPECT_EQ(log.Starting("W shared block: another program cut").size(), 1u);
  EXPECT_EQ(log.Starting("N shared block: publishing in " + name + " again").size(), 1u);

  // Cut and grown back as fast as the other program can, racing the stores.
  for (int i = 0; i < 20000; ++i) {
    ASSERT_EQ(::ftruncate(other, 0), 0);
    ASSERT_EQ(::ftruncate(other, 4), 0);
  }
  ::close(other);
  ASSERT_TRUE(WaitUntil([&] { return publisher.FileMappingSuccessFalg(); })) << publisher.Error();
  BlockReader reader(name);
  ASSERT_TRUE(reader.Open());
  EXPECT_TRUE(WaitUntil([&] { return reader.Height() == 4.5f; })) << "published again after the cuts";
  publishing = false;
  const auto warnings = log.Starting("W shared block: ").size();
  EXPECT_EQ(warnings, log.Starting("N shared block: publishing in ").size()) << "each cut said once, each end of it once";
}

// Full shared memory: the block cannot be given its pages. Played in a mount
// namespace of its own with a 8 KiB /dev/shm filled to the brim.
TEST(HaldShmThread, FullSharedMemoryIsSaidOnceAndPublishedIntoOnceThereIsRoom) {
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    const uid_t uid = ::getuid();
    const gid_t gid = ::getgid();
    if (::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) ::_exit(77);
    std::ofstream("/proc/self/setgroups") << "deny";
    std::ofstream("/proc/self/uid_map") << "0 " << uid << " 1";
    std::ofstream("/proc/self/gid_map") << "0 " << gid << " 1";
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount("tmpfs", "/dev/shm", "tmpfs", 0, "size=8k") != 0)
      ::_exit(77);
    {
      std::ofstream fill("/dev/shm/fill", std::ios::binary);
      const std::string page(4096, 'x');
      for (int i = 0; i < 4 && fill; ++i) fill << page;
    }
    int code = 0;
    {
      TLogged log;
      const std::string name = "HaldFull";
      THaldShmThread publisher([] { return 6.5; }, name);
      if (publisher.FileMappingSuccessFalg()) ::_exit(10);
      if (publisher.Error().find("No space left on device") == std::string::npos) code = 11;
      ::unlink("/dev/shm/fill");
      if (!WaitUntil([&] { return publisher.FileMappingSuccessFalg(); })) ::_exit(12);
      BlockReader reader(name);
      if (!reader.Open() || !WaitUntil([&] { return reader.Height() == 6.5f; })) code = 13;
      if (log.Starting("W shared block: ").size() != 1) code = 14;
      if (log.Starting("N shared block: publishing in HaldFull again").size() != 1) code = 15;
    }
    ::_exit(code);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status)) << "the publisher died of signal " << WTERMSIG(status);
  if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "this system refuses mount namespaces";
  EXPECT_EQ(WEXITSTATUS(status), 0) << "10: published into full memory, 11: no reason given, 12: never "
                                       "published, 13: wrong height, 14/15: said more or less than once";
}
#endif

}  // namespace
}  // namespace halden
