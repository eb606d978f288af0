// halden-sim: runs the simulated height controller until SIGINT or SIGTERM
// (on Windows: Ctrl-C, Ctrl-Break, the console closing, or the stop event
// that THaldenSimProcess sets). The first line on standard output is the
// bound port, so that scripts can ask for port 0 and learn which port they got.
#ifdef _WIN32
#include <windows.h>
#else
#include <csignal>
#endif
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <iostream>
#include <string>

#include "THaldenReplay.h"
#include "THaldenSim.h"

namespace {

// The defaults in this text are typed by hand and are not read from THaldenSimOptions, so a
// changed default or a new option has to be edited here as well as in ParseArgs. Fail prints the
// same text after its message.
const char* const kUsage =
    "usage: halden-sim [--listen ADDR] [--port N] [options]\n"
    "  --listen ADDR        IPv4 address to listen on (default 127.0.0.1)\n"
    "  --port N             TCP port, 0 for any free port (default 10070)\n"
    "  --version            print the version and exit\n"
    "  --speed MM_PER_S     Z axis speed (default 10)\n"
    "  --version-period MS  version report period, 0 = never (default 5000)\n"
    "  --seed N             noise seed (default 1)\n"
    "  --log-commands       print each key and move command received, one a line:\n"
    "                       'key CODE 1' (press), 'key CODE 0' (release), 'move UM'\n"
    "  --replay FILE        answer as the controller recorded in FILE (a pcapng\n"
    "                       recording of HaldenApp, or a pcapng or pcap capture\n"
    "                       of the link) did, starting over at its end\n"
    "  --once               with --replay: keep the last values at the end of the\n"
    "                       recording and send no more monitor frames\n"
    "faults for testing:\n"
    "  --delay MS           send every reply this much later\n"
    "  --split BYTES[:MS]   send replies in pieces of BYTES, MS apart (default 1)\n"
    "  --close-after N      close each connection after N replies\n"
    "  --garbage-every N    send random bytes after every N-th reply\n"
    "  --no-registers       do not answer register queries (commands still answered)\n"
    "  --stall-mid-reply N[:ROLE]  send only N bytes of the next reply on each\n"
    "                       connection of ROLE (registers, commands, any; default\n"
    "                       any), then read on but answer nothing\n"
    "  --accept-close       close every connection as soon as it is accepted\n"
    "  --split-head BYTES[:MS]  send each command reply as its first BYTES, then\n"
    "                       the rest MS later (default 40)\n"
    "  --answer-twice N     answer every N-th register query twice\n"
    "  --stop-reading-commands  read nothing more from command connections\n"
    "  --hang-after MS      hang MS after start: keep every connection open but\n"
    "                       read, answer and accept nothing (a hung controller)\n"
    "The first line printed is the port listened on.\n";

// Writes to standard error, so a script reading standard output never takes the message for a port
// number. Exit code 2 marks a bad command line, while main returns 1 when loading or running
// fails. Because it never returns, callers need no path after it.
[[noreturn]] void Fail(const std::string& why) {
  std::cerr << "halden-sim: " << why << "\n" << kUsage;
  std::exit(2);
}

// One line per command on standard output, flushed, so that a script
// reading it sees each command as it arrives.
void PrintCommand(const halden::sim::TSimCommand& c) {
  // Gives for example "key 5 1" or "move 1500". Scripts parse these lines, so the format has to
  // stay in step with the --log-commands help. Any kind other than Key is printed as a move.
  if (c.kind == halden::sim::TSimCommand::Kind::Key) std::cout << "key " << c.key << ' ' << c.event << std::endl;
  else std::cout << "move " << c.moveToUm << std::endl;
}

// Accepts a whole decimal number from min to max, both included. An empty text leaves end at text,
// and "12x" or "0x10" leaves end on the x, so each of them ends in Fail instead of being read as
// 12 or 0.
long Number(const std::string& option, const char* text, long min, long max) {
  char* end = nullptr;
  const long v = std::strtol(text, &end, 10);
  if (end == text || *end != '\0' || v < min || v > max) Fail("bad value for " + option + ": " + text);
  return v;
}

// Keeps what only main needs, the recording and how it ends, apart from the options handed to the
// simulator.
struct TArgs {
  halden::sim::THaldenSimOptions sim;
  std::string replayFile;
  bool once = false;
};

// Options that take no value are handled first and continue; whatever gets past them consumes the
// next argument as its value. A later option overwrites an earlier one, and a bad argument ends
// the process through Fail, so a returned TArgs has passed every check.
TArgs ParseArgs(int argc, char** argv) {
  TArgs args;
  halden::sim::THaldenSimOptions& o = args.sim;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    // Acts as soon as it is reached, so arguments after it are not looked at, but a bad one before
    // it has already failed.
    if (arg == "-h" || arg == "--help") {
      std::cout << kUsage;
      std::exit(0);
    }
    if (arg == "--version") {
      // HALDEN_VERSION has to be a string literal, since it is joined to its neighbours at compile
      // time.
      std::cout << "halden-sim " HALDEN_VERSION "\n";
      std::exit(0);
    }
    if (arg == "--no-registers") {
      o.answerRegisterQueries = false;
      continue;
    }
    if (arg == "--log-commands") {
      o.onCommand = PrintCommand;
      continue;
    }
    if (arg == "--once") {
      args.once = true;
      continue;
    }
    if (arg == "--stop-reading-commands") {
      o.stopReading = true;
      continue;
    }
    if (arg == "--accept-close") {
      o.acceptAndClose = true;
      continue;
    }
    // A new option without a value must be handled above this line, or it would swallow the next
    // argument. An unknown option in last place is reported here as missing its value, not as
    // unknown.
    if (i + 1 >= argc) Fail("missing value for " + arg);
    const char* v = argv[++i];
    // The limits given to Number also keep the casts exact: 65535, for instance, is the largest
    // port that fits the 16-bit field.
    if (arg == "--listen") o.listenAddr = v;
    else if (arg == "--replay") args.replayFile = v;
    else if (arg == "--port") o.port = static_cast<std::uint16_t>(Number(arg, v, 0, 65535));
    else if (arg == "--speed") o.speedMmPerS = static_cast<double>(Number(arg, v, 1, 1000));
    else if (arg == "--version-period") o.versionReportPeriodMs = static_cast<int>(Number(arg, v, 0, 3600000));
    else if (arg == "--seed") o.seed = static_cast<std::uint32_t>(Number(arg, v, 0, 0x7fffffff));
    else if (arg == "--delay") o.replyDelayMs = static_cast<int>(Number(arg, v, 0, 60000));
    else if (arg == "--close-after") o.closeAfterReplies = static_cast<int>(Number(arg, v, 1, 1000000000));
    else if (arg == "--hang-after") o.hangAfterMs = static_cast<int>(Number(arg, v, 1, 1000000000));
    else if (arg == "--answer-twice") o.answerTwiceEvery = static_cast<int>(Number(arg, v, 1, 1000000000));
    else if (arg == "--split-head") {
      std::string s = v;
      // "40:5" sends 40 bytes first and the rest 5 ms later. The gap is parsed before the string
      // is cut at the colon, because Number rejects trailing text. Without a colon the gap keeps
      // the value it had.
      const auto colon = s.find(':');
      if (colon != std::string::npos) {
        o.headSplitGapMs = static_cast<int>(Number(arg, s.substr(colon + 1).c_str(), 0, 10000));
        s.resize(colon);
      }
      o.headSplitBytes = static_cast<int>(Number(arg, s.c_str(), 1, 65535));
    } else if (arg == "--garbage-every") o.garbageEveryReplies = static_cast<int>(Number(arg, v, 1, 1000000000));
    else if (arg == "--stall-mid-reply") {
      std::string s = v;
      const auto colon = s.find(':');
      // Set again each time, so that a repeated option without a role does not keep the role of
      // the earlier one. "12:commands" stalls after 12 bytes on command connections only.
      o.stallRole = halden::sim::TSimRole::Any;
      if (colon != std::string::npos) {
        const std::string role = s.substr(colon + 1);
        if (role == "registers")
          o.stallRole = halden::sim::TSimRole::Polling;
        else if (role == "commands")
          o.stallRole = halden::sim::TSimRole::Command;
        else if (role != "any")
          Fail("bad role for " + arg + ": " + role);
        s.resize(colon);
      }
      o.stallMidReplyBytes = static_cast<int>(Number(arg, s.c_str(), 1, 65535));
    } else if (arg == "--split") {
      std::string s = v;
      const auto colon = s.find(':');
      if (colon != std::string::npos) {
        // Given in milliseconds but stored in microseconds: "--split 100:5" makes pieces of 100
        // bytes with a gap of 5000. The largest gap, 10000 ms, becomes 10000000 and still fits an
        // int.
        o.splitGapUs = 1000 * static_cast<int>(Number(arg, s.substr(colon + 1).c_str(), 0, 10000));
        s.resize(colon);
      }
      o.splitPieceBytes = static_cast<int>(Number(arg, s.c_str(), 1, 65535));
    } else Fail("unknown option " + arg);
  }
  // Checked after the loop so that --once may stand before or after --replay.
  if (args.once && args.replayFile.empty()) Fail("--once goes with --replay");
  return args;
}

