/*
 * Turns the controller's host name into an IPv4 address without making the caller wait. SetHost
 * takes a dotted address as it is and starts a detached lookup thread for a name; PollResult
 * returns what is known so far, starts retries and logs changed outcomes. The resolver and its
 * lookup threads share one TShared block under its mutex, and a generation number ties a lookup to
 * the host it was started for. AddressFailing has a name looked up again when its address has not
 * worked for a while.
 */
#include "THostResolver.h"

#include <algorithm>
#include <thread>

#include "sockets.h"

namespace halden {

using Clock = std::chrono::steady_clock;

struct THostResolver::TShared {
  // Set in the constructor and then called without the mutex. After a change of host an old lookup
  // can still be running beside the new one, so the function must bear concurrent calls.
  TLookup lookup;
  std::mutex mutex;  // guards everything below; never held across a lookup
  std::string host;
  std::uint64_t generation = 0;
  std::string address;
  std::string error;
  bool lookupRunning = false;  // for the current generation
  int failuresInARow = 0;
  std::chrono::milliseconds retryAfter{0};
  std::chrono::milliseconds retryAtMost{0};

  // After n failures in a row: retryAfter * 2^(n-1), at most retryAtMost.
  std::chrono::milliseconds RetryWait() const {
    auto wait = retryAfter;
    // With retryAfter 1 s and retryAtMost 10 s, failures 1 to 5 give 1, 2, 4, 8 and 10 s. The loop
    // ends once the limit is reached, so a long row of failures cannot overflow the wait.
    for (int i = 1; i < failuresInARow && wait < retryAtMost; ++i) wait *= 2;
    return std::min(wait, retryAtMost);
  }
  Clock::time_point lookupStarted{};
  Clock::time_point lookupEnded{};
  std::uint64_t lookupsStarted = 0;
};

THostResolver::THostResolver(TLookup lookup, TLog log)
    : THostResolver(std::move(lookup), std::move(log), TTimes{}) {}

THostResolver::THostResolver(TLookup lookup, TLog log, TTimes times)
    : times_(times), shared_(std::make_shared<TShared>()), log_(log ? std::move(log) : TLog(Log)) {
  shared_->lookup = lookup ? std::move(lookup) : TLookup(net::ResolveIPv4);
  shared_->error = "no address";
  shared_->retryAfter = times.retryAfter;
  shared_->retryAtMost = times.retryAtMost;
}

THostResolver::~THostResolver() = default;

void THostResolver::SetHost(const std::string& host) {
  {
    std::lock_guard lock(shared_->mutex);
    // The same host again keeps its address, its generation and its retry wait.
    if (host == shared_->host) return;
    shared_->host = host;
    shared_->address.clear();
    shared_->error.clear();
    // A lookup for the previous host may still run; its result is dropped by the generation check,
    // so a new one need not wait for it.
    shared_->lookupRunning = false;
    shared_->failuresInARow = 0;
    generation_.store(++shared_->generation, std::memory_order_release);
    if (host.empty()) {
      shared_->error = "no address";
    } else if (net::IsDottedIPv4(host)) {
      shared_->address = host;
    } else {
      StartLookup(*shared_);
    }
  }
  std::lock_guard lock(logMutex_);
  reported_.clear();
}

// Called with shared.mutex held.
void THostResolver::StartLookup(TShared& shared) {
  shared.lookupRunning = true;
  shared.lookupStarted = Clock::now();
  ++shared.lookupsStarted;
  // Detached: a resolver that takes its time never delays a channel or the
  // driver's end; the thread keeps the shared state alive until it is done.
  std::thread([state = shared_, host = shared.host, generation = shared.generation] {
    std::string error;
    std::string address = state->lookup(host, error);
    std::lock_guard lock(state->mutex);
    // Returns before lookupRunning is touched: by now the flag belongs to the newer host's lookup.
    if (state->generation != generation) return;  // the address changed meanwhile
    state->lookupRunning = false;
    state->lookupEnded = Clock::now();
    if (address.empty()) {
      ++state->failuresInARow;
      // A look again that fails keeps the address in use: it is all there is.
      if (state->address.empty()) state->error = error.empty() ? "unknown error" : error;
    } else {
      state->failuresInARow = 0;
      state->address = std::move(address);
      state->error.clear();
    }
  }).detach();
}

THostResolver::TResult THostResolver::PollResult() {
  TResult result;
  {
    std::lock_guard lock(shared_->mutex);
    TShared& s = *shared_;
    const auto now = Clock::now();
    if (s.address.empty() && !s.host.empty()) {
      if (!s.lookupRunning && now - s.lookupEnded >= s.RetryWait()) StartLookup(s);
      // Only the text changes here. The slow lookup still counts as running, so no second one
      // starts beside it, and its address is accepted if it arrives later. The error of an earlier
      // failure is kept.
      if (s.lookupRunning && s.error.empty() && now - s.lookupStarted >= kLookupLimit)
        s.error = "the name lookup takes longer than " + std::to_string(kLookupLimit.count()) + " s";
    }
    result = {s.host, s.address, s.error, s.generation};
  }
  // One message per outcome of an address, not one per attempt.
  std::string outcome;
  TLogLevel level = TLogLevel::Notice;
  if (!result.address.empty() && result.address != result.host) {
    outcome = "controller address " + result.host + " resolves to " + result.address;
  } else if (!result.error.empty() && !result.host.empty()) {
    outcome = "controller address " + result.host + " does not resolve: " + result.error;
    level = TLogLevel::Warning;
  }
  if (!outcome.empty()) {
    std::lock_guard lock(logMutex_);
    // Compared and logged under one lock, so two callers polling at once do not both report the
    // same outcome.
    if (outcome != reported_) {
      reported_ = outcome;
      log_(level, outcome);
    }
  }
  return result;
}

void THostResolver::AddressFailing(std::uint64_t generation, std::chrono::nanoseconds failingFor) {
  if (failingFor < times_.lookAgainAfter) return;
  std::lock_guard lock(shared_->mutex);
  TShared& s = *shared_;
  // An address equal to the host was given in dotted form, and looking it up would bring nothing
  // new.
  if (s.generation != generation || s.lookupRunning || s.address.empty() || s.address == s.host) return;
  // Failed repeats lengthen the wait but never shorten it: with lookAgainAfter 30 s, a retry wait
  // of 8 s still means 30 s, and one of 60 s means 60 s.
  const auto wait = s.failuresInARow > 0 ? std::max<Clock::duration>(s.RetryWait(), times_.lookAgainAfter)
                                         : Clock::duration(times_.lookAgainAfter);
  if (Clock::now() - s.lookupEnded >= wait) StartLookup(s);
}

std::uint64_t THostResolver::LookupsStarted() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->lookupsStarted;
}

}  // namespace halden
