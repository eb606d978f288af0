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

struct TRecordedController {
  std::int64_t durationUs = 0;  // first to last packet of the recording
  std::vector<TRecordedReply> registers;
  std::vector<TRecordedReply> displays;
  std::vector<TRecordedReply> monitorFrames;
  std::vector<TRecordedReply> capTables, posTables, capSelf, versions;
  int monitorPeriodMs = 0;  // of the last monitor start the program sent; 0: none recorded

  // Reads a recording; nullopt, with the reason in error, when the file
  // cannot be read or holds no reply of the controller.
  static std::optional<TRecordedController> Load(const std::string& path, std::string& error);
  // The same for a recording's bytes; `name` starts the reasons.
  static std::optional<TRecordedController> FromBytes(std::span<const std::uint8_t> data,
                                                      const std::string& name, std::string& error);
  // The latest reply of a list at a time of the recording (the first one
  // before it starts); null when the list is empty.
  static const TRecordedReply* At(const std::vector<TRecordedReply>& replies, std::int64_t timeUs);
  // The {specifier, value} pairs of a register reply.
  static std::vector<std::pair<std::uint32_t, std::int32_t>> RegisterPairs(const TRecordedReply& reply);
};

}  // namespace halden::sim
