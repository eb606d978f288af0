// laserctl: the sensor library from the command line.
//
//   laserctl [--fast] [--quiet] ports
//   laserctl [--fast] [--quiet] --port PATH status | laser on [--word N] [--byte N] | laser off
//                        | camera on | camera off | reset
//                        | info | info set TEXT | prog
//                        | cali save FILE | cali load [FILE] | update IMAGE
//
// Exit status: 0 success, 1 the operation failed, 2 bad usage. The library
// reports failures through vexoFunctions (standard error).
#include <csignal>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "laserctl.h"

namespace {

using laserctl::Command;
using laserctl::FileCommands;
using laserctl::Invocation;
using laserctl::kFailed;
using laserctl::kOk;
using laserctl::kUsage;
using laserctl::PortUse;
using laserctl::Result;

// "--name N" pairs after the command words.
std::optional<std::map<std::string, long>> ParseNumbers(const std::vector<std::string>& options,
                                                        const std::vector<std::string_view>& allowed) {
  std::map<std::string, long> values;
  for (std::size_t i = 0; i < options.size(); i += 2) {
    bool known = false;
    for (auto name : allowed) known = known || options[i] == name;
    if (!known || i + 1 >= options.size()) return std::nullopt;
    try {
      std::size_t used = 0;
      values[options[i]] = std::stol(options[i + 1], &used, 0);
      if (used != options[i + 1].size()) return std::nullopt;
    } catch (const std::exception&) {
      return std::nullopt;
    }
  }
  return values;
}

int RunPorts(TSerialComClass& sensor, const Invocation&, bool&) {
  std::vector<std::string> ports;
  sensor.ENumPortNew(ports);
  for (const auto& port : ports) std::printf("%s\n", port.c_str());
  return kOk;
}

int RunStatus(TSerialComClass& sensor, const Invocation&, bool&) {
  TDeviceSensorStatus status;
  if (!sensor.getDeviceSensorStatus(status)) return kFailed;
  std::printf("status: %s\ntemperature: %d (raw sensor value)\nhumidity: %d (raw sensor value)\n",
              status.sensorStatus ? "ready" : "not ready", status.temperature, status.humidity);
  return kOk;
}

int RunLaserOn(TSerialComClass& sensor, const Invocation& call, bool& keepLaser) {
  const auto numbers = ParseNumbers(call.options, {"--word", "--byte"});
  if (!numbers) return kUsage;
  const auto value = [&](const char* name, long fallback) {
    const auto it = numbers->find(name);
    return it == numbers->end() ? fallback : it->second;
  };
  const long word = value("--word", 1000);
  const long byte = value("--byte", 50);
  // The frame carries 16 and 8 bits: a larger value would go out cut.
  if (word < 0 || word > 0xFFFF || byte < 0 || byte > 0xFF) {
    std::fprintf(stderr, "laserctl: --word takes 0..65535 and --byte 0..255\n");
    return kUsage;
  }
  keepLaser = sensor.openDeviceLaser(call.port, static_cast<int>(word), static_cast<int>(byte));
  return Result(keepLaser);
}

const std::vector<Command>& Commands() {
  static const std::vector<Command> commands = [] {
    std::vector<Command> all = {
      {{"ports"}, "ports", PortUse::kNone, RunPorts, true},
      {{"status"}, "--port PATH status", PortUse::kOpenFirst, RunStatus, true},
      {{"laser", "on"}, "--port PATH laser on [--word N] [--byte N]   (defaults 1000 and 50)", PortUse::kOpensItself,
       RunLaserOn},
      {{"laser", "off"},
       "--port PATH laser off",
       PortUse::kOpenFirst,
       [](TSerialComClass& s, const Invocation&, bool&) { return Result(s.setPwmEnable(false)); }},
      {{"camera", "on"},
       "--port PATH camera on",
       PortUse::kOpenFirst,
       [](TSerialComClass& s, const Invocation&, bool&) { return Result(s.setDeviceCameraStatus(true)); }},
      {{"camera", "off"},
       "--port PATH camera off",
       PortUse::kOpenFirst,
       [](TSerialComClass& s, const Invocation&, bool&) { return Result(s.setDeviceCameraStatus(false)); }},
      {{"reset"},
       "--port PATH reset",
       PortUse::kOpenFirst,
       [](TSerialComClass& s, const Invocation&, bool&) { return Result(s.resetDevice()); }},
    };
    const auto& files = FileCommands();
    all.insert(all.end(), files.begin(), files.end());
    return all;
  }();
  return commands;
}

// The usage on `to`: standard output when asked for, standard error after a
// mistake.
int Usage(const char* why, std::FILE* to = stderr) {
  if (why) std::fprintf(stderr, "laserctl: %s\n", why);
  std::fprintf(to, "usage:\n");
  for (const auto& command : Commands()) std::fprintf(to, "  laserctl %s\n", std::string(command.usage).c_str());
  std::fprintf(to,
               "options:\n"
               "  --fast      end each exchange as soon as the whole reply is in\n"
               "  --quiet     no write trace on standard output\n"
               "  --version   the version\n");
  return kUsage;
}

std::string Words(const Command& command) {
  std::string words;
  for (auto word : command.words) words += (words.empty() ? "" : " ") + std::string(word);
  return words;
}

// The command whose words start `args`, longest first.
const Command* FindCommand(const std::vector<std::string>& args, std::size_t& used) {
  const Command* best = nullptr;
  for (const auto& command : Commands()) {
    if (command.words.size() > args.size()) continue;
    bool match = true;
    for (std::size_t i = 0; i < command.words.size(); ++i) match = match && args[i] == command.words[i];
    if (match && (!best || command.words.size() > best->words.size())) best = &command;
  }
  used = best ? best->words.size() : 0;
  return best;
}

// After a failed open: the library has said that it failed, this says why.
int ExplainPort(TSerialComClass& sensor, const std::string& port) {
  std::vector<std::string> ports;
  sensor.ENumPortNew(ports);
  const std::string why = laserctl::WhyPortCannotOpen(port, ports);
  if (!why.empty()) std::fprintf(stderr, "laserctl: %s\n", why.c_str());
  return kFailed;
}

}  // namespace

