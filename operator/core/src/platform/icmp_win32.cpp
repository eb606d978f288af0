// ICMP echo through the system's echo service (IcmpCreateFile, IcmpSendEcho2
// from iphlpapi), as the program always did on Windows. The request runs
// with an event, so that a stop request cuts the wait short: the wait takes
// short slices and looks at the stop token between them. The system writes
// its reply (in the 64-bit layout of ICMP_ECHO_REPLY) into a buffer of the
// request's own, which lives until the system is done with it, and the
// caller gets the 32-bit record of TIcmpEcho.h, as from the POSIX backend.
#include "native_handle_win32.h"
// iphlpapi's headers after windows.h, icmpapi.h after the types iphlpapi.h
// declares.
#include <iphlpapi.h>
#include <mstcpip.h>
//
#include <icmpapi.h>

#include <algorithm>
#include <chrono>
#include <cstring>

#include "TIcmpEcho.h"
#include "icmp.h"

namespace halden {
namespace {

// The status codes are the system's own.
static_assert(kIcmpSuccess == IP_SUCCESS && kIcmpBufTooSmall == IP_BUF_TOO_SMALL &&
              kIcmpDestNetUnreachable == IP_DEST_NET_UNREACHABLE &&
              kIcmpDestHostUnreachable == IP_DEST_HOST_UNREACHABLE &&
              kIcmpDestProtUnreachable == IP_DEST_PROT_UNREACHABLE &&
              kIcmpDestPortUnreachable == IP_DEST_PORT_UNREACHABLE && kIcmpTimedOut == IP_REQ_TIMED_OUT &&
              kIcmpTtlExpiredTransit == IP_TTL_EXPIRED_TRANSIT && kIcmpBadDestination == IP_BAD_DESTINATION &&
              kIcmpGeneralFailure == IP_GENERAL_FAILURE);

constexpr std::size_t kIcmpHeaderSize = 8;
// Keeps a wait responsive to a stop request.
constexpr DWORD kWaitSliceMs = 50;
// How long a closing handle waits for requests the system still holds.
constexpr DWORD kCloseWaitMs = 1000;

// The requests the system has finished with are freed.
void ReapFinished(TIcmpNativeHandle& h) {
  std::erase_if(h.pending, [](const std::unique_ptr<TIcmpRequest>& r) {
    return ::WaitForSingleObject(r->done.Get(), 0) == WAIT_OBJECT_0;
  });
}

// A status the system gave for a request it refused at once.
std::uint32_t StatusForError(DWORD err) {
  if (err >= IP_STATUS_BASE && err <= IP_GENERAL_FAILURE) return err;
  switch (err) {
    case ERROR_INSUFFICIENT_BUFFER:
      return kIcmpBufTooSmall;
    case ERROR_NETWORK_UNREACHABLE:
      return kIcmpDestNetUnreachable;
    case ERROR_HOST_UNREACHABLE:
      return kIcmpDestHostUnreachable;
    case ERROR_PROTOCOL_UNREACHABLE:
      return kIcmpDestProtUnreachable;
    case ERROR_PORT_UNREACHABLE:
      return kIcmpDestPortUnreachable;
    case ERROR_INVALID_NETNAME:
      return kIcmpBadDestination;
    case WAIT_TIMEOUT:
    case ERROR_SEM_TIMEOUT:
      return kIcmpTimedOut;
    default:
      return kIcmpGeneralFailure;
  }
}

}  // namespace

void TIcmpHandleCloser::operator()(TIcmpNativeHandle* handle) const {
  if (handle == nullptr) return;
  if (handle->icmp != INVALID_HANDLE_VALUE) ::IcmpCloseHandle(handle->icmp);
  // Closing the handle ends what it still had pending; the buffers go once
  // the system says so (or after a bounded wait, when it never does).
  for (auto& r : handle->pending)
    if (::WaitForSingleObject(r->done.Get(), kCloseWaitMs) != WAIT_OBJECT_0) static_cast<void>(r.release());
  delete handle;
}

TIcmpHandle IcmpOpen(TIcmpSocketKind kind) {
  // One echo service on Windows; it stands for the first kind asked for.
  if (kind != TIcmpSocketKind::Datagram) return nullptr;
  const HANDLE icmp = ::IcmpCreateFile();
  if (icmp == INVALID_HANDLE_VALUE) return nullptr;
  auto* h = new TIcmpNativeHandle;
  h->icmp = icmp;
  return TIcmpHandle(h);
}

bool IcmpClose(TIcmpHandle handle) {
  if (!handle) return false;
  const bool closed = ::IcmpCloseHandle(handle->icmp) != FALSE;
  handle->icmp = INVALID_HANDLE_VALUE;
  return closed;  // the closer waits for what was pending
}

std::optional<std::uint32_t> IcmpParseAddress(const std::string& text) {
  // Not strict: the forms inet_aton reads on POSIX (and inet_addr here):
  // fewer parts, octal and hexadecimal; the whole text must be the address.
  IN_ADDR addr{};
  char* end = nullptr;
  if (text.empty() || ::RtlIpv4StringToAddressA(text.c_str(), FALSE, &end, &addr) != 0 ||
      end != text.c_str() + text.size())
    return std::nullopt;
  return addr.s_addr;
}

std::uint32_t IcmpSendEchoOn(const TIcmpHandle& echoHandle, std::uint32_t addr, const void* requestData,
                             std::uint16_t requestSize, const TIpOptionInformation* options,
                             void* replyBuffer, std::uint32_t replySize, std::uint32_t timeoutMs,
                             std::stop_token stop, std::uint32_t& error) {
  if (!echoHandle || echoHandle->icmp == INVALID_HANDLE_VALUE || replyBuffer == nullptr ||
      replySize < sizeof(TIcmpEchoReply) + requestSize + kIcmpHeaderSize) {
    error = !echoHandle || echoHandle->icmp == INVALID_HANDLE_VALUE ? kIcmpGeneralFailure : kIcmpBufTooSmall;
    return 0;
  }
  TIcmpNativeHandle& h = *echoHandle;
  ReapFinished(h);
  auto request = std::make_unique<TIcmpRequest>();
  request->done.Reset(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
  if (!request->done.Valid()) {
    error = kIcmpGeneralFailure;
    return 0;
  }
  // Room for one reply, its echoed bytes, an ICMP error's quoted header and
  // the status block IcmpSendEcho2 keeps at the end when it runs with an event.
  request->buffer.assign(sizeof(ICMP_ECHO_REPLY) + requestSize + kIcmpHeaderSize + 64, 0);
  IP_OPTION_INFORMATION ipOptions{};
  if (options != nullptr) {
    ipOptions.Ttl = options->Ttl;
    ipOptions.Tos = options->Tos;
    ipOptions.Flags = options->Flags;
  }
  const auto start = std::chrono::steady_clock::now();
  const DWORD immediate =
      ::IcmpSendEcho2(h.icmp, request->done.Get(), nullptr, nullptr, addr, const_cast<void*>(requestData),
                      requestSize, options != nullptr ? &ipOptions : nullptr, request->buffer.data(),
                      static_cast<DWORD>(request->buffer.size()), timeoutMs);
  if (immediate == 0) {
    const DWORD err = ::GetLastError();
    if (err != ERROR_IO_PENDING) {
      error = StatusForError(err);
      return 0;
    }
    // The system's own time limit ends the request; the slices only let a
    // stop request in. A little slack beyond the limit lets its answer arrive.
    const auto deadline = start + std::chrono::milliseconds(timeoutMs) + std::chrono::milliseconds(500);
    for (;;) {
      if (stop.stop_requested() || std::chrono::steady_clock::now() >= deadline) {
        h.pending.push_back(std::move(request));  // the system may still write into it
        error = kIcmpTimedOut;
        return 0;
      }
      if (::WaitForSingleObject(request->done.Get(), kWaitSliceMs) == WAIT_OBJECT_0) break;
    }
  }
  const DWORD count = ::IcmpParseReplies(request->buffer.data(), static_cast<DWORD>(request->buffer.size()));
  if (count == 0) {
    error = StatusForError(::GetLastError());
    return 0;
  }
  ICMP_ECHO_REPLY system{};
  std::memcpy(&system, request->buffer.data(), sizeof system);
  TIcmpEchoReply reply{};
  reply.Address = system.Address;
  reply.Status = system.Status;
  reply.RoundTripTime = system.RoundTripTime;
  reply.DataSize = std::min<std::uint16_t>(system.DataSize, requestSize);
  reply.Reserved = 1;
  reply.Data = sizeof(TIcmpEchoReply);
  reply.Options.Ttl = system.Options.Ttl;
  reply.Options.Tos = system.Options.Tos;
  reply.Options.Flags = system.Options.Flags;
  auto* out = static_cast<std::uint8_t*>(replyBuffer);
  std::memcpy(out, &reply, sizeof reply);
  // The echoed bytes lie inside the request's buffer, where Data points.
  const auto* echoed = static_cast<const std::uint8_t*>(system.Data);
  const auto* begin = request->buffer.data();
  const auto* end = begin + request->buffer.size();
  if (reply.DataSize > 0 && echoed >= begin && echoed + reply.DataSize <= end)
    std::memcpy(out + sizeof reply, echoed, reply.DataSize);
  else
    reply.DataSize = 0;
  if (reply.DataSize == 0) std::memcpy(out, &reply, sizeof reply);
  return 1;
}

}  // namespace halden
