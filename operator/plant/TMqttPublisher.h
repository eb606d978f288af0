// Publishes the link state and the height to a plant's MQTT broker and, when
// allowed, takes move commands from it. One thread of its own runs the
// libmosquitto client and samples the source: a broker that is down,
// refuses, or stops reading delays nothing but this thread. Retained state
// goes out again on every connection; at most kMaxOutstanding messages wait
// in the client at once, and a height that cannot go yet is replaced by the
// next one (old heights are dropped first).
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

#include "TPlantSource.h"

namespace halden::plant {

struct TMqttConfig {
  std::string host;  // the broker
  std::uint16_t port = 1883;
  std::string topicPrefix;  // without the trailing '/'
  std::string clientId;     // empty: libmosquitto picks one
  std::string user;
  std::string passwordFile;  // the password's first line
  std::string tlsCa, cert, key;
  bool commands = false;
  double rateHz = 10;  // heights per second at most
  int keepaliveSeconds = 10;
  std::chrono::milliseconds statsPeriod{10000};
  std::chrono::milliseconds firstRetry{500};  // back-off doubles up to maxRetry
  std::chrono::milliseconds maxRetry{10000};
};

// The default topic prefix: "halden/" and the host's name.
std::string DefaultTopicPrefix();

// Reads a password file: the first line without its end. Empty `error`
// when it was read; `warning` when others than its owner's group may read it.
struct TPasswordFile {
  std::string password;
  std::string error;
  std::string warning;
};
TPasswordFile ReadPasswordFile(const std::string& path);

class TMqttPublisher {
 public:
  static constexpr int kMaxOutstanding = 16;

  TMqttPublisher(TPlantSource& source, TMqttConfig config);
  // Publishes "offline" and disconnects when connected, then joins the thread.
  ~TMqttPublisher();
  TMqttPublisher(const TMqttPublisher&) = delete;
  TMqttPublisher& operator=(const TMqttPublisher&) = delete;

  bool Connected() const { return connected_.load(); }
  std::uint64_t Connections() const { return connections_.load(); }  // CONNACKs accepted so far
  std::uint64_t Attempts() const { return attempts_.load(); }        // connection attempts so far
  std::uint64_t HeightsDropped() const { return heightsDropped_.load(); }
  const TMqttConfig& Config() const { return config_; }

 private:
  class TSession;
  void Run();

  TPlantSource& source_;
  const TMqttConfig config_;
  std::atomic<bool> stop_{false};
  std::mutex stopMutex_;
  std::condition_variable stopped_;
  std::atomic<bool> connected_{false};
  std::atomic<std::uint64_t> connections_{0};
  std::atomic<std::uint64_t> attempts_{0};
  std::atomic<std::uint64_t> heightsDropped_{0};
  std::thread thread_;
};

}  // namespace halden::plant