#ifdef _WIN32
// Windows has no stop signals: a console event or the stop event (named
// after this process, see THaldenSimProcess) sets this one.
HANDLE stopEvent = nullptr;

// Windows calls this on a thread of its own, so it only sets the event and leaves the shutdown to
// the main thread.
BOOL WINAPI OnConsoleEvent(DWORD) {
  ::SetEvent(stopEvent);
  // TRUE marks the event as handled; otherwise the default handler would end the process on Ctrl-C
  // before main could leave Serve.
  return TRUE;
}

struct TStopSignals {
  HANDLE named = nullptr;
};

// Made before the port is printed, so that whoever reads the port can stop us.
TStopSignals BlockStopSignals() {
  // Manual reset, so a stop that comes before WaitForStop stays set and is not lost. It is created
  // before the handler is registered, because the handler uses it.
  stopEvent = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
  ::SetConsoleCtrlHandler(OnConsoleEvent, TRUE);
  // With the process id in the name, several simulators can run side by side and each be stopped
  // alone; process 1234 listens to "halden-sim-stop-1234".
  const std::wstring name = L"halden-sim-stop-" + std::to_wstring(::GetCurrentProcessId());
  return {::CreateEventW(nullptr, TRUE, FALSE, name.c_str())};
}

void WaitForStop(const TStopSignals& stop) {
  // The named event comes second so that a count of 1 leaves it out when it could not be created;
  // console events then still stop the program.
  const HANDLE events[] = {stopEvent, stop.named};
  ::WaitForMultipleObjects(stop.named != nullptr ? 2 : 1, events, FALSE, INFINITE);
}
#else
using TStopSignals = sigset_t;

