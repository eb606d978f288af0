// TRecordedController: what a controller said in a recording of the link,
// read from a pcapng file and laid out on the recording's time line: the
// register replies, display images, monitor frames and the other replies,
// each with the time it arrived. Socket-free; THaldenReplay serves it.
// What it holds of a file is an index: a reply that came in one piece is
// read from the file when asked for, so that an hour of a recording takes
// tens of megabytes, not its size again.
#pragma once

#include <cstdint>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace halden::sim {

struct TRecordedReply {
  std::int64_t timeUs = 0;  // since the first packet of the recording
  // Where the whole packet (header included) is: at a byte of the file, or
  // of what the reading kept (a reply in pieces, or bytes not from a file).
  std::uint64_t at = 0;
  std::uint32_t length = 0;
  bool inFile = false;
};

// The replies' bytes: read from the recording's file when asked for, or kept.
class TRecordedBytes {
 public:
  explicit TRecordedBytes(const std::string& path = {});  // no path: every reply is kept
  bool HasFile() const { return file_.is_open(); }
  TRecordedReply Keep(std::int64_t timeUs, std::span<const std::uint8_t> bytes);
  static TRecordedReply InFile(std::int64_t timeUs, std::uint64_t at, std::size_t length);
  // Empty when the file cannot be read there any more.
  std::vector<std::uint8_t> Read(const TRecordedReply& reply) const;
  void Shrink() { kept_.shrink_to_fit(); }

 private:
  std::vector<std::uint8_t> kept_;
  mutable std::mutex mutex_;
  mutable std::ifstream file_;
};

// A connection of the recording: from the controller's answer to the
// attempt (or the recording's start, for one open before it) to its first
// FIN or reset.
struct TRecordedConnection {
  std::int64_t startUs = 0;
  std::int64_t endUs = -1;  // -1: still open when the recording ends
  bool closedByController = false;
  bool polling = false;  // the program asked it for registers
};

// A time without any connection between two that had some (a controller
// restart, a pulled cable): from the end of the last to the next start, or
// from the first of the controller's closes when it closed them all.
struct TRecordedOutage {
  std::int64_t fromUs = 0, toUs = 0;
};

struct TRecordedController {
  std::int64_t durationUs = 0;  // first to last packet of the recording
  std::vector<TRecordedReply> registers;
  std::vector<TRecordedReply> displays;
  std::vector<TRecordedReply> monitorFrames;
  std::vector<TRecordedReply> capTables, posTables, capSelf, versions;
  int monitorPeriodMs = 0;  // of the last monitor start the program sent; 0: none recorded
  std::vector<TRecordedConnection> connections;  // in order of their start
  std::vector<TRecordedOutage> outages;          // in time order

  // Reads a recording; nullopt, with the reason in error, when the file
  // cannot be read or holds no reply of the controller.
  static std::optional<TRecordedController> Load(const std::string& path, std::string& error);
  // The same for a recording's bytes; `name` starts the reasons.
  static std::optional<TRecordedController> FromBytes(std::span<const std::uint8_t> data,
                                                      const std::string& name, std::string& error);
  // A reply's bytes, the whole packet; empty when they cannot be read.
  std::vector<std::uint8_t> Bytes(const TRecordedReply& reply) const { return store->Read(reply); }
  // Shared by copies: the file stays open while one of them is left.
  std::shared_ptr<TRecordedBytes> store = std::make_shared<TRecordedBytes>();

  // The latest reply of a list at a time of the recording (the first one
  // before it starts); null when the list is empty.
  static const TRecordedReply* At(const std::vector<TRecordedReply>& replies, std::int64_t timeUs);
  // The outage at a time of the recording; null when the controller was on.
  const TRecordedOutage* OutageAt(std::int64_t timeUs) const;
  // The {specifier, value} pairs of a register reply.
  std::vector<std::pair<std::uint32_t, std::int32_t>> RegisterPairs(const TRecordedReply& reply) const;
};

}  // namespace halden::sim
