// A serial port opened for the sensor, behind an interface that names no
// platform type. Time limits are passed in by the caller; nothing here waits
// longer than it is told.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace vexo_detail {

// The purges of the sensor protocol, as flags that can be combined.
enum PurgeFlags : unsigned {
  kPurgeTxAbort = 1u << 0,  // drop output still queued from an earlier write
  kPurgeRxAbort = 1u << 1,  // reads are never left running, so nothing to do
  kPurgeTxClear = 1u << 2,  // discard output the driver has not sent yet
  kPurgeRxClear = 1u << 3,  // discard input the driver holds
};
inline constexpr unsigned kPurgeTransmit = kPurgeTxAbort | kPurgeTxClear;
inline constexpr unsigned kPurgeBuffers = kPurgeTxClear | kPurgeRxClear;
inline constexpr unsigned kPurgeAll = kPurgeTxAbort | kPurgeRxAbort | kPurgeTxClear | kPurgeRxClear;

enum class WriteOutcome {
  kCompleted,  // the driver took every byte
  kPending,    // the time limit ended first; the rest stays queued and goes on
  kFailed,     // the port refused the write (for example it vanished)
};

enum class ReadOutcome {
  kCompleted,  // every requested byte arrived
  kTimedOut,   // the time limit ended first; fewer bytes were read
  kFailed,     // the port failed (for example it vanished)
};

class SerialPort {
 public:
  virtual ~SerialPort() = default;

  // Opens a device path exclusively. On failure returns null and says why.
  static std::shared_ptr<SerialPort> Open(const std::string& path, std::string& whyNot);

  // 115200 baud, 8 data bits, no parity, 1 stop bit, raw bytes.
  virtual bool ApplyLineSettings() = 0;

  virtual void Purge(unsigned flags) = 0;

  // Bytes waiting in the input queue; nullopt when the port cannot tell
  // (it failed or is closed).
  virtual std::optional<std::size_t> BytesWaiting() = 0;

  // Hands `size` bytes to the driver and waits at most `limit` for it to take
  // them. Bytes left when the limit ends are copied into the port's own queue
  // and keep going out in the background until written, purged or the port
  // is closed; `data` is not used after the call returns.
  virtual WriteOutcome Write(const unsigned char* data, std::size_t size, std::chrono::milliseconds limit) = 0;

  // Reads up to `size` bytes, waiting at most `limit` for them; `got` tells
  // how many arrived.
  virtual ReadOutcome Read(unsigned char* buffer, std::size_t size, std::chrono::milliseconds limit,
                           std::size_t& got) = 0;

  // Closes the device; later calls fail. False when the system refused.
  virtual bool Close() = 0;
};

// Serial ports known to the system as device paths: ports with a driver
// first, then pseudo-terminals, then other names of them where the system
// keeps any (stable names of adapters).
std::vector<std::string> ListSerialPorts();

// What the system takes `name` to mean: the same text for every name of one
// port (a device path and links to it); empty when it names nothing.
std::string PortIdentity(const std::string& name);

}  // namespace vexo_detail
