// sensor-sim: prints what the host opens as its first line (the
// pseudo-terminal's device path; on Windows the port's name), then answers
// the host until it is told to stop (SIGINT, SIGTERM, SIGHUP; Ctrl+C).
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <iostream>
#include <string>
#include <string_view>
#include <vector>

#include "sensor_sim.h"
#include "sensor_sim_flash.h"
#include "sensor_sim_line.h"

namespace {

// Filled by the options' apply functions while main walks the arguments, and handed to the
// simulator once all of them have parsed.
struct Settings {
  sensor_sim::Behaviour behaviour;
  sensor_sim::SensorState state;
  std::string flashPath;  // empty: the flash files live in memory only
  std::string frameLogPath;  // empty: received frames are not logged
  std::string port;  // Windows: the serial port to answer on
};

// One row of the command line. An empty valueName means that main does not consume the next
// argument and passes an empty text to apply; apply returns false for a value it does not accept,
// which ends the program.
struct Option {
  std::string_view name;
  std::string_view valueName;  // empty: a switch
  std::string_view help;
  std::function<bool(Settings&, const std::string&)> apply;
};

// The number must take up the whole text: for "12x" stol uses 2 of 3 characters, so the result is
// false. stol throws when there are no digits or the number does not fit a long, and that counts
// as a bad value too. `value` may have been changed even when the result is false.
bool ParseInt(const std::string& text, long min, long max, long& value) {
  try {
    std::size_t used = 0;
    value = std::stol(text, &used);
    return used == text.size() && value >= min && value <= max;
  } catch (const std::exception&) {
    return false;
  }
}

// Builds the apply function of a numeric option: `group` picks the part of Settings and `member`
// the field in it. The limits must fit the field's type, because the cast does not check. With 1
// and 255 for the error code, "0" is refused and "255" is stored.
template <typename T>
std::function<bool(Settings&, const std::string&)> IntInto(T Settings::*group, auto member, long min, long max) {
  // Captured by copy, since the function lives on in the option table after the parameters are
  // gone.
  return [=](Settings& s, const std::string& text) {
    long value = 0;
    if (!ParseInt(text, min, max, value)) return false;
    (s.*group).*member = static_cast<std::remove_reference_t<decltype((s.*group).*member)>>(value);
    return true;
  };
}

// Takes a plain function pointer, so the lambdas passed here cannot capture anything. The text is
// ignored, as a switch has no value.
std::function<bool(Settings&, const std::string&)> Switch(void (*set)(Settings&)) {
  return [set](Settings& s, const std::string&) {
    set(s);
    return true;
  };
}

bool IsFileType(const std::string& text) { return text == "devi" || text == "prog" || text == "cali" || text == "back"; }

// An option that names one flash file.
std::function<bool(Settings&, const std::string&)> FileTypeInto(std::string sensor_sim::Behaviour::*member) {
  return [member](Settings& s, const std::string& text) {
    if (!IsFileType(text)) return false;
    s.behaviour.*member = text;
    return true;
  };
}

// "--stored-length TYPE=N"
bool ApplyStoredLength(Settings& s, const std::string& text) {
  const auto equals = text.find('=');
  long value = 0;
  // The whole 32-bit range is allowed, negative numbers included, so "prog=-5" stores the type
  // "prog" and the length -5. The settings change only after both halves have passed.
  if (equals == std::string::npos || !IsFileType(text.substr(0, equals)) ||
      !ParseInt(text.substr(equals + 1), INT32_MIN, INT32_MAX, value))
    return false;
  s.behaviour.storedLengthType = text.substr(0, equals);
  s.behaviour.storedLength = static_cast<std::int32_t>(value);
  return true;
}

// "--late-file TYPE=MS"
bool ApplyLateFile(Settings& s, const std::string& text) {
  const auto equals = text.find('=');
  long value = 0;
  // The delay may be 0 to 60000 ms, so a minute at most.
  if (equals == std::string::npos || !IsFileType(text.substr(0, equals)) ||
      !ParseInt(text.substr(equals + 1), 0, 60'000, value))
    return false;
  s.behaviour.lateFileType = text.substr(0, equals);
  s.behaviour.lateFileDelay = std::chrono::milliseconds(value);
  return true;
}

// "--answer-file TYPE=OTHER"
bool ApplyAnswerFile(Settings& s, const std::string& text) {
  const auto equals = text.find('=');
  // The test for a missing '=' has to come first. Without it "prog" would pass as "prog=prog":
  // substr up to npos is the whole text, and npos + 1 wraps to 0, which gives the whole text
  // again.
  if (equals == std::string::npos || !IsFileType(text.substr(0, equals)) ||
      !IsFileType(text.substr(equals + 1)))
    return false;
  s.behaviour.answerFileType = text.substr(0, equals);
  s.behaviour.answerFileWith = text.substr(equals + 1);
  return true;
}

// A word outside the table leaves the result already set untouched.
bool ApplyUpdateResult(Settings& s, const std::string& text) {
  using Result = sensor_sim::Behaviour::UpdateResult;
  static const std::map<std::string, Result> kResults = {
      {"ok", Result::kSuccess}, {"fail", Result::kFailure}, {"ff", Result::kLeadingFf}, {"none", Result::kNone}};
  const auto found = kResults.find(text);
  if (found == kResults.end()) return false;
  s.behaviour.updateResult = found->second;
  return true;
}

// Both the argument loop in main and PrintUsage work from this table, so a new row is parsed and
// documented at once. It is static because main keeps a pointer to a row while it applies it.
const std::vector<Option>& Options() {
  using sensor_sim::Behaviour;
  using sensor_sim::SensorState;
  static const std::vector<Option> options = {
#ifdef _WIN32
      {"--port", "NAME", "answer on serial port NAME (COM7: one end of a null-modem pair; the host opens the other)",
       [](Settings& s, const std::string& text) { return !(s.port = text).empty(); }},
#endif
      {"--delay-ms", "N", "answer every command N ms late",
       [](Settings& s, const std::string& text) {
         long value = 0;
         if (!ParseInt(text, 0, 60'000, value)) return false;
         s.behaviour.replyDelay = std::chrono::milliseconds(value);
         return true;
       }},
      {"--bad-crc", "", "answer with a wrong frame CRC",
       Switch([](Settings& s) { s.behaviour.corruptCrc = true; })},
      {"--error-code", "N", "answer every command with device error code N (1-255)",
       IntInto(&Settings::behaviour, &Behaviour::errorCode, 1, 255)},
      {"--silent", "", "answer nothing", Switch([](Settings& s) { s.behaviour.silent = true; })},
      {"--temperature", "N", "raw temperature reported by status (-32768..32767, default 235)",
       IntInto(&Settings::state, &SensorState::temperature, -32768, 32767)},
      {"--humidity", "N", "raw humidity reported by status (0..255, default 41)",
       IntInto(&Settings::state, &SensorState::humidity, 0, 255)},
      {"--invalid-data", "", "status says temperature and humidity are not valid",
       Switch([](Settings& s) { s.state.dataValid = false; })},
      {"--sensor-fault", "", "status reports the sensor as not ready",
       Switch([](Settings& s) { s.state.sensorOk = false; })},
      {"--flash", "FILE", "keep the flash files in FILE (read at start, rewritten after every write)",
       [](Settings& s, const std::string& text) { return !(s.flashPath = text).empty(); }},
      {"--frame-log", "FILE", "append every received frame to FILE, one line of hexadecimal bytes each",
       [](Settings& s, const std::string& text) { return !(s.frameLogPath = text).empty(); }},
      {"--fail-check", "TYPE", "file TYPE (devi, prog, cali, back) fails the flash check on read and write",
       FileTypeInto(&Behaviour::failCheckType)},
      {"--stored-length", "TYPE=N", "reads of file TYPE carry the length N", ApplyStoredLength},
      {"--bad-extra-crc", "TYPE", "reads of file TYPE carry a wrong extra-information CRC",
       FileTypeInto(&Behaviour::badExtraCrcType)},
      {"--refuse-write", "", "refuse every file write announcement",
       Switch([](Settings& s) { s.behaviour.refuseFileWrite = true; })},
      {"--refuse-update", "", "refuse every firmware update announcement",
       Switch([](Settings& s) { s.behaviour.refuseUpdate = true; })},
      {"--late-file", "TYPE=MS", "answer reads of file TYPE MS ms late (after the host's window)",
       ApplyLateFile},
      {"--answer-file", "TYPE=OTHER", "answer reads of file TYPE with the block of file OTHER",
       ApplyAnswerFile},
      {"--update-result", "R", "answer an image with R: ok, fail, ff (success behind a leading 0xFF) or none",
       ApplyUpdateResult},
  };
  return options;
}

// Loads the flash files from `path` and saves them there after every write.
bool UseFlashFile(sensor_sim::SensorSimulator& simulator, const std::string& path) {
  return simulator.With([&](sensor_sim::SensorProtocol& p) {
    std::string error;
    // Loading comes first, as saving first would overwrite the stored files with what the
    // simulator holds. The save right after it creates a file that does not exist yet, and shows
    // at the start rather than at the first write whether the path can be written.
    if (!sensor_sim::LoadFlashFile(path, p.files, error) || !sensor_sim::SaveFlashFile(path, p.files, error)) {
      std::fprintf(stderr, "sensor-sim: %s\n", error.c_str());
      return false;
    }
    // The path is copied into the callback, which is called long after this function has returned.
    p.onFilesChanged = [path](const sensor_sim::FlashFiles& files) {
      std::string error;
      // A save that fails here is reported and the simulator goes on answering.
      if (!sensor_sim::SaveFlashFile(path, files, error)) std::fprintf(stderr, "sensor-sim: %s\n", error.c_str());
    };
    return true;
  });
}

// Appends each received frame to `path` as it arrives, so that a test in
// another process (a Windows test under Wine) sees what the sensor got.
bool LogFrames(sensor_sim::SensorSimulator& simulator, const std::string& path) {
  // Append mode keeps the frames that earlier runs logged.
  std::FILE* log = std::fopen(path.c_str(), "a");
  if (!log) {
    std::fprintf(stderr, "sensor-sim: cannot write %s\n", path.c_str());
    return false;
  }
  simulator.With([log](sensor_sim::SensorProtocol& p) {
    p.onFrame = [log](const sensor_sim::Bytes& frame) {
      // The first byte goes without a leading space, so the bytes 16, 1 and 15 become "10 01 0F".
      for (std::size_t i = 0; i < frame.size(); ++i) std::fprintf(log, i ? " %02X" : "%02X", frame[i]);
      std::fputc('\n', log);
      // Without the flush, stdio could hold finished lines in its buffer where a reader in another
      // process does not see them.
      std::fflush(log);
    };
  });
  return true;
}

// Goes to stdout when the user asked for help and to stderr after a mistake, so that a program
// reading the first line of stdout does not take the usage for a device path.
void PrintUsage(std::FILE* to) {
#ifdef _WIN32
  std::fprintf(to, "usage: sensor-sim --port NAME [options]\n"
                   "Simulated laser sensor on a serial port; prints the port's name first.\n\n");
#else
  std::fprintf(to, "usage: sensor-sim [options]\n"
                   "Simulated laser sensor on a pseudo-terminal; prints the device path first.\n\n");
#endif
  for (const auto& option : Options()) {
    // Name and value name are joined before padding, so they share one column of 24: "--delay-ms
    // N" has 12 characters and gets 12 spaces.
    const std::string head = std::string(option.name) + (option.valueName.empty() ? "" : " ") +
                             std::string(option.valueName);
    std::fprintf(to, "  %-24s %s\n", head.c_str(), std::string(option.help).c_str());
  }
  // Printed separately because main handles this option itself and it has no row in the table.
  std::fprintf(to, "  %-24s %s\n", "--version", "print the version and exit");
}

}  // namespace

// Returns 0 after a stop request, the help or the version, 1 when the line, the flash file or the
// frame log cannot be set up, and 2 for a mistake on the command line.
int main(int argc, char** argv) {
  Settings settings;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "-h" || arg == "--help") {
      PrintUsage(stdout);
      return 0;
    }
    if (arg == "--version") {
      std::printf("sensor-sim " VEXO_LASER_VERSION "\n");
      return 0;
    }
    const Option* option = nullptr;
    for (const auto& candidate : Options()) {
      // Names must match exactly, so "--delay-ms=5" is unknown: the value has to be an argument of
      // its own.
      if (candidate.name == arg) option = &candidate;
    }
    if (!option) {
      std::fprintf(stderr, "sensor-sim: unknown option '%s'\n", argv[i]);
      PrintUsage(stderr);
      return 2;
    }
    std::string value;
    if (!option->valueName.empty()) {
      if (i + 1 >= argc) {
        std::fprintf(stderr, "sensor-sim: %s needs a value\n", argv[i]);
        return 2;
      }
      // The next argument is taken as it stands, even with a leading dash, so that "--temperature
      // -40" works. Advancing `i` keeps the loop from reading it as an option.
      value = argv[++i];
    }
    if (!option->apply(settings, value)) {
      std::fprintf(stderr, "sensor-sim: bad value '%s' for %s\n", value.c_str(), std::string(option->name).c_str());
      return 2;
    }
  }

#ifdef _WIN32
  if (settings.port.empty()) {
    std::fprintf(stderr, "sensor-sim: which serial port? (--port COM7)\n");
    PrintUsage(stderr);
    return 2;
  }
#endif
  // From here on a stop request is remembered, so one that arrives during the setup below ends the
  // wait as soon as it begins.
  sensor_sim::PrepareForStopRequest();

  try {
    sensor_sim::SensorSimulator simulator(sensor_sim::OpenLine(settings.port), settings.behaviour);
    // The state, the flash files and the frame log are in place before the path is printed, so a
    // host that waits for that line meets the simulator as configured.
    simulator.With([&](sensor_sim::SensorProtocol& p) { p.state = settings.state; });
    // Both helpers have printed their reason already, so nothing is added here.
    if (!settings.flashPath.empty() && !UseFlashFile(simulator, settings.flashPath)) return 1;
    if (!settings.frameLogPath.empty() && !LogFrames(simulator, settings.frameLogPath)) return 1;
    std::printf("%s\n", simulator.DevicePath().c_str());
    // Into a pipe stdout is normally buffered in full, and a parent waiting for the first line, as
    // SimProcess does, would block without this flush.
    std::fflush(stdout);
    // The simulator lives in the try block, so it is destroyed when this wait returns and the
    // block ends.
    sensor_sim::WaitForStopRequest();
  } catch (const std::exception& e) {
    // A line that cannot be opened ends up here, since OpenLine throws with the system's reason.
    std::fprintf(stderr, "sensor-sim: %s\n", e.what());
    return 1;
  }
  return 0;
}
