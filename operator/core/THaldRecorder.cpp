#include "THaldRecorder.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <utility>

#include "TPcapng.h"

namespace halden {
namespace {

constexpr auto kWriteInterval = std::chrono::milliseconds(200);

}  // namespace

THaldRecorder::THaldRecorder(const std::string& path, TOnFailed onFailed)
    : path_(path), onFailed_(std::move(onFailed)), file_(std::fopen(path.c_str(), "wb"), std::fclose) {
  if (!file_) throw std::runtime_error("cannot create " + path + ": " + std::strerror(errno));
  // Batches are already large; the stream's own buffer would only copy them.
  std::setvbuf(file_.get(), nullptr, _IONBF, 0);
  // The header is written at once, so that a program killed right after
  // leaves a file that capture tools open; a failure is reported by the
  // thread, like any other.
  std::vector<std::uint8_t> header;
  pcapng::AppendFileHeader(header, "HaldenApp");
  std::string headerFailed;
  if (!Write(header, {header.size()})) headerFailed = WriteFailure();
  thread_ = std::jthread([this, headerFailed](std::stop_token stop) {
    if (!headerFailed.empty()) Fail(headerFailed);
    Execute(stop);
  });
}

// The writer takes one more batch after seeing the stop, so reports made before this point are
// written before the file closes. The failure callback can still run during the join.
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
    // Only payload bytes count towards the limit, so a report without bytes is accepted even when
    // the batch is full.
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
      // If the record could not be added after its bytes were, the bytes are cut back to the old
      // end, so no bytes stay without a record.
      pending_.bytes.resize(offset);
      dropped_.fetch_add(1, std::memory_order_relaxed);
      return;
    }
    ++reported_;
    wake = pending_.bytes.size() >= kWakeBytes;
  }
  if (wake) wake_.notify_one();
}

// The target is fixed on entry, so reports that arrive during the wait don't prolong it.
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
      std::swap(batch, pending_);
      taken = reported_;
    }
    if (!failed_.load()) {
      Encode(batch, out);
      if (closeAll) CloseAll(out);
      if (!out.empty() && !Write(out, blockEnds_)) Fail(WriteFailure());
    }
    out.clear();
    blockEnds_.clear();
    batch.records.clear();
    batch.bytes.clear();
    {
      std::lock_guard lock(mutex_);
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
    return true;
  }
  // Keep the blocks that went out whole: a block cut short would make the
  // file unreadable to capture tools from that point on.
  const auto whole = std::upper_bound(blockEnds.begin(), blockEnds.end(), written);
  wholeBytes_ += whole == blockEnds.begin() ? 0 : *(whole - 1);
  return false;
}

std::string THaldRecorder::WriteFailure() const { return "cannot write " + path_ + ": " + std::strerror(errno); }

void THaldRecorder::Fail(const std::string& why) {
  failed_ = true;
  file_.reset();
  std::error_code ignored;  // a device (/dev/full) has no size to set
  if (std::filesystem::is_regular_file(path_, ignored)) std::filesystem::resize_file(path_, wholeBytes_, ignored);
  if (onFailed_) onFailed_(why);
}

THaldRecorder::TStream& THaldRecorder::StreamOf(const net::TSocketAddresses& a) {
  const TStreamKey key{a.localAddr, a.localPort, a.peerAddr, a.peerPort};
  auto it = streams_.find(key);
  if (it == streams_.end()) {
    // Initial sequence numbers only need to differ between connections.
    const std::uint32_t isn = (static_cast<std::uint32_t>(a.localPort) << 16) ^ 0x1000u;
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
        streams_.erase(key);
        Segment(out, r, true, Syn, {});
        Segment(out, r, false, Syn | Ack, {});
        Segment(out, r, true, Ack, {});
        break;
      case TTrafficEvent::Sent:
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
  if (s.peerClosed) {
    Segment(out, r, false, Ack, {});
  } else {
    Segment(out, r, false, Fin | Ack, {});
    Segment(out, r, true, Ack, {});
  }
  streams_.erase(it);
}

void THaldRecorder::CloseAll(std::vector<std::uint8_t>& out) {
  const auto now = std::chrono::system_clock::now();
  while (!streams_.empty()) {
    const TPending close{TTrafficEvent::Closed, TTrafficChannel::Command, streams_.begin()->second.addresses, now,
                         0, 0};
    EncodeClose(close, out);
  }
}

}  // namespace halden
