// A serial port opened for the sensor, behind an interface that names no
// platform type. Time limits are passed in by the caller; nothing here waits
// longer than it is told.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "fairLock.h"
#include "vexoLaserControl.h"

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

// Why a port could not be opened: the kind, and the system's own words.
struct OpenFailure {
  TPortOpenFailure kind = TPortOpenFailure::none;
  std::string text;
};

class SerialPort {
 public:
  virtual ~SerialPort() = default;

  // Opens a device path (see DevicePath) exclusively. On failure returns
  // null and says why.
  static std::shared_ptr<SerialPort> Open(const std::string& path, OpenFailure& whyNot);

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

  // Waits at most `limit` until output queued by earlier writes has been
  // taken by the driver; false when the limit ended first or the port failed.
  virtual bool WaitUntilWritten(std::chrono::milliseconds limit) = 0;

  // Reads up to `size` bytes, waiting at most `limit` for them; `got` tells
  // how many arrived.
  virtual ReadOutcome Read(unsigned char* buffer, std::size_t size, std::chrono::milliseconds limit,
                           std::size_t& got) = 0;

  // Closes the device; later calls fail. False when the system refused.
  virtual bool Close() = 0;

  // True once the device has gone from under the open port (an adapter
  // unplugged, a pseudo-terminal's other side closed): the system says so,
  // or a transfer failed on it. It does not come back.
  virtual bool HungUp() = 0;
};

// One open port of an instance, shared by the instance's copies, with what
// keeps file transfers whole on it: whoever uses the port uses these too.
// The slot of an instance whose last open failed holds a session without a
// port that only says why.
struct PortSession {
  PortSession(std::shared_ptr<SerialPort> opened, std::string openedName)
      : port(std::move(opened)), name(std::move(openedName)) {}
  explicit PortSession(OpenFailure failure) : lastFailure_(std::move(failure)) {}

  const std::shared_ptr<SerialPort> port;  // null: the open failed
  const std::string name;                  // as the host named it

  // Held for each exchange, and by a transfer (file write, update, close)
  // for its whole run; threads get it in the order they asked.
  FairLock line;
  // Transfers that have begun and not ended: status queries are refused at
  // once while there is any, instead of waiting behind them or landing
  // between their steps.
  std::atomic<int> transfersPending{0};
  // Set by closePort: operations still waiting for the line give up
  // instead of running on a port that is about to go.
  std::atomic<bool> closing{false};

  bool TransferPending() const { return transfersPending.load() > 0; }

  OpenFailure LastFailure() const {
    std::lock_guard lock(failureMutex_);
    return lastFailure_;
  }
  void SetLastFailure(OpenFailure failure) {
    std::lock_guard lock(failureMutex_);
    lastFailure_ = std::move(failure);
  }

 private:
  mutable std::mutex failureMutex_;
  OpenFailure lastFailure_;
};

// A generous bound for handing `bytes` to the driver at 115200 baud (about
// 11.5 bytes a millisecond), with two seconds to spare.
inline std::chrono::milliseconds TimeToSend(std::size_t bytes) {
  return std::chrono::milliseconds(2000 + bytes / 5);
}

// Serial ports known to the system, by the names people use for them: on
// POSIX device paths (ports with a driver first, then pseudo-terminals, then
// other names of them where the system keeps any, such as stable names of
// adapters); on Windows the names the serial drivers registered (COM7).
std::vector<std::string> ListSerialPorts();

// The path that opens the port called `name` (what Open takes and what
// messages show).
std::string DevicePath(const std::string& name);

// The n-th (from 1) of the system's conventional serial port names, for
// probing ports that no list knows.
std::string ConventionalPortName(int n);

// Whether two port names are the same name as the system compares them:
// exactly on POSIX, without regard to case on Windows (com3 is COM3).
bool PortNamesEqual(const std::string& a, const std::string& b);

// What the system takes `name` to mean: the same text for every name of one
// port (a device path and links to it); empty when it names nothing.
std::string PortIdentity(const std::string& name);

}  // namespace vexo_detail