// Blocks the stop signals (before any thread exists); WaitForStop takes one.
TStopSignals BlockStopSignals() {
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  // Threads started later inherit this mask. Without it a signal could reach one of them and end
  // the process by its default action. A blocked signal stays pending until sigwait takes it, even
  // if it arrives before the wait begins.
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
  return stopSignals;
}

void WaitForStop(const TStopSignals& stopSignals) {
  // sigwait needs somewhere to store the signal number, but both signals lead to the same stop, so
  // it is not looked at.
  int sig = 0;
  sigwait(&stopSignals, &sig);
}
#endif

// Runs until a stop signal arrives.
template <class Server>
void Serve(Server& server, const std::string& listenAddr, const char* what, const TStopSignals& stopSignals) {
  // std::endl flushes, which matters when standard output is a pipe: a script waiting for the port
  // would otherwise see nothing while the server runs. Port() is asked rather than the option,
  // which may be 0.
  std::cout << server.Port() << std::endl;
  // Goes to standard error so that standard output holds only the port and any logged commands.
  std::cerr << "halden-sim: " << what << " on " << listenAddr << ":" << server.Port() << " (Ctrl-C stops it)"
            << std::endl;
  WaitForStop(stopSignals);
}

}  // namespace

int main(int argc, char** argv) {
  const TArgs args = ParseArgs(argc, argv);
  const auto& options = args.sim;
  // Block the stop signals before any thread exists, then wait for one here.
  const TStopSignals stopSignals = BlockStopSignals();
  // Both servers live inside this block, so they are destroyed after Serve returns and before the
  // exit code is given. An exception from making or running one becomes a message and exit code 1.
  try {
    if (!args.replayFile.empty()) {
      std::string error;
      auto recording = halden::sim::TRecordedController::Load(args.replayFile, error);
      if (!recording) {
        std::cerr << "halden-sim: " << error << "\n";
        return 1;
      }
      // Of the parsed options only the address, the port and --once reach the replay; --once is
      // inverted because the field asks whether to start over. The recording is moved out and must
      // not be used afterwards.
      halden::sim::THaldenReplay replay(std::move(*recording), {options.listenAddr, options.port, !args.once, {}});
      Serve(replay, options.listenAddr, "replaying the recorded controller", stopSignals);
    } else {
      halden::sim::THaldenSim sim(options);
      Serve(sim, options.listenAddr, "simulated height controller", stopSignals);
    }
  } catch (const std::exception& e) {
    std::cerr << "halden-sim: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
