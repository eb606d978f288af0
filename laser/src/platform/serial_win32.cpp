// Serial port on a Win32 COM handle opened for overlapped I/O. Every wait is
// bounded by the caller's time limit.
//
// A write that the driver has not finished when its time limit ends is not
// cancelled: its bytes, overlapped record and event stay with the port until
// the driver completes it, a transmit-abort purge cancels it or the port is
// closed. Reads never outlive their call: one still pending at its limit is
// cancelled and its partial count taken.
#include <windows.h>

#include <algorithm>
#include <atomic>
#include <list>
#include <mutex>
#include <shared_mutex>

#include "serial_port.h"

namespace vexo_detail {
namespace {

// Sizes and time-outs the sensor's port is driven with.
constexpr DWORD kDriverQueueSize = 1024;
constexpr COMMTIMEOUTS kTimeouts{
    .ReadIntervalTimeout = 1000,
    .ReadTotalTimeoutMultiplier = 500,
    .ReadTotalTimeoutConstant = 5000,
    .WriteTotalTimeoutMultiplier = 500,
    .WriteTotalTimeoutConstant = 2000,
};
// Writes that outlived their wait and were finished since are kept for
// reuse, so that steady traffic does not allocate.
constexpr std::size_t kReservedWriteBytes = 4096;

std::string SystemMessage(DWORD error) {
  char* text = nullptr;
  const DWORD n = FormatMessageA(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
      error, 0, reinterpret_cast<char*>(&text), 0, nullptr);
  std::string message = n ? std::string(text, n) : "system error " + std::to_string(error);
  if (text) LocalFree(text);
  while (!message.empty() && (message.back() == '\n' || message.back() == '\r' || message.back() == ' '))
    message.pop_back();
  return message;
}

// A COM port held by another program refuses a second open with "access
// denied" (serial devices are opened without sharing), so that reads as busy.
TPortOpenFailure FailureOf(DWORD error) {
  switch (error) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_DEV_NOT_EXIST:
    case ERROR_DEVICE_REMOVED:
      return TPortOpenFailure::missing;
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
    case ERROR_BUSY:
      return TPortOpenFailure::busy;
    default:
      return TPortOpenFailure::other;
  }
}

DWORD Milliseconds(std::chrono::milliseconds limit) {
  return static_cast<DWORD>(std::clamp<long long>(limit.count(), 0, 60'000));
}

// One overlapped transfer: its record, its event and, for writes, the bytes.
struct Transfer {
  explicit Transfer(bool manualReset) : event(CreateEventA(nullptr, manualReset, FALSE, nullptr)) {}
  ~Transfer() {
    if (event) CloseHandle(event);
  }
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;

  // Ready for the next transfer. A transfer that completed at once leaves
  // its event set, which would end the next wait before anything happened.
  void Reset() {
    overlapped = OVERLAPPED{};
    overlapped.hEvent = event;
    if (event) ResetEvent(event);
  }

  OVERLAPPED overlapped{};
  HANDLE event;
  std::vector<unsigned char> bytes;
};

class Win32SerialPort final : public SerialPort {
 public:
  explicit Win32SerialPort(HANDLE handle) : handle_(handle) {}
  ~Win32SerialPort() override { Close(); }

  bool ApplyLineSettings() override {
    std::shared_lock io(ioGuard_);
    if (handle_ == INVALID_HANDLE_VALUE) return false;
    bool ok = SetupComm(handle_, kDriverQueueSize, kDriverQueueSize);
    COMMTIMEOUTS timeouts = kTimeouts;
    ok = SetCommTimeouts(handle_, &timeouts) && ok;
    // Everything else stays as the driver had it. Results are not judged
    // here (the first exchange shows a port that refused them), so the four
    // settings are written even if the state could not be read.
    DCB dcb{};
    dcb.DCBlength = sizeof dcb;
    ok = GetCommState(handle_, &dcb) && ok;
    dcb.BaudRate = CBR_115200;
    dcb.ByteSize = 8;
    dcb.Parity = NOPARITY;
    dcb.StopBits = ONESTOPBIT;
    return SetCommState(handle_, &dcb) && ok;
  }

  void Purge(unsigned flags) override {
    std::shared_lock io(ioGuard_);
    if (handle_ == INVALID_HANDLE_VALUE) return;
    DWORD purge = 0;
    if (flags & kPurgeTxAbort) purge |= PURGE_TXABORT;
    if (flags & kPurgeRxAbort) purge |= PURGE_RXABORT;
    if (flags & kPurgeTxClear) purge |= PURGE_TXCLEAR;
    if (flags & kPurgeRxClear) purge |= PURGE_RXCLEAR;
    PurgeComm(handle_, purge);
    if (flags & kPurgeTxAbort) {
      // The driver ends aborted writes; make sure they are, so their records
      // can be reused, also where a driver leaves them running.
      std::lock_guard lock(writesMutex_);
      for (auto& write : pending_) CancelIoEx(handle_, &write.overlapped);
      ReapWrites(/*wait=*/true);
    }
  }

  std::optional<std::size_t> BytesWaiting() override {
    std::shared_lock io(ioGuard_);
    if (handle_ == INVALID_HANDLE_VALUE) return std::nullopt;
    DWORD errors = 0;
    COMSTAT status{};
    if (!ClearCommError(handle_, &errors, &status)) return std::nullopt;
    return static_cast<std::size_t>(status.cbInQue);
  }

  WriteOutcome Write(const unsigned char* data, std::size_t size, std::chrono::milliseconds limit) override {
    std::shared_lock io(ioGuard_);
    if (handle_ == INVALID_HANDLE_VALUE) return WriteOutcome::kFailed;
    std::lock_guard lock(writesMutex_);
    ReapWrites(/*wait=*/false);
    // The driver reads the bytes while the write runs, which may be after
    // this call: they go into a record the port keeps.
    Transfer& write = NewWrite();
    write.bytes.assign(data, data + size);
    write.Reset();
    DWORD written = 0;
    if (WriteFile(handle_, write.bytes.data(), static_cast<DWORD>(size), &written, &write.overlapped)) {
      Recycle(write);
      return WriteOutcome::kCompleted;
    }
    if (GetLastError() != ERROR_IO_PENDING) {
      Recycle(write);
      failed_ = true;
      return WriteOutcome::kFailed;
    }
    if (WaitForSingleObject(write.event, Milliseconds(limit)) != WAIT_OBJECT_0) return WriteOutcome::kPending;
    const bool ok = GetOverlappedResult(handle_, &write.overlapped, &written, FALSE);
    Recycle(write);
    if (!ok) failed_ = true;
    return ok ? WriteOutcome::kCompleted : WriteOutcome::kFailed;
  }

  ReadOutcome Read(unsigned char* buffer, std::size_t size, std::chrono::milliseconds limit,
                   std::size_t& got) override {
    got = 0;
    std::shared_lock io(ioGuard_);
    if (handle_ == INVALID_HANDLE_VALUE || !read_.event) return ReadOutcome::kFailed;
    if (size == 0) return ReadOutcome::kCompleted;
    read_.Reset();
    DWORD n = 0;
    if (ReadFile(handle_, buffer, static_cast<DWORD>(size), &n, &read_.overlapped)) {
      got = n;
      return n == size ? ReadOutcome::kCompleted : ReadOutcome::kTimedOut;
    }
    if (GetLastError() != ERROR_IO_PENDING) {
      failed_ = true;
      return ReadOutcome::kFailed;
    }
    const bool inTime = WaitForSingleObject(read_.event, Milliseconds(limit)) == WAIT_OBJECT_0;
    // The caller's buffer must not be written after the call: a read still
    // running is cancelled and waited for.
    if (!inTime) CancelIoEx(handle_, &read_.overlapped);
    const bool ok = GetOverlappedResult(handle_, &read_.overlapped, &n, TRUE);
    got = n;
    if (!ok && GetLastError() != ERROR_OPERATION_ABORTED) {
      failed_ = true;
      return ReadOutcome::kFailed;
    }
    return ok && inTime && n == size ? ReadOutcome::kCompleted : ReadOutcome::kTimedOut;
  }

  bool WaitUntilWritten(std::chrono::milliseconds limit) override {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    std::shared_lock io(ioGuard_);
    if (handle_ == INVALID_HANDLE_VALUE) return false;
    std::lock_guard lock(writesMutex_);
    for (auto& write : pending_) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      DWORD n = 0;
      if (GetOverlappedResult(handle_, &write.overlapped, &n, FALSE)) continue;
      if (GetLastError() != ERROR_IO_INCOMPLETE) {
        failed_ = true;
        continue;
      }
      if (WaitForSingleObject(write.event, Milliseconds(std::max(left, std::chrono::milliseconds(0)))) !=
          WAIT_OBJECT_0)
        return false;
      if (!GetOverlappedResult(handle_, &write.overlapped, &n, FALSE)) failed_ = true;
    }
    ReapWrites(/*wait=*/false);
    return !failed_;
  }

  bool HungUp() override {
    if (failed_) return true;
    std::shared_lock io(ioGuard_);
    if (handle_ == INVALID_HANDLE_VALUE) return false;
    // The driver of an unplugged adapter refuses every request on the handle.
    DWORD errors = 0;
    COMSTAT status{};
    if (!ClearCommError(handle_, &errors, &status)) failed_ = true;
    return failed_;
  }

  bool Close() override {
    std::unique_lock io(ioGuard_);
    if (handle_ == INVALID_HANDLE_VALUE) return true;
    {
      // Output still unsent is dropped, so that closing stays within the
      // port's time limits; the records live until the driver lets go.
      std::lock_guard lock(writesMutex_);
      CancelIoEx(handle_, nullptr);
      ReapWrites(/*wait=*/true);
    }
    const bool closed = CloseHandle(handle_);
    handle_ = INVALID_HANDLE_VALUE;
    return closed;
  }

 private:
  // Caller holds writesMutex_.
  Transfer& NewWrite() {
    if (spare_.empty()) {
      spare_.emplace_back(/*manualReset=*/false);
      spare_.back().bytes.reserve(kReservedWriteBytes);
    }
    pending_.splice(pending_.end(), spare_, spare_.begin());
    return pending_.back();
  }

  // Caller holds writesMutex_; `write` is finished.
  void Recycle(Transfer& write) {
    for (auto it = pending_.begin(); it != pending_.end(); ++it) {
      if (&*it == &write) {
        spare_.splice(spare_.end(), pending_, it);
        return;
      }
    }
  }

  // Moves finished writes to the spares; with `wait`, waits for each.
  // Caller holds writesMutex_.
  void ReapWrites(bool wait) {
    for (auto it = pending_.begin(); it != pending_.end();) {
      DWORD n = 0;
      const bool done = GetOverlappedResult(handle_, &it->overlapped, &n, wait ? TRUE : FALSE) ||
                        GetLastError() != ERROR_IO_INCOMPLETE;
      auto next = std::next(it);
      if (done) spare_.splice(spare_.end(), pending_, it);
      it = next;
    }
  }

  // Held shared by every use of handle_, exclusively by Close.
  std::shared_mutex ioGuard_;
  HANDLE handle_;
  // Set once a transfer failed on the device or the driver refused it.
  std::atomic<bool> failed_{false};

  std::mutex writesMutex_;
  std::list<Transfer> pending_;  // started, not known to be finished
  std::list<Transfer> spare_;

  // Reads run one at a time (under the library's port lock) and never
  // outlive their call.
  Transfer read_{/*manualReset=*/true};
};

}  // namespace

std::shared_ptr<SerialPort> SerialPort::Open(const std::string& path, OpenFailure& whyNot) {
  // No sharing: a second open of the same port fails while this one lives.
  HANDLE handle = CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OVERLAPPED, nullptr);
  if (handle == INVALID_HANDLE_VALUE) {
    const DWORD error = GetLastError();
    whyNot = {FailureOf(error), SystemMessage(error)};
    return nullptr;
  }
  return std::make_shared<Win32SerialPort>(handle);
}