int main(int argc, char** argv) {
#if defined(SIGPIPE)
  // "laserctl ... | head": a reader that goes away must not end a transfer
  // half-way; a write to it simply fails.
  std::signal(SIGPIPE, SIG_IGN);
#endif
  Invocation call;
  std::vector<std::string> args;
  bool fast = false;
  bool quiet = false;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "-h" || arg == "--help") return Usage(nullptr, stdout), kOk;
    if (arg == "--version") {
      std::printf("laserctl %s\n", VEXO_LASER_VERSION);
      return kOk;
    }
    if (arg == "--fast" || arg == "--quiet") {
      (arg == "--fast" ? fast : quiet) = true;
      continue;
    }
    if (arg == "--port") {
      if (i + 1 >= argc) return Usage("--port needs a device path");
      call.port = argv[++i];
      continue;
    }
    args.emplace_back(arg);
  }
  std::size_t used = 0;
  const Command* command = FindCommand(args, used);
  if (!command) return Usage(args.empty() ? "no command given" : "unknown command");
  call.options.assign(args.begin() + static_cast<std::ptrdiff_t>(used), args.end());
  if (command->port != PortUse::kNone && call.port.empty()) return Usage("this command needs --port PATH");

  if (command->before) {
    const int checked = command->before(call);
    if (checked == kUsage) return Usage("bad options for this command");
    if (checked != kOk) return checked;
  }
  TSerialComClass& sensor = *SerialCom();
  sensor.setFastExchange(fast);
  if (quiet) sensor.setTrace(false);
  bool keepLaser = false;
  if (command->port == PortUse::kOpenFirst && !sensor.openPort(call.port)) return ExplainPort(sensor, call.port);
  const int status = command->run(sensor, call, keepLaser);
  if (status == kUsage) return Usage("bad options for this command");
  if (command->port == PortUse::kOpensItself && !sensor.isPortOn()) return ExplainPort(sensor, call.port);
  // Closing switches a laser off that this run switched on; "laser on" is
  // meant to last, so then the port is simply released at exit.
  if (command->port != PortUse::kNone && !keepLaser && sensor.closePort() != 1) return kFailed;
  if (status == kOk && !command->reports) std::printf("%s: done\n", Words(*command).c_str());
  return status;
}
