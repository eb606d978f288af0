// Matrix files as `laserctl cali save FILE` reads them: arbitrary bytes as a
// .yml, .yaml or .json file go through laserctl's own command to a sensor on
// a pseudo-terminal that accepts every file block. A file that holds no
// usable matrix must end in exit status 1, never a crash; a file that is
// accepted must reach the sensor as a 96-byte matrix payload.
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "fileBlock.h"
#include "frame.h"
#include "laserctl.h"
#include "sensor_on_pty.h"

using namespace halden::fuzz;

namespace {

SensorOnPty& Env() {
  static SensorOnPty env;
  return env;
}

const laserctl::Command& CaliSave() {
  const auto& commands = laserctl::FileCommands();
  const auto it = std::find_if(commands.begin(), commands.end(), [](const laserctl::Command& c) {
    return c.words == std::vector<std::string_view>{"cali", "save"};
  });
  FUZZ_CHECK(it != commands.end(), "laserctl has no 'cali save'");
  return *it;
}

// A sensor that takes the write announcement and confirms the file block.
SensorScript AcceptingSensor() {
  std::vector<std::uint8_t> accept(16), confirm(16);
  vexo_detail::BuildCommandFrame(accept.data(), 0x83, 0x01, {0x01});
  vexo_detail::BuildCommandFrame(confirm.data(), 0x83, 0x01, {0x00, 0x00, 0x01});
  return SensorScript{{accept, confirm}};
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  Env();
  return 0;
}

// Input: byte 0 picks the file name's extension, the rest is the file.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  static const char* const kExtensions[] = {".yml", ".yaml", ".json"};
  const std::filesystem::path path =
      std::filesystem::temp_directory_path() /
      ("halden-fuzz-matrix-" + std::to_string(::getpid()) + kExtensions[data[0] % 3]);
  {
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    file.write(reinterpret_cast<const char*>(data + 1), static_cast<std::streamsize>(size - 1));
  }
  const laserctl::Invocation call{"", {path.string()}};
  bool keepLaser = false;
  const int status = Env().Run(
      AcceptingSensor(), [&](TSerialComClass& sensor) { return CaliSave().run(sensor, call, keepLaser); });
  std::filesystem::remove(path);
  FUZZ_CHECK(status == laserctl::kOk || status == laserctl::kFailed, "exit status %d", status);
  if (status == laserctl::kOk) {
    const auto& written = Env().Written();
    constexpr std::size_t kAnnouncement = vexo_detail::kCommandFrameLength;
    FUZZ_CHECK(written.size() == kAnnouncement + vexo_detail::kFileBlockSize, "wrote %zu bytes",
               written.size());
    FUZZ_CHECK(vexo_detail::PayloadLengthOf(written.data() + kAnnouncement) == 96, "payload is not 96 bytes");
  }
  return 0;
}
