// THaldRecorder: records the controller link's traffic into a pcapng file.
// The link's threads only copy each report into a batch; a thread of the
// recorder's own turns the batches into IPv4/TCP packets between the real
// addresses and ports (handshake, consistent sequence numbers, close) and
// writes them in large pieces. A write that fails (a full disk) ends the
// recording, cutting the file back to its last whole block, and says why;
// the program goes on.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <tuple>
#include <vector>

#include "THaldTrafficTap.h"

namespace halden {

// The name a recording gives its one interface. Every connection in such a
// file is one to the controller, opened by this program: the dissector takes
// them for the controller's from their SYN on, whatever ports the ends have.
inline constexpr std::string_view kRecordingInterfaceName = "HaldenApp controller link";

// Where a long recording goes: with a size limit it is a series of files
// named as dumpcap names a ring buffer (name_00001_YYYYMMDDHHMMSS.pcapng),
// each starting anew at the limit, and only the last `files` kept.
struct TRecordLimits {
  std::uint64_t fileBytes = 0;  // 0: one file without a limit
  unsigned files = 0;           // 0: every file kept
};

class THaldRecorder final : public TTrafficObserver {
 public:
  // Called once, on the recorder's thread, when a write failed; the text
  // names the file and the reason. Nothing is recorded after it.
  using TOnFailed = std::function<void(const std::string& why)>;

  // Creates (or empties) the file and writes its header; throws
  // std::runtime_error with the reason when it cannot.
  explicit THaldRecorder(const std::string& path, TOnFailed onFailed = {});
  THaldRecorder(const std::string& path, TOnFailed onFailed, TRecordLimits limits);
  ~THaldRecorder() override;  // writes what was reported and closes the file
  THaldRecorder(const THaldRecorder&) = delete;
  THaldRecorder& operator=(const THaldRecorder&) = delete;

  void OnTraffic(const TTrafficRecord& record) noexcept override;

  // Waits until everything reported so far has been written (or failed).
  void Flush();
  // Closes every connection still open in the file, as this program does
  // when it exits, and waits until that is written.
  void CloseOpenStreams();
  const std::string& Path() const { return path_; }
  // The file being written now (Path() itself without a size limit) and its size.
  std::string CurrentFile() const;
  std::uint64_t CurrentFileBytes() const { return currentBytes_.load(std::memory_order_relaxed); }
  std::chrono::system_clock::time_point StartedAt() const { return startedAt_; }
  bool Failed() const { return failed_.load(); }
  std::uint64_t PacketsWritten() const { return packetsWritten_.load(); }
  // Reports dropped because the file fell too far behind.
  std::uint64_t Dropped() const { return dropped_.load(); }

  // Reports held in memory before the writer is woken early, and the most
  // that may wait before further reports are dropped.
  static constexpr std::size_t kWakeBytes = 256 * 1024;
  static constexpr std::size_t kMaxPendingBytes = 64 * 1024 * 1024;

 private:
  struct TPending {
    TTrafficEvent event;
    TTrafficChannel channel;
    net::TSocketAddresses addresses;
    std::chrono::system_clock::time_point time;
    std::size_t offset, size;  // in the batch's bytes
  };
  struct TBatch {
    std::vector<TPending> records;
    std::vector<std::uint8_t> bytes;
  };
  // Sequence numbers of one connection, this program being the client.
  struct TStream {
    std::uint32_t clientSeq = 0;
    std::uint32_t serverSeq = 0;
    net::TSocketAddresses addresses;
    bool peerClosed = false;  // the controller's FIN is written
  };
  using TStreamKey = std::tuple<std::uint32_t, std::uint16_t, std::uint32_t, std::uint16_t>;

  void Execute(std::stop_token stop);
  void Encode(const TBatch& batch, std::vector<std::uint8_t>& out);
  void EncodeClose(const TPending& r, std::vector<std::uint8_t>& out);
  void CloseAll(std::vector<std::uint8_t>& out);
  void Segment(std::vector<std::uint8_t>& out, const TPending& r, bool fromClient, std::uint8_t flags,
               std::span<const std::uint8_t> payload);
  TStream& StreamOf(const net::TSocketAddresses& a);
  // Writes `out`, whose blocks end at `blockEnds`; on a failure, counts
  // the blocks that went out whole.
  bool Write(const std::vector<std::uint8_t>& out, const std::vector<std::size_t>& blockEnds);
  // The same, starting a new file wherever the next block would pass the limit.
  bool WriteWithinLimit(const std::vector<std::uint8_t>& out, const std::vector<std::size_t>& blockEnds,
                        std::string& why);
  bool OpenFile(std::string& why);  // the next file of the series, with its header
  std::string NumberedName(unsigned number) const;
  std::string WriteFailure() const;  // the reason, from errno
  // Ends the recording: the file cut back to its last whole block, then told.
  void Fail(const std::string& why);

  const std::string path_;
  TOnFailed onFailed_;
  const TRecordLimits limits_;
  const std::chrono::system_clock::time_point startedAt_ = std::chrono::system_clock::now();
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> file_{nullptr, std::fclose};
  mutable std::mutex fileMutex_;  // guards currentFile_
  std::string currentFile_;
  std::atomic<std::uint64_t> currentBytes_{0};
  unsigned fileNumber_ = 0;
  std::vector<std::string> keptFiles_;  // oldest first
  std::atomic<bool> failed_{false};
  std::atomic<std::uint64_t> packetsWritten_{0};
  std::atomic<std::uint64_t> dropped_{0};

  std::mutex mutex_;  // guards the fields up to the thread
  std::condition_variable wake_;
  std::condition_variable written_;
  TBatch pending_;
  std::uint64_t reported_ = 0;  // reports taken so far
  std::uint64_t done_ = 0;      // of those, written or given up
  bool flushWanted_ = false;
  bool closeAllWanted_ = false;

  // Writer thread only (and the constructor, before it starts).
  std::uint64_t wholeBytes_ = 0;         // of the file, in whole blocks
  bool fileHasNoPacket_ = true;
  std::vector<std::size_t> blockEnds_;  // in the bytes being encoded
  std::map<TStreamKey, TStream> streams_;
  std::uint16_t ipId_ = 0;
  std::jthread thread_;  // last: starts after everything above exists
};

}  // namespace halden
