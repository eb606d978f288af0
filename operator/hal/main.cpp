// halden: the height controller as a LinuxCNC user-space HAL component.
// It keeps the driver's two channels to the controller, shows the height and
// the link's state on output pins and sends key presses, key releases and
// moves on the edges of its input pins. SIGTERM (halcmd unload, LinuxCNC's
// shutdown) or SIGINT ends it: the driver closes its connections, the
// component leaves HAL, and the status is 0.
#include <hal.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <ctime>
#include <exception>
#include <string>
#include <vector>

#include "THaldenHalArgs.h"
#include "THaldenHalComponent.h"

namespace {

using namespace halden::hal;

struct THalPins {
  hal_bit_t* connected;
  hal_s32_t* state;
  hal_float_t* zHeight;
  hal_float_t* registerRate;
  hal_u32_t* errorCount;
  hal_s32_t* heightState;
  hal_float_t* replyAge;
  hal_s32_t* zAgeMs;
  hal_bit_t* enable;
  hal_bit_t* move;
  hal_float_t* moveTo;
  hal_bit_t* keys[HalKeys.size()];
};

// Creates every pin; false (with HAL's message on stderr) when one fails.
bool MakePins(THalPins& p, int comp, const char* n) {
  bool ok = hal_pin_bit_newf(HAL_OUT, &p.connected, comp, "%s.connected", n) == 0 &&
            hal_pin_s32_newf(HAL_OUT, &p.state, comp, "%s.state", n) == 0 &&
            hal_pin_float_newf(HAL_OUT, &p.zHeight, comp, "%s.z-height", n) == 0 &&
            hal_pin_float_newf(HAL_OUT, &p.registerRate, comp, "%s.register-rate", n) == 0 &&
            hal_pin_u32_newf(HAL_OUT, &p.errorCount, comp, "%s.error-count", n) == 0 &&
            hal_pin_s32_newf(HAL_OUT, &p.heightState, comp, "%s.height-state", n) == 0 &&
            hal_pin_float_newf(HAL_OUT, &p.replyAge, comp, "%s.reply-age", n) == 0 &&
            hal_pin_s32_newf(HAL_OUT, &p.zAgeMs, comp, "%s.z-age-ms", n) == 0 &&
            hal_pin_bit_newf(HAL_IN, &p.enable, comp, "%s.enable", n) == 0 &&
            hal_pin_bit_newf(HAL_IN, &p.move, comp, "%s.move", n) == 0 &&
            hal_pin_float_newf(HAL_IN, &p.moveTo, comp, "%s.move-to", n) == 0;
  for (std::size_t i = 0; ok && i < HalKeys.size(); ++i) {
    const std::string key(HalKeys[i].name);
    ok = hal_pin_bit_newf(HAL_IN, &p.keys[i], comp, "%s.key.%s", n, key.c_str()) == 0;
  }
  if (!ok) return false;
  *p.enable = true;  // the value an unconnected `enable` keeps
  *p.state = static_cast<rtapi_s32>(THalLinkState::Reconnecting);
  *p.replyAge = -1.0;
  *p.zAgeMs = -1;
  return true;
}

THalInputs ReadInputs(const THalPins& p) {
  THalInputs in;
  in.enable = *p.enable;
  in.move = *p.move;
  in.moveTo = *p.moveTo;
  for (std::size_t i = 0; i < HalKeys.size(); ++i) in.keys[i] = *p.keys[i];
  return in;
}

void WriteOutputs(const THalPins& p, const THalOutputs& out) {
  // The height before `connected`, so a reader that sees the link up never
  // sees the height from before it came up. The rate is 0 before
  // `connected` falls and only counts after it rises, so a reader that sees
  // the link down never sees a rate.
  *p.zHeight = out.zHeight;
  if (!out.connected) *p.registerRate = 0.0;
  *p.errorCount = out.errorCount;
  *p.heightState = static_cast<rtapi_s32>(out.heightState);
  *p.zAgeMs = out.zAgeMs;
  *p.replyAge = out.replyAge;
  *p.state = static_cast<rtapi_s32>(out.state);
  *p.connected = out.connected;
  if (out.connected) *p.registerRate = out.registerRate;
}

const char* LinkStateName(THalLinkState state) {
  switch (state) {
    case THalLinkState::Connected: return "connected";
    case THalLinkState::Reconnecting: return "reconnecting";
    case THalLinkState::Unreachable: return "unreachable";
    case THalLinkState::Disabled: return "disabled";
  }
  return "unknown";
}

int Run(const THalArgs& args, const sigset_t& stopSignals) {
  const int comp = hal_init(args.name.c_str());
  if (comp < 0) {
    std::fprintf(stderr, "halden: cannot join HAL as %s (error %d): no HAL session, or the name is taken\n",
                 args.name.c_str(), comp);
    return 1;
  }
  auto* pins = static_cast<THalPins*>(hal_malloc(sizeof(THalPins)));
  if (!pins || !MakePins(*pins, comp, args.name.c_str())) {
    std::fprintf(stderr, "halden: cannot create the pins of %s\n", args.name.c_str());
    hal_exit(comp);
    return 1;
  }

  int status = 0;
  try {
    // Only the controller link: the vision port and the shared block belong
    // to the operator program, which may run beside LinuxCNC.
    halden::THaldenDrvConfig config;
    config.tcpHost = args.host;
    config.tcpPort = args.port;
    config.visionEnabled = false;
    config.shmEnabled = false;
    THaldenHalComponent component(config);
    THalOutputs out;
    const auto ms = args.period.count();
    const timespec period{static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000L};
    // One cycle, then the wait for the next, which is the wait for the stop
    // signal too: false once it came.
    const auto cycle = [&] {
      component.Cycle(ReadInputs(*pins), out);
      WriteOutputs(*pins, out);
      return sigtimedwait(&stopSignals, nullptr, &period) <= 0;
    };
    // With --wait-connected, HAL hears "ready" (and `loadusr -W` returns)
    // only once the link is up, so a script's first command reaches the
    // controller.
    bool running = true;
    if (args.waitConnected) {
      const auto deadline = std::chrono::steady_clock::now() + *args.waitConnected;
      while (running && !out.connected && std::chrono::steady_clock::now() < deadline) running = cycle();
      if (running && !out.connected) {
        std::fprintf(stderr, "halden: no link to the controller %s:%u within %lld s (%s)\n", args.host.c_str(),
                     static_cast<unsigned>(args.port), static_cast<long long>(args.waitConnected->count()),
                     LinkStateName(out.state));
        hal_exit(comp);
        return 1;
      }
    }
    if (running) {
      hal_ready(comp);
      std::fprintf(stderr, "halden: %s ready, controller %s:%u\n", args.name.c_str(), args.host.c_str(),
                   static_cast<unsigned>(args.port));
    }
    while (running) running = cycle();
    // The component's destructor closes the connections before HAL is left.
  } catch (const std::exception& e) {
    std::fprintf(stderr, "halden: %s\n", e.what());
    status = 1;
  }
  hal_exit(comp);
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  std::string error;
  const auto args = ParseHalArgs(std::vector<std::string>(argv + 1, argv + argc), error);
  if (!args) {
    std::fprintf(stderr, "halden: %s\n%s", error.c_str(), HalUsage);
    return 2;
  }
  if (args->help) {
    std::fputs(HalUsage, stdout);
    return 0;
  }
  // Blocked before any thread exists, so only the main loop ever takes them.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGTERM);
  sigaddset(&stopSignals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
  return Run(*args, stopSignals);
}
