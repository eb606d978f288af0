// The sensor's end of the serial line, behind an interface that names no
// platform type: on POSIX a pseudo-terminal the simulator makes (the host
// opens its slave), on Windows a serial port given by name, one end of a
// null-modem pair (the host opens the other end).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace sensor_sim {

// What a wait on the line found.
struct LineEvents {
  bool readable = false;  // input is there
  bool writable = false;  // output can go
  bool hungUp = false;    // no peer on the other end (or the device failed)
  bool failed = false;    // the wait itself failed: the line is unusable
};

class SimLine {
 public:
  virtual ~SimLine() = default;

  // What the host opens: the slave's device path, or the port's name.
  virtual const std::string& Name() const = 0;

  // Waits at most `limit` for input (when `reading`) or room for output
  // (when `writing`); returns early when Wake is called.
  virtual LineEvents Wait(bool reading, bool writing, std::chrono::milliseconds limit) = 0;
  // Takes up to `room` bytes of the input that is there; 0 when none.
  virtual std::size_t Read(std::uint8_t* buffer, std::size_t room) = 0;
  // Hands bytes to the line without waiting for the peer; returns how many
  // it took (the rest is offered again later).
  virtual std::size_t Write(const std::uint8_t* data, std::size_t size) = 0;
  // Ends a Wait running in another thread. Safe from any thread.
  virtual void Wake() = 0;
};

// The line the program answers on. POSIX: a fresh pseudo-terminal in raw
// mode at 115200 baud (`port` stays empty: there is no option for it).
// Windows: the serial port `port` names (COM7), opened exclusively and set
// to the sensor's line settings (115200 baud, 8N1). Throws an exception
// with the system's reason when there is none to be had.
std::unique_ptr<SimLine> OpenLine(const std::string& port);

// The program's stop request (SIGINT, SIGTERM or SIGHUP on POSIX; Ctrl+C,
// Ctrl+Break or the console closing on Windows). Prepare before any thread
// starts, so that only the waiting thread takes the request.
void PrepareForStopRequest();
void WaitForStopRequest();

}  // namespace sensor_sim
