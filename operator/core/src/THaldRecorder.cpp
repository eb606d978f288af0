/*
 * Records channel traffic as a pcapng capture, making up the TCP packets from what was sent and
 * received. OnTraffic copies each record into pending_ under mutex_; the recorder's thread swaps
 * that batch out, encodes it into packet blocks and writes them without holding the lock, so disk
 * speed does not hold up the channels. Once the constructor has opened the first file, only that
 * thread touches the file, streams_ and blockEnds_. blockEnds_ marks where each block ends in the
 * output, which lets files be switched or cut at a block boundary. The first failure ends the
 * recording for good, but the thread keeps discarding batches so that Flush still returns.
 */
#include "THaldRecorder.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <stdexcept>
#include <utility>

#include "TPcapng.h"

namespace halden {
namespace {

constexpr auto kWriteInterval = std::chrono::milliseconds(200);

}  // namespace

THaldRecorder::THaldRecorder(const std::string& path, TOnFailed onFailed)
    : THaldRecorder(path, std::move(onFailed), TRecordLimits{}) {}

THaldRecorder::THaldRecorder(const std::string& path, TOnFailed onFailed, TRecordLimits limits)
    : path_(path), onFailed_(std::move(onFailed)), limits_(limits) {
  // The header is written at once, so that a program killed right after
  // leaves a file that capture tools open; a failure to write it is
  // reported by the thread, like any other.
  std::string why;
  const bool opened = OpenFile(why);
  // Only a file that could not be created throws here. If just the header failed, file_ is still
  // set and the thread passes the reason to onFailed_.
  if (!file_) throw std::runtime_error(why);
  thread_ = std::jthread([this, opened, why](std::stop_token stop) {
    if (!opened) Fail(why);
    Execute(stop);
  });
}

// Builds the name beside path_: number 7 for a/run.pcapng gives a/run_00007_ plus 14 digits of
// local time and .pcapng. The number wraps after 99999 to stay five digits wide.
std::string THaldRecorder::NumberedName(unsigned number) const {
  const std::filesystem::path path(path_);
  const std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  std::tm local{};
#ifdef _WIN32
  localtime_s(&local, &now);
#else
  localtime_r(&now, &local);
#endif
  char date[32] = "";
  std::strftime(date, sizeof date, "%Y%m%d%H%M%S", &local);
  char suffix[64];
  std::snprintf(suffix, sizeof suffix, "_%05u_%s", number % 100000, date);
  return (path.parent_path() / (path.stem().string() + suffix + path.extension().string())).string();
}

bool THaldRecorder::OpenFile(std::string& why) {
  const std::string name = limits_.fileBytes > 0 ? NumberedName(++fileNumber_) : path_;
  file_.reset(std::fopen(name.c_str(), "wb"));
  if (!file_) {
    why = "cannot create " + name + ": " + std::strerror(errno);
    return false;
  }
  // Batches are already large; the stream's own buffer would only copy them.
  std::setvbuf(file_.get(), nullptr, _IONBF, 0);
  {
    std::lock_guard lock(fileMutex_);
    currentFile_ = name;
  }
  // Both counts restart with the file; the header written below counts towards fileBytes too.
  wholeBytes_ = 0;
  currentBytes_ = 0;
  fileHasNoPacket_ = true;
  if (limits_.files > 0) {
    keptFiles_.push_back(name);
    // The new file is among those counted: with a limit of 3, opening the fourth removes the
    // first. A file that cannot be removed is forgotten and not tried again.
    while (keptFiles_.size() > limits_.files) {
      std::error_code ignored;
      std::filesystem::remove(keptFiles_.front(), ignored);
      keptFiles_.erase(keptFiles_.begin());
    }
  }
  std::vector<std::uint8_t> header;
  pcapng::AppendFileHeader(header, "HaldenApp", kRecordingInterfaceName);
  if (Write(header, {header.size()})) return true;
  why = WriteFailure();
  return false;
}

std::string THaldRecorder::CurrentFile() const {
  std::lock_guard lock(fileMutex_);
  return currentFile_;
}

// The thread makes one last round, so records queued before the stop are still written. Streams
// still open get no FIN from this.
THaldRecorder::~THaldRecorder() {
  thread_.request_stop();
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void THaldRecorder::OnTraffic(const TTrafficRecord& record) noexcept {
  if (failed_.load(std::memory_order_relaxed)) return;
  bool wake = false;
  {
    std::lock_guard lock(mutex_);
    // A full queue drops the record instead of making the channel wait for the disk.
    if (pending_.bytes.size() + record.bytes.size() > kMaxPendingBytes) {
      dropped_.fetch_add(1, std::memory_order_relaxed);
      return;
    }
    const std::size_t offset = pending_.bytes.size();
    try {
      pending_.bytes.insert(pending_.bytes.end(), record.bytes.begin(), record.bytes.end());
      pending_.records.push_back(
          {record.event, record.channel, record.addresses, record.time, offset, record.bytes.size()});
    } catch (const std::bad_alloc&) {
      // The bytes may have gone in before the record failed to; taking them out again keeps
      // pending_.bytes free of bytes that belong to no record.
      pending_.bytes.resize(offset);
      dropped_.fetch_add(1, std::memory_order_relaxed);
      return;
    }
    // Counts queued records only, so Flush does not wait for a dropped one.
    ++reported_;
    wake = pending_.bytes.size() >= kWakeBytes;
  }
  if (wake) wake_.notify_one();
}

// Waits for what was queued before the call: with reported_ at 12 and done_ at 9, it returns once
// a round has taken record 12, whatever arrives later. A failed recording ends the wait as well.
void THaldRecorder::Flush() {
  std::unique_lock lock(mutex_);
  const std::uint64_t target = reported_;
  flushWanted_ = true;
  wake_.notify_one();
  written_.wait(lock, [&] { return done_ >= target || failed_.load(); });
}

void THaldRecorder::CloseOpenStreams() {
  {
    std::lock_guard lock(mutex_);
    // Only a request: the FINs are made by the thread, after the records of the batch it takes in
    // the same round.
    closeAllWanted_ = true;
  }
  Flush();
}

void THaldRecorder::Execute(std::stop_token stop) {
  std::vector<std::uint8_t> out;
  TBatch batch;
  for (;;) {
    std::uint64_t taken = 0;
    bool stopping = false, closeAll = false;
    {
      std::unique_lock lock(mutex_);
      wake_.wait_for(lock, kWriteInterval, [&] {
        return stop.stop_requested() || pending_.bytes.size() >= kWakeBytes || flushWanted_;
      });
      stopping = stop.stop_requested();
      flushWanted_ = false;
      closeAll = std::exchange(closeAllWanted_, false);
      // batch was emptied at the end of the last round, so pending_ gets empty vectors that keep
      // their capacity. taken is read under the same lock and so matches this batch exactly.
      std::swap(batch, pending_);
      taken = reported_;
    }
    if (!failed_.load()) {
      Encode(batch, out);
      if (closeAll) CloseAll(out);
      std::string why;
      if (!out.empty() && !WriteWithinLimit(out, blockEnds_, why)) Fail(why);
    }
    out.clear();
    blockEnds_.clear();
    batch.records.clear();
    batch.bytes.clear();
    {
      std::lock_guard lock(mutex_);
      // Advances after a failure too, and under mutex_, so that a Flush about to wait cannot miss
      // it.
      done_ = taken;
    }
    written_.notify_all();
    if (stopping) break;
  }
}

bool THaldRecorder::Write(const std::vector<std::uint8_t>& out, const std::vector<std::size_t>& blockEnds) {
  if (!file_) return false;
  const std::size_t written = std::fwrite(out.data(), 1, out.size(), file_.get());
  if (written == out.size() && std::fflush(file_.get()) == 0) {
    wholeBytes_ += out.size();
    currentBytes_ = wholeBytes_;
    return true;
  }
  // Keep the blocks that went out whole: a block cut short would make the
  // file unreadable to capture tools from that point on.
  const auto whole = std::upper_bound(blockEnds.begin(), blockEnds.end(), written);
  // With blocks ending at 100, 250 and 400 and 300 bytes written, 250 are counted; Fail later cuts
  // the file to that size.
  wholeBytes_ += whole == blockEnds.begin() ? 0 : *(whole - 1);
  return false;
}

// Splits the output over files at block ends. With a limit of 1000, 900 bytes in the file and
// blocks ending at 60, 150 and 300, the first block brings it to 960, the second would make 1050,
// so the last two go to a new file. The last block end must equal out.size(), or the loop would
// keep opening files.
bool THaldRecorder::WriteWithinLimit(const std::vector<std::uint8_t>& out, const std::vector<std::size_t>& blockEnds,
                                     std::string& why) {
  if (limits_.fileBytes == 0) {
    if (Write(out, blockEnds)) return true;
    why = WriteFailure();
    return false;
  }
  std::size_t from = 0, block = 0;
  std::vector<std::uint8_t> piece;
  std::vector<std::size_t> pieceEnds;
  while (from < out.size()) {
    // The blocks that fit; at least one in a file that holds none yet.
    std::size_t to = from;
    pieceEnds.clear();
    // A block larger than the limit still goes into a file without packets; otherwise new files
    // would be opened without end.
    while (block < blockEnds.size() &&
           (wholeBytes_ + (blockEnds[block] - from) <= limits_.fileBytes || (to == from && fileHasNoPacket_))) {
      to = blockEnds[block++];
      pieceEnds.push_back(to - from);
    }
    if (to > from) {
      piece.assign(out.begin() + static_cast<std::ptrdiff_t>(from), out.begin() + static_cast<std::ptrdiff_t>(to));
      if (!Write(piece, pieceEnds)) {
        why = WriteFailure();
        return false;
      }
      fileHasNoPacket_ = false;
      from = to;
    }
    if (from < out.size() && !OpenFile(why)) return false;
  }
  return true;
}

std::string THaldRecorder::WriteFailure() const {
  return "cannot write " + CurrentFile() + ": " + std::strerror(errno);
}

// Runs on the recorder's thread, and so does onFailed_: a handler must not destroy the recorder,
// whose destructor joins this thread. The file is closed before it is cut to its whole blocks.
void THaldRecorder::Fail(const std::string& why) {
  failed_ = true;
  file_.reset();
  std::error_code ignored;  // a device (/dev/full) has no size to set
  const std::string name = CurrentFile();
  if (std::filesystem::is_regular_file(name, ignored)) std::filesystem::resize_file(name, wholeBytes_, ignored);
  if (onFailed_) onFailed_(why);
}

THaldRecorder::TStream& THaldRecorder::StreamOf(const net::TSocketAddresses& a) {
  const TStreamKey key{a.localAddr, a.localPort, a.peerAddr, a.peerPort};
  auto it = streams_.find(key);
  if (it == streams_.end()) {
    // Initial sequence numbers only need to differ between connections.
    const std::uint32_t isn = (static_cast<std::uint32_t>(a.localPort) << 16) ^ 0x1000u;
    // A stream first seen in the middle of a connection is made here too, and then has no
    // handshake in the capture.
    it = streams_.emplace(key, TStream{isn, ~isn, a}).first;
  }
  return it->second;
}

void THaldRecorder::Segment(std::vector<std::uint8_t>& out, const TPending& r, bool fromClient,
                            std::uint8_t flags, std::span<const std::uint8_t> payload) {
  TStream& s = StreamOf(r.addresses);
  const auto& a = r.addresses;
  pcapng::TSegment seg = fromClient ? pcapng::TSegment{a.localAddr, a.peerAddr,  a.localPort, a.peerPort,
                                                       s.clientSeq, s.serverSeq, flags}
                                    : pcapng::TSegment{a.peerAddr,  a.localAddr, a.peerPort, a.localPort,
                                                       s.serverSeq, s.clientSeq, flags};
  if (!(flags & pcapng::tcp::Ack)) seg.ack = 0;
  std::vector<std::uint8_t> packet;
  packet.reserve(40 + payload.size());
  pcapng::AppendIPv4Tcp(packet, seg, ipId_++, payload);
  pcapng::AppendPacket(out, r.time, packet);
  blockEnds_.push_back(out.size());
  packetsWritten_.fetch_add(1, std::memory_order_relaxed);
  std::uint32_t advance = static_cast<std::uint32_t>(payload.size());
  // SYN and FIN take one sequence number each, as in TCP: from 1000, a SYN leads to 1001, five
  // bytes to 1006 and a FIN to 1007.
  if (flags & (pcapng::tcp::Syn | pcapng::tcp::Fin)) ++advance;
  (fromClient ? s.clientSeq : s.serverSeq) += advance;
}

void THaldRecorder::Encode(const TBatch& batch, std::vector<std::uint8_t>& out) {
  using namespace pcapng::tcp;
  for (const TPending& r : batch.records) {
    const std::span<const std::uint8_t> bytes(batch.bytes.data() + r.offset, r.size);
    const TStreamKey key{r.addresses.localAddr, r.addresses.localPort, r.addresses.peerAddr,
                         r.addresses.peerPort};
    switch (r.event) {
      case TTrafficEvent::Opened:
        // The same address pair can be used again; a leftover stream would pass on its sequence
        // numbers and its peerClosed mark.
        streams_.erase(key);
        Segment(out, r, true, Syn, {});
        Segment(out, r, false, Syn | Ack, {});
        Segment(out, r, true, Ack, {});
        break;
      case TTrafficEvent::Sent:
      // An empty record gives no segment; one of two and a half times kMaxSegment gives three, all
      // with the record's time.
      case TTrafficEvent::Received:
        // A receive can be larger than one IPv4 packet holds.
        for (std::size_t at = 0; at < bytes.size(); at += pcapng::kMaxSegment)
          Segment(out, r, r.event == TTrafficEvent::Sent, Psh | Ack,
                  bytes.subspan(at, std::min(pcapng::kMaxSegment, bytes.size() - at)));
        break;
      case TTrafficEvent::Closed:
      case TTrafficEvent::PeerClosed:
        EncodeClose(r, out);
        break;
    }
  }
}

// Each side's FIN in the order the sides closed: the controller's when its
// close was seen first, then this program's, which ends the connection.
void THaldRecorder::EncodeClose(const TPending& r, std::vector<std::uint8_t>& out) {
  using namespace pcapng::tcp;
  const auto& a = r.addresses;
  const auto it = streams_.find({a.localAddr, a.localPort, a.peerAddr, a.peerPort});
  if (it == streams_.end()) return;  // nothing of it was recorded
  TStream& s = it->second;
  if (r.event == TTrafficEvent::PeerClosed) {
    if (s.peerClosed) return;
    Segment(out, r, false, Fin | Ack, {});
    Segment(out, r, true, Ack, {});
    s.peerClosed = true;
    return;
  }
  Segment(out, r, true, Fin | Ack, {});
  // The controller's FIN is already in the capture, so only its acknowledgement is missing;
  // otherwise a FIN is made up for it, so that both directions end.
  if (s.peerClosed) {
    Segment(out, r, false, Ack, {});
  } else {
    Segment(out, r, false, Fin | Ack, {});
    Segment(out, r, true, Ack, {});
  }
  // Erased last: Segment looks the stream up through StreamOf, which would otherwise start a new
  // one.
  streams_.erase(it);
}

void THaldRecorder::CloseAll(std::vector<std::uint8_t>& out) {
  const auto now = std::chrono::system_clock::now();
  // Ends because EncodeClose erases the stream on every Closed event; the addresses kept in the
  // stream lead back to its key.
  while (!streams_.empty()) {
    const TPending close{TTrafficEvent::Closed, TTrafficChannel::Command, streams_.begin()->second.addresses, now,
                         0, 0};
    EncodeClose(close, out);
  }
}

}  // namespace halden
