// THaldTrafficTap: where the controller link reports the bytes it moves, so
// that a recorder can follow the traffic without the link knowing about it.
// While nothing is attached a report costs one relaxed atomic load.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>

#include "TSocketAddresses.h"

namespace halden {

enum class TTrafficChannel : std::uint8_t { Command, Polling };
// PeerClosed: the controller closed its side (its FIN arrived first);
// Closed: this program closed the connection.
enum class TTrafficEvent : std::uint8_t { Opened, Sent, Received, Closed, PeerClosed };

struct TTrafficRecord {
  TTrafficEvent event = TTrafficEvent::Sent;
  TTrafficChannel channel = TTrafficChannel::Command;
  net::TSocketAddresses addresses;  // local: this program, peer: the controller
  std::chrono::system_clock::time_point time;
  std::span<const std::uint8_t> bytes;  // only valid during the call
};

// Called on the link's threads: must return quickly and never call back
// into the link.
class TTrafficObserver {
 public:
  virtual ~TTrafficObserver() = default;
  virtual void OnTraffic(const TTrafficRecord& record) noexcept = 0;
};

class TTrafficTap {
 public:
  // Null detaches. A report already under way may still reach the observer
  // it took; the shared pointer keeps that one alive until it returns.
  void Attach(std::shared_ptr<TTrafficObserver> observer) {
    std::lock_guard lock(mutex_);
    observer_ = std::move(observer);
    active_.store(observer_ != nullptr, std::memory_order_release);
  }
  bool Active() const { return active_.load(std::memory_order_relaxed); }
  void Report(TTrafficEvent event, TTrafficChannel channel, const net::TSocketAddresses& addresses,
              std::span<const std::uint8_t> bytes = {}) const {
    if (!Active()) return;
    std::shared_ptr<TTrafficObserver> observer;
    {
      std::lock_guard lock(mutex_);
      observer = observer_;
    }
    if (observer) observer->OnTraffic({event, channel, addresses, std::chrono::system_clock::now(), bytes});
  }

 private:
  std::atomic<bool> active_{false};
  mutable std::mutex mutex_;
  std::shared_ptr<TTrafficObserver> observer_;
};

}  // namespace halden
