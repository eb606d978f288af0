// THostResolver: turns the controller's address into an IPv4 address once
// per address change. A name is looked up on a short-lived thread of its own,
// so that a slow or failing resolver never holds up a channel, its locks or
// anyone reading the link's state; a name that fails is tried again after
// kRetryAfter, doubling with each failure up to kRetryAtMost, a name whose
// address stays unreachable is looked up again, and each new outcome is
// reported once, not once per attempt.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "THaldLog.h"

namespace halden {

class THostResolver {
 public:
  // Blocking lookup: the dotted address, or empty with the reason in error.
  using TLookup = std::function<std::string(const std::string& host, std::string& error)>;
  // Where each new outcome is reported; empty: the core's log (Log).
  using TLog = TLogSink;

  static constexpr std::chrono::seconds kRetryAfter{1};
  // Each failure in a row doubles the wait before the next lookup, up to this.
  static constexpr std::chrono::seconds kRetryAtMost{60};
  // A name whose address has not been reachable for this long is looked up
  // again: the controller may have moved to another address.
  static constexpr std::chrono::seconds kLookAgainAfter{30};

  struct TTimes {
    std::chrono::milliseconds retryAfter = kRetryAfter;
    std::chrono::milliseconds retryAtMost = kRetryAtMost;
    std::chrono::milliseconds lookAgainAfter = kLookAgainAfter;
  };
  // A lookup still running after this long is reported as failing (it may
  // still succeed later).
  static constexpr std::chrono::seconds kLookupLimit{2};

  struct TResult {
    std::string host;
    std::string address;           // dotted IPv4; empty while unresolved
    std::string error;             // why it does not resolve; empty while a first lookup runs
    std::uint64_t generation = 0;  // of the host this result is about
  };

  // The lookup runs on other threads and must be safe to call from several.
  explicit THostResolver(TLookup lookup = {}, TLog log = {});
  THostResolver(TLookup lookup, TLog log, TTimes times);
  ~THostResolver();  // never waits for a lookup that still runs
  THostResolver(const THostResolver&) = delete;
  THostResolver& operator=(const THostResolver&) = delete;

  // A new host starts a lookup at once (a dotted address needs none).
  void SetHost(const std::string& host);
  // The state of the current host; starts a lookup thread to retry a failed
  // name when kRetryAfter has passed. Never waits for a lookup.
  TResult PollResult();
  // Changes with every SetHost that changes the host; lock-free.
  std::uint64_t Generation() const { return generation_.load(std::memory_order_acquire); }
  std::uint64_t LookupsStarted() const;
  // A channel could not reach the current address (of `generation`) for
  // `failingFor`: past kLookAgainAfter, a name is looked up again, at most
  // once per kLookAgainAfter; the address in use stays until a new one comes.
  void AddressFailing(std::uint64_t generation, std::chrono::nanoseconds failingFor);

 private:
  struct TShared;
  void StartLookup(TShared& shared);

  TTimes times_;
  std::shared_ptr<TShared> shared_;  // shared with the lookups still running
  std::atomic<std::uint64_t> generation_{0};
  TLog log_;
  std::mutex logMutex_;
  std::string reported_;  // the outcome last reported for this host
};

}  // namespace halden
