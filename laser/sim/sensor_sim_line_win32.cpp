// The simulator's line on Windows: a COM port through the library's own
// serial port (overlapped I/O, the sensor's line settings). That port has
// no wait without a read, so a wait for input reads its first byte and
// keeps it for the next Read, and runs in slices that a Wake ends.
#include <windows.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <stdexcept>

#include "sensor_sim_line.h"
#include "serial_port.h"

namespace sensor_sim {
namespace {

// How long a wait for input runs before it looks for a Wake: the longest a
// stop waits for the worker.
constexpr std::chrono::milliseconds kWaitSlice{100};
// What a read of bytes already in the driver's queue may take.
constexpr std::chrono::milliseconds kQueuedReadLimit{100};

class SerialLine final : public SimLine {
 public:
  SerialLine(std::string name, std::shared_ptr<vexo_detail::SerialPort> port)
      : name_(std::move(name)), port_(std::move(port)) {}
  ~SerialLine() override { port_->Close(); }

  const std::string& Name() const override { return name_; }

  LineEvents Wait(bool reading, bool writing, std::chrono::milliseconds limit) override {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    LineEvents events;
    // Writes go to the driver, which queues them: there is always room.
    events.writable = writing;
    if (!reading || writing) {
      if (!writing) Sleep(deadline);
      events.readable = reading && InputWaiting();
      events.hungUp = port_->HungUp();
      return events;
    }
    while (!woken_.exchange(false)) {
      if (InputWaiting()) {
        events.readable = true;
        break;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left <= std::chrono::milliseconds(0)) break;
      std::uint8_t first = 0;
      std::size_t got = 0;
      if (port_->Read(&first, 1, std::min(left, kWaitSlice), got) == vexo_detail::ReadOutcome::kFailed) {
        events.hungUp = true;
        break;
      }
      if (got == 1) {
        held_ = first;
        events.readable = true;
        break;
      }
    }
    if (port_->HungUp()) events.hungUp = true;
    return events;
  }

  std::size_t Read(std::uint8_t* buffer, std::size_t room) override {
    std::size_t n = 0;
    if (room > 0 && held_) {
      buffer[n++] = *held_;
      held_.reset();
    }
    const std::size_t queued = std::min(port_->BytesWaiting().value_or(0), room - n);
    if (queued > 0) {
      std::size_t got = 0;
      port_->Read(buffer + n, queued, kQueuedReadLimit, got);
      n += got;
    }
    return n;
  }

  std::size_t Write(const std::uint8_t* data, std::size_t size) override {
    // Bytes the driver has not taken within the limit stay queued in the
    // port and go out in order: taken either way, unless the port failed.
    const auto outcome = port_->Write(data, size, vexo_detail::TimeToSend(size));
    return outcome == vexo_detail::WriteOutcome::kFailed ? 0 : size;
  }

  void Wake() override {
    {
      std::lock_guard lock(mutex_);
      woken_ = true;
    }
    wakeUp_.notify_all();
  }

 private:
  bool InputWaiting() { return held_ || port_->BytesWaiting().value_or(0) > 0; }

  // A wait that reads nothing: until the deadline or a Wake.
  void Sleep(std::chrono::steady_clock::time_point deadline) {
    std::unique_lock lock(mutex_);
    wakeUp_.wait_until(lock, deadline, [&] { return woken_.load(); });
    woken_ = false;
  }

  const std::string name_;
  const std::shared_ptr<vexo_detail::SerialPort> port_;
  std::optional<std::uint8_t> held_;  // the byte a wait read

  std::mutex mutex_;
  std::condition_variable wakeUp_;
  std::atomic<bool> woken_{false};
};

// The console's stop events (Ctrl+C, Ctrl+Break, the window closing) end
// the wait below; the handler runs on a thread of its own.
HANDLE StopEvent() {
  static const HANDLE event = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  return event;
}

BOOL WINAPI OnConsoleEvent(DWORD) {
  SetEvent(StopEvent());
  return TRUE;
}

}  // namespace

std::unique_ptr<SimLine> OpenLine(const std::string& name) {
  vexo_detail::OpenFailure whyNot;
  auto port = vexo_detail::SerialPort::Open(vexo_detail::DevicePath(name), whyNot);
  if (!port) throw std::runtime_error("cannot open " + name + ": " + whyNot.text);
  if (!port->ApplyLineSettings()) {
    port->Close();
    throw std::runtime_error(name + " refused the line settings (115200 baud, 8N1)");
  }
  port->Purge(vexo_detail::kPurgeBuffers);
  return std::make_unique<SerialLine>(name, std::move(port));
}

void PrepareForStopRequest() {
  StopEvent();
  SetConsoleCtrlHandler(OnConsoleEvent, TRUE);
}

void WaitForStopRequest() { WaitForSingleObject(StopEvent(), INFINITE); }

}  // namespace sensor_sim
