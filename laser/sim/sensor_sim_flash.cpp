/*
 * Turns the simulator's flash files into text and back, and moves that text to and from disk.
 * Saving formats the whole map, writes it to a temporary and renames that over the target; loading
 * parses the whole text into a map of its own and merges it once everything in it has parsed. A
 * malformed text therefore leaves the caller's files as they were. Parsing reports failure as an
 * empty optional, the disk functions as false plus a message in `error`.
 */
#include "sensor_sim_flash.h"

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "fileBlock.h"

namespace sensor_sim {
namespace {

// Two digits make one byte, the high half first: "1f" gives 1 and 15, so 1 << 4 | 15 = 31. An
// empty string gives an empty vector rather than nullopt, which lets a file without content load.
std::optional<std::vector<std::uint8_t>> ParseHex(const std::string& hex) {
  if (hex.size() % 2 != 0) return std::nullopt;
  auto digit = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
  };
  std::vector<std::uint8_t> bytes;
  bytes.reserve(hex.size() / 2);
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    const int high = digit(hex[i]);
    const int low = digit(hex[i + 1]);
    if (high < 0 || low < 0) return std::nullopt;
    bytes.push_back(static_cast<std::uint8_t>(high << 4 | low));
  }
  return bytes;
}

}  // namespace

std::string FormatFlashFile(const FlashFiles& files) {
  std::string text;
  for (const auto& [type, payload] : files) {
    text += type;
    text += ' ';
    for (std::uint8_t b : payload) {
      char hex[3];
      std::snprintf(hex, sizeof hex, "%02X", b);
      text += hex;
    }
    text += '\n';
  }
  return text;
}

std::optional<FlashFiles> ParseFlashFile(const std::string& text) {
  FlashFiles files;
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream fields(line);
    std::string type, hex, extra;
    if (!(fields >> type)) continue;  // blank line
    fields >> hex;                    // an empty file has no hex field
    if (fields >> extra) return std::nullopt;
    if (!vexo_detail::FileTypeCodeOf(type)) return std::nullopt;
    auto payload = ParseHex(hex);
    if (!payload || payload->size() > static_cast<std::size_t>(vexo_detail::kMaxFilePayload)) return std::nullopt;
    // A type named on two lines keeps the payload of the later one.
    files[type] = std::move(*payload);
  }
  return files;
}

bool LoadFlashFile(const std::string& path, FlashFiles& files, std::string& error) {
  std::error_code ignored;
  if (!std::filesystem::exists(path, ignored)) return true;
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    error = "cannot read " + path;
    return false;
  }
  std::ostringstream text;
  text << in.rdbuf();
  auto loaded = ParseFlashFile(text.str());
  if (!loaded) {
    error = path + " is not a flash file (lines of: devi|prog|cali|back HEX)";
    return false;
  }
  // Types the text does not name keep the payload they had in `files`.
  for (auto& [type, payload] : *loaded) files[type] = std::move(payload);
  return true;
}

bool SaveFlashFile(const std::string& path, const FlashFiles& files, std::string& error) {
  const std::string temporary = path + ".tmp";
  {
    // The enclosing block closes the stream before the rename, which Windows can refuse for a file
    // still open.
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    out << FormatFlashFile(files);
    if (!out.flush()) {
      error = "cannot write " + temporary;
      return false;
    }
  }
  // std::filesystem::rename replaces an existing file on Windows too, where
  // std::rename refuses to.
  std::error_code failure;
  std::filesystem::rename(temporary, path, failure);
  if (failure) {
    error = "cannot replace " + path + ": " + failure.message();
    return false;
  }
  return true;
}

}  // namespace sensor_sim
