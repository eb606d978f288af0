// TRecordedController: what a controller said in a recording of the link,
// read from a pcapng file and laid out on the recording's time line: the
// register replies, display images, monitor frames and the other replies,
// each with the time it arrived. Socket-free; THaldenReplay serves it.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace halden::sim {

struct TRecordedReply {
  std::int64_t timeUs = 0;          // since the first packet of the recording
  std::vector<std::uint8_t> bytes;  // the whole packet, header included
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
// restart, a pulled cable): from the end of the last to the next start.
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
  // The latest reply of a list at a time of the recording (the first one
  // before it starts); null when the list is empty.
  static const TRecordedReply* At(const std::vector<TRecordedReply>& replies, std::int64_t timeUs);
  // The outage at a time of the recording; null when the controller was on.
  const TRecordedOutage* OutageAt(std::int64_t timeUs) const;
  // The {specifier, value} pairs of a register reply.
  static std::vector<std::pair<std::uint32_t, std::int32_t>> RegisterPairs(const TRecordedReply& reply);
};

}  // namespace halden::sim