std::string DevicePath(const std::string& name) {
  // The device namespace prefix lets COM10 and higher open as well.
  if (name.rfind("\\\\", 0) == 0) return name;
  return "\\\\.\\" + name;
}

std::string ConventionalPortName(int n) { return "COM" + std::to_string(n); }

// Registry names are the only names of a port here, and they compare
// exactly: no other spelling stands for a listed port.
std::string PortIdentity(const std::string&) { return {}; }

bool PortNamesEqual(const std::string& a, const std::string& b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           const auto upper = [](char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; };
           return upper(x) == upper(y);
         });
}

// The ports the system's serial drivers registered, in the order the
// registry gives them.
std::vector<std::string> ListSerialPorts() {
  std::vector<std::string> ports;
  HKEY key = nullptr;
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, "HARDWARE\\DEVICEMAP\\SERIALCOMM\\", 0, KEY_READ, &key) !=
      ERROR_SUCCESS)
    return ports;
  for (DWORD index = 0;; ++index) {
    char name[256] = {};
    unsigned char data[255] = {};
    DWORD nameSize = sizeof name;
    DWORD dataSize = sizeof data;
    const LONG rc = RegEnumValueA(key, index, name, &nameSize, nullptr, nullptr, data, &dataSize);
    if (rc != ERROR_SUCCESS && rc != ERROR_MORE_DATA) break;
    // Values that did not fit are taken as far as the buffer holds them.
    // The zero bytes of a terminator (or of a wide string) are dropped.
    std::string port;
    for (DWORD i = 0; i < std::min<DWORD>(dataSize, sizeof data); ++i) {
      if (data[i] != 0) port.push_back(static_cast<char>(data[i]));
    }
    ports.push_back(std::move(port));
  }
  RegCloseKey(key);
  return ports;
}

}  // namespace vexo_detail
