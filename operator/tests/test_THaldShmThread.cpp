// The height publisher against real shared memory (POSIX shared memory, or a
// named file mapping on Windows), read back through a second mapping the way
// another program would.
#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <string>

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
      publisher.NotifyRegistersUpdated();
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
  publisher.NotifyRegistersUpdated();
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(publisher.PublishCount(), 0u);
}

TEST(HaldShmThread, IdlePublisherDoesNotWakeEveryMillisecond) {
  THaldShmThread publisher([] { return 1.0; }, UniqueBlockName());
  ASSERT_TRUE(publisher.FileMappingSuccessFalg());
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  // A blind 1 ms loop would have written about 500 times.
  EXPECT_LT(publisher.PublishCount(), 50u);
  EXPECT_GE(publisher.PublishCount(), 1u);
}

}  // namespace
}  // namespace halden
