// sensor-sim's flash on disk: the files "devi", "prog", "cali" and "back"
// as text, one "type HEX" line per file, so that what a host stored
// survives a restart of the simulator.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace sensor_sim {

using FlashFiles = std::map<std::string, std::vector<std::uint8_t>>;

std::string FormatFlashFile(const FlashFiles& files);
// Nothing for a malformed text: an unknown type, bad hexadecimal, a payload
// longer than a file block holds.
std::optional<FlashFiles> ParseFlashFile(const std::string& text);

// Reads `path` into `files`, replacing the types it names. True when the file
// does not exist yet (nothing to load) or was read; false with `error` set
// when it cannot be read or is malformed.
bool LoadFlashFile(const std::string& path, FlashFiles& files, std::string& error);
// Writes all files through a temporary, so a crash never leaves half a file.
bool SaveFlashFile(const std::string& path, const FlashFiles& files, std::string& error);

}  // namespace sensor_sim
