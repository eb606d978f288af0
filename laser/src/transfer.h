// The one rule for using a port session's line. Every exchange takes a turn
// on the line; a transfer (file write, update, closePort) first closes the
// status gate (a count, so overlapping transfers keep it closed until the
// last ends), then holds the line for its whole run. Messages reported
// meanwhile reach the host once the line is let go.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>

#include "messages.h"
#include "serial_port.h"

namespace vexo_detail {

// One turn on the line: waits for the threads that asked earlier. On a
// session that closePort is closing, a thread that does not hold the line
// already is refused its turn (the bool is false) instead of running.
class LineTurn {
 public:
  explicit LineTurn(PortSession& session, bool evenWhenClosing = false);
  ~LineTurn();
  LineTurn(const LineTurn&) = delete;
  LineTurn& operator=(const LineTurn&) = delete;

  explicit operator bool() const { return granted_; }

 private:
  MessageBatch messages_;
  PortSession& session_;
  bool granted_ = false;
};

// What a transfer is.
enum class TransferKind {
  kTransfer,  // a file write or an update
  kClose,     // closePort: operations still waiting for the line give up
};

// A transfer for as long as it lives. False when the line was refused (the
// session is being closed).
class TransferScope {
 public:
  explicit TransferScope(PortSession& session, TransferKind kind = TransferKind::kTransfer);
  ~TransferScope();
  TransferScope(const TransferScope&) = delete;
  TransferScope& operator=(const TransferScope&) = delete;

  explicit operator bool() const { return static_cast<bool>(turn_); }

 private:
  struct GateClosed {
    GateClosed(PortSession& session, TransferKind kind);
    ~GateClosed();
    PortSession& session;
  };
  MessageBatch messages_;
  GateClosed gate_;
  LineTurn turn_;
};

// How an exchange waits for its reply.
struct ExchangeOptions {
  // End the wait as soon as the whole reply is in, instead of after the
  // full reply pause (the same upper limit).
  bool fast = false;
  // When nothing has come within the reply pause, wait this much longer
  // for a late answer.
  std::chrono::milliseconds lateAnswerWait{0};
};

// What a host chose for one instance (and its copies made afterwards).
struct InstanceOptions {
  bool fastExchange = false;
  bool trace = true;  // VEXO_TRACE=0 in the environment makes false the default
};
// The defaults, read from the environment when an instance is made.
InstanceOptions DefaultOptions();
InstanceOptions OptionsOf(const TSerialComClass* instance);
void SetOptions(const TSerialComClass* instance, const InstanceOptions& options);
void ForgetOptions(const TSerialComClass* instance);

// Waits until `count` bytes are waiting on `port`, at most `limit`; true
// when they are.
bool WaitForBytes(SerialPort* port, std::size_t count, std::chrono::milliseconds limit);

// The exchanges, each on the session the operation resolved once (null: no
// port). Each takes its own turn on the line (or uses the one its thread
// holds), and fails with the messages of a closed port when refused one.

// Writes a command, waits for the reply and checks that it answers the
// command: true when its code (low nibble) and sub-code echo the command's.
bool ExchangeFrame(PortSession* session, const unsigned char* command, unsigned char* reply, int writeLength,
                   int readLength, const ExchangeOptions& options = {});
// Hands bytes to the port (what is not taken within the write wait goes on
// in the background), traced unless `trace` is false.
bool WriteToSensor(PortSession* session, const unsigned char* data, int length, bool trace = true);
// Reads what is already waiting, at most `length` bytes; true when all came.
bool ReadFromSensor(PortSession* session, unsigned char* buffer, int length);

// True when a reply frame has its start and end marks and its CRC; a
// failure message says which is wrong otherwise. Nothing is taken from a
// damaged reply, not even a device error report.
bool ReplyFrameIntact(const unsigned char* frame);

// The device's error report of a reply (flag 0, codes 1 to 4), as a message.
void ReportDeviceError(unsigned char flag, unsigned char code);

}  // namespace vexo_detail
