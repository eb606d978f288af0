// sensor-sim: prints the pseudo-terminal's device path as its first line,
// then answers the host until SIGINT or SIGTERM.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <iostream>
#include <string>
#include <string_view>
#include <vector>

#include "sensor_sim.h"

namespace {

// Filled from the command line before the simulator exists. The behaviour goes to its constructor,
// while the state is copied into the protocol afterwards.
struct Settings {
  sensor_sim::Behaviour behaviour;
  sensor_sim::SensorState state;
};

// One table entry serves both the parser and the help text. `apply` gets the value as text, or an
// empty string for a switch, and returns false to refuse it.
struct Option {
  std::string_view name;
  std::string_view valueName;  // empty: a switch
  std::string_view help;
  std::function<bool(Settings&, const std::string&)> apply;
};

// The whole text must be a number: "12x" is refused because only 2 of its 3 characters are used.
// Text without digits or beyond the range of long makes stol throw, which also counts as refused.
// `value` may already be changed when the answer is false.
bool ParseInt(const std::string& text, long min, long max, long& value) {
  try {
    std::size_t used = 0;
    value = std::stol(text, &used);
    return used == text.size() && value >= min && value <= max;
  } catch (const std::exception&) {
    return false;
  }
}

// Builds a setter for one field: `group` picks the part of Settings and `member` the field inside
// it. The cast narrows without a check of its own, so min and max must lie within the range of the
// field's type.
template <typename T>
std::function<bool(Settings&, const std::string&)> IntInto(T Settings::*group, auto member, long min, long max) {
  return [=](Settings& s, const std::string& text) {
    long value = 0;
    if (!ParseInt(text, min, max, value)) return false;
    (s.*group).*member = static_cast<std::remove_reference_t<decltype((s.*group).*member)>>(value);
    return true;
  };
}

// The lambdas passed in capture nothing, which is what lets them convert to a plain function
// pointer.
std::function<bool(Settings&, const std::string&)> Switch(void (*set)(Settings&)) {
  return [set](Settings& s, const std::string&) {
    set(s);
    return true;
  };
}

// Built once and kept until the program ends, so main can hold a pointer to an entry.
const std::vector<Option>& Options() {
  using sensor_sim::Behaviour;
  using sensor_sim::SensorState;
  static const std::vector<Option> options = {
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
  };
  return options;
}

void PrintUsage(std::FILE* to) {
  std::fprintf(to, "usage: sensor-sim [options]\n"
                   "Simulated laser sensor on a pseudo-terminal; prints the device path first.\n\n");
  for (const auto& option : Options()) {
    // Name and value are joined first so that they are padded to 20 columns as one piece, as in
    // "--delay-ms N".
    const std::string head = std::string(option.name) + (option.valueName.empty() ? "" : " ") +
                             std::string(option.valueName);
    std::fprintf(to, "  %-20s %s\n", head.c_str(), std::string(option.help).c_str());
  }
}

}  // namespace

// The exit code is 0 after help or a stop signal, 1 when the simulator fails and 2 for a wrong
// command line. All options are applied before the simulator starts.
int main(int argc, char** argv) {
  Settings settings;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "-h" || arg == "--help") {
      PrintUsage(stdout);
      return 0;
    }
    const Option* option = nullptr;
    for (const auto& candidate : Options()) {
      // Names must match in full, so "--delay-ms=5" is unknown; the value is a separate word.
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
      // The next word is taken whatever it looks like, which lets "--temperature -100" pass a
      // negative number.
      value = argv[++i];
    }
    if (!option->apply(settings, value)) {
      std::fprintf(stderr, "sensor-sim: bad value '%s' for %s\n", value.c_str(), std::string(option->name).c_str());
      return 2;
    }
  }

  // Block the stop signals before the worker starts so that only sigwait
  // below receives them.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  sigaddset(&stopSignals, SIGHUP);
  // A new thread inherits the signal mask of the thread that creates it, so this has to stay ahead
  // of the simulator's construction.
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

  try {
    sensor_sim::SensorSimulator simulator(settings.behaviour);
    // The state is in place before the path is printed, so a host that waits for the path never
    // meets the default values.
    simulator.With([&](sensor_sim::SensorProtocol& p) { p.state = settings.state; });
    std::printf("%s\n", simulator.DevicePath().c_str());
    // Into a pipe, stdout is buffered in full; without the flush a script waiting for the first
    // line would not see it until the simulator ends.
    std::fflush(stdout);
    int signal = 0;
    // Waits here until a stop signal arrives; leaving the block then destroys the simulator.
    sigwait(&stopSignals, &signal);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "sensor-sim: %s\n", e.what());
    return 1;
  }
  return 0;
}
