/*
 * Keeps one connection to an MQTT broker, publishes the plant's link state, height and statistics
 * on it, and carries out move commands when they are enabled. The publisher's thread builds a
 * TSession, sets it up once and runs its loop until the stop flag is set. Callbacks inside
 * mosquitto_loop only record events; after it returns the loop handles a new connection first,
 * then commands, then a fresh reading. Lost or failed connections are retried with growing waits.
 * The atomics in the owner carry the state to other threads.
 */
#include "TMqttPublisher.h"

#include <mosquitto.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <mutex>
#include <optional>
#include <set>
#include <vector>

#include "THaldLog.h"
#include "TMqttPayloads.h"

namespace halden::plant {

namespace {

using Clock = std::chrono::steady_clock;

// mosquitto_lib_init is not thread-safe, and each publisher calls this from its own thread.
void InitLibraryOnce() {
  static std::once_flag once;
  std::call_once(once, [] { mosquitto_lib_init(); });
}

std::string ErrorText(int rc) {
  if (rc == MOSQ_ERR_ERRNO) return std::string("system error: ") + std::strerror(errno);
  return mosquitto_strerror(rc);
}

}  // namespace

std::string DefaultTopicPrefix() {
  char name[256] = {};
  // The zeroed array and the size less one keep the name terminated even if gethostname truncates
  // it. A host called press2 gives "halden/press2".
  if (gethostname(name, sizeof name - 1) != 0 || name[0] == '\0') return "halden/localhost";
  return std::string("halden/") + name;
}

// The password is the first line only; later lines are ignored. An empty file is an error, while
// an empty first line gives an empty password without one. A warning does not stop the password
// from being used.
TPasswordFile ReadPasswordFile(const std::string& path) {
  TPasswordFile file;
  struct stat info {};
  if (stat(path.c_str(), &info) != 0) {
    file.error = "cannot read the password file " + path + ": " + std::strerror(errno);
    return file;
  }
  if (info.st_mode & S_IROTH)
    file.warning = "the password file " + path + " is readable by every user; make it 0600 or 0640";
  std::ifstream in(path);
  if (!in || !std::getline(in, file.password)) {
    file.error = "cannot read a password from " + path;
    file.password.clear();
    return file;
  }
  // getline removes the \n only, so a file with Windows line ends would leave a \r in the
  // password.
  if (!file.password.empty() && file.password.back() == '\r') file.password.pop_back();
  return file;
}

// One libmosquitto client, driven from the publisher's thread only (its
// callbacks run inside mosquitto_loop on that thread).
class TMqttPublisher::TSession {
 public:
  // Holds references into the owner and hands its own address to libmosquitto, so it must stay in
  // place and end before the owner does. Both hold because it lives on the stack of the thread the
  // owner joins.
  TSession(TMqttPublisher& owner) : owner_(owner), config_(owner.config_) {}
  ~TSession() {
    if (mosq_) mosquitto_destroy(mosq_);
  }

  // False (after logging why) when the client cannot be set up at all.
  bool SetUp() {
    InitLibraryOnce();
    // A null id lets the library make one up, which requires the clean session asked for here. The
    // broker then forgets subscriptions between connections, so Connected() subscribes each time.
    mosq_ = mosquitto_new(config_.clientId.empty() ? nullptr : config_.clientId.c_str(), true, this);
    if (!mosq_) {
      Log(TLogLevel::Error, "MQTT: cannot create a client: " + std::string(std::strerror(errno)));
      return false;
    }
    mosquitto_connect_callback_set(mosq_, [](mosquitto*, void* self, int rc) { static_cast<TSession*>(self)->OnConnect(rc); });
    mosquitto_disconnect_callback_set(mosq_, [](mosquitto*, void* self, int rc) {
      static_cast<TSession*>(self)->OnDisconnect(rc);
    });
    mosquitto_publish_callback_set(mosq_, [](mosquitto*, void* self, int mid) { static_cast<TSession*>(self)->outstanding_.erase(mid); });
    mosquitto_message_callback_set(mosq_, [](mosquitto*, void* self, const mosquitto_message* message) {
      static_cast<TSession*>(self)->OnMessage(*message);
    });
    const std::string offline = "offline";
    // The will must be set before connecting. The broker publishes it, retained, when the
    // connection ends without a DISCONNECT, so "status" does not stay "online" after a crash.
    int rc = mosquitto_will_set(mosq_, Topic("status").c_str(), static_cast<int>(offline.size()), offline.data(), 1, true);
    if (rc == MOSQ_ERR_SUCCESS && !config_.user.empty()) {
      std::string password;
      if (!config_.passwordFile.empty()) {
        const TPasswordFile file = ReadPasswordFile(config_.passwordFile);
        if (!file.warning.empty()) Log(TLogLevel::Warning, "MQTT: " + file.warning);
        if (!file.error.empty()) {
          Log(TLogLevel::Error, "MQTT: " + file.error + "; MQTT stays off");
          return false;
        }
        password = file.password;
      }
      // Without a password file the user name goes out with no password at all, rather than an
      // empty one.
      rc = mosquitto_username_pw_set(mosq_, config_.user.c_str(), config_.passwordFile.empty() ? nullptr : password.c_str());
    }
    // Certificate and key go together: libmosquitto rejects one without the other, and setup then
    // fails below.
    if (rc == MOSQ_ERR_SUCCESS && !config_.tlsCa.empty())
      rc = mosquitto_tls_set(mosq_, config_.tlsCa.c_str(), nullptr, config_.cert.empty() ? nullptr : config_.cert.c_str(),
                             config_.key.empty() ? nullptr : config_.key.c_str(), nullptr);
    if (rc != MOSQ_ERR_SUCCESS) {
      Log(TLogLevel::Error, "MQTT: cannot set the client up: " + ErrorText(rc) + "; MQTT stays off");
      return false;
    }
    return true;
  }

  // Each pass either serves an open socket, waits for the next attempt or starts one. Having a
  // socket does not mean being connected: that takes the broker's CONNACK, noted by OnConnect()
  // and acted on by Connected().
  void Run() {
    auto retry = config_.firstRetry;
    auto nextAttempt = Clock::now();
    bool everTried = false;
    // Half the height period in milliseconds, kept within 5 to 50: 20 Hz gives 25, 1 Hz gives 500
    // and so 50, 200 Hz gives 2 and so 5. It also bounds how long a stop request waits for
    // mosquitto_loop.
    const auto tick = std::chrono::milliseconds(std::clamp(static_cast<int>(500 / std::max(config_.rateHz, 0.1)), 5, 50));
    while (!owner_.stop_.load()) {
      if (mosquitto_socket(mosq_) >= 0) {
        const int rc = mosquitto_loop(mosq_, static_cast<int>(tick.count()), 1);
        if (rc != MOSQ_ERR_SUCCESS) {
          connectedNow_ = false;
          // Commands that came in the failing loop are discarded, since their results could no
          // longer be sent on this connection.
          commands_.clear();
          LostConnection(rc);
          nextAttempt = Clock::now() + retry;
          retry = std::min(retry * 2, config_.maxRetry);
        }
        if (connectedNow_) Connected();
        if (owner_.connected_.load()) {
          HandleCommands();
          // Reset only once the broker has accepted the connection; one that takes the socket but
          // refuses the login still meets growing waits.
          retry = config_.firstRetry;
          Publish(owner_.source_.Read(), Clock::now());
        }
        continue;
      }
      if (Clock::now() < nextAttempt) {
        std::unique_lock lock(owner_.stopMutex_);
        // Waits on the condition variable rather than sleeping, so the destructor can cut a long
        // retry wait short.
        owner_.stopped_.wait_until(lock, nextAttempt, [this] { return owner_.stop_.load(); });
        continue;
      }
      owner_.attempts_.fetch_add(1);
      // Reconnecting reuses the host, port and keepalive that the first connect call stored in the
      // client.
      const int rc = everTried ? mosquitto_reconnect_async(mosq_)
                               : mosquitto_connect_async(mosq_, config_.host.c_str(), config_.port, config_.keepaliveSeconds);
      everTried = true;
      if (rc != MOSQ_ERR_SUCCESS) {
        Report(TLogLevel::Warning, "cannot reach the broker " + Where() + ": " + ErrorText(rc) + "; trying again");
        nextAttempt = Clock::now() + retry;
        // Doubles up to the cap: with a first retry of 1 s and a cap of 5 s the waits are 1, 2, 4,
        // 5, 5 s.
        retry = std::min(retry * 2, config_.maxRetry);
      }
    }
    Stop();
  }

 private:
  std::string Topic(const std::string& leaf) const { return config_.topicPrefix + "/" + leaf; }
  std::string Where() const { return config_.host + ":" + std::to_string(config_.port); }

  // Logs a line unless it repeats the last one (a broker down for an hour
  // gives one line, not one per attempt).
  void Report(TLogLevel level, const std::string& text) {
    if (text == lastReport_) return;
    lastReport_ = text;
    Log(level, "MQTT: " + text);
  }

  // libmosquitto holds its own locks around a callback, in another order
  // than a publish takes them: the callbacks only note what came, and the
  // loop acts on it after mosquitto_loop returns.
  void OnConnect(int rc) {
    if (rc != 0) {
      Report(TLogLevel::Error, "the broker " + Where() + " refused the connection: " + mosquitto_connack_string(rc));
      return;
    }
    connectedNow_ = true;
  }

  // Runs on the loop after mosquitto_loop returns, once per CONNACK, and starts the publishing
  // state afresh for this connection.
  void Connected() {
    connectedNow_ = false;
    owner_.connected_.store(true);
    owner_.connections_.fetch_add(1);
    // Ids from the previous connection must not count against the cap on this one.
    outstanding_.clear();
    Report(TLogLevel::Notice, "connected to " + Where() + ", publishing under " + config_.topicPrefix + "/");
    // Replaces the retained "offline" that the will or an earlier Stop() may have left.
    Send("status", "online", 1, true, true);
    if (config_.commands) mosquitto_subscribe(mosq_, nullptr, Topic("cmd/move").c_str(), 1);
    // Retained state again: the broker may have restarted without it.
    link_.reset();
    lastHeight_.reset();
    // A height the broker kept from before is cleared unless the link is live.
    heightPublished_ = true;
    // The first statistics go out a full period after connecting.
    nextStats_ = Clock::now() + config_.statsPeriod;
  }

  // rc is 0 after the orderly mosquitto_disconnect() in Stop(), which writes its own log line, so
  // only other endings are reported here.
  void OnDisconnect(int rc) {
    if (owner_.connected_.exchange(false) && rc != 0)
      Report(TLogLevel::Warning, "lost the broker " + Where() + " (" + ErrorText(rc) + "); reconnecting");
  }

  void LostConnection(int rc) {
    const bool was = owner_.connected_.exchange(false);
    Report(TLogLevel::Warning, (was ? "lost the broker " : "cannot connect to the broker ") + Where() + " (" +
                                   ErrorText(rc) + "); trying again");
  }

  // Sends a message; `always` passes the cap (status and link, rare and
  // needed), heights do not.
  bool Send(const std::string& leaf, const std::string& payload, int qos, bool retain, bool always) {
    if (!always && outstanding_.size() >= static_cast<std::size_t>(kMaxOutstanding)) return false;
    int mid = 0;
    const int rc = mosquitto_publish(mosq_, &mid, Topic(leaf).c_str(), static_cast<int>(payload.size()),
                                     payload.data(), qos, retain);
    if (rc != MOSQ_ERR_SUCCESS) return false;
    outstanding_.insert(mid);
    return true;
  }

  void Publish(const TPlantReading& reading, Clock::time_point now) {
    const std::pair<TPlantLinkState, std::uint64_t> link{reading.state, reading.sinceUnixMs};
    // link_ changes only when the client took the message, so a failed one is tried again on the
    // next pass.
    if (link_ != link && Send("link", LinkPayload(reading.state, reading.sinceUnixMs), 1, true, true)) {
      // A height retained from a live link must not read as current after it.
      if (reading.state != TPlantLinkState::Live && heightPublished_ && Send("z", "", 0, true, true))
        heightPublished_ = false;
      link_ = link;
    }
    // 10 Hz gives 100 ms. The floor of 0.01 Hz avoids a division by zero and limits the period to
    // 100 s.
    const auto period = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(1.0 / std::max(config_.rateHz, 0.01)));
    // Heights wait until the live link has been published, so "link" is sent before the first
    // height. An unchanged height is not repeated, and a change within the period is not lost: the
    // height current when the period ends goes out.
    if (reading.state == TPlantLinkState::Live && link_ && link_->first == TPlantLinkState::Live &&
        lastHeight_ != reading.heightMm && now >= nextHeight_) {
      if (Send("z", HeightPayload(reading.heightMm, reading.lastReplyUnixMs), 0, true, false)) {
        lastHeight_ = reading.heightMm;
        heightPublished_ = true;
        nextHeight_ = now + period;
      } else {
        owner_.heightsDropped_.fetch_add(1);
      }
    }
    if (now >= nextStats_) {
      Send("stats", StatsPayload(reading), 0, false, false);
      // Moves on even if the send failed; statistics are not retained, and the next period brings
      // newer ones.
      nextStats_ = now + config_.statsPeriod;
    }
  }

  void OnMessage(const mosquitto_message& message) {
    if (!config_.commands || message.topic != Topic("cmd/move")) return;
    // The payload is copied because libmosquitto frees the message once the callback returns. It
    // is not zero-terminated, so its length is passed along.
    commands_.push_back({std::string(static_cast<const char*>(message.payload), static_cast<std::size_t>(message.payloadlen)),
                         message.retain});
  }

  struct TReceived {
    std::string payload;
    bool retain = false;
  };

  // Carries the commands out in the order they came and answers each.
  void HandleCommands() {
    std::vector<TReceived> commands;
    // The swap leaves commands_ empty for the next loop while this batch is carried out.
    commands.swap(commands_);
    for (const TReceived& received : commands) HandleCommand(received);
  }

  void HandleCommand(const TReceived& message) {
    // Parsed even when the command is retained, because the answer needs its id.
    TMoveCommand command = ParseMoveCommand(message.payload);
    TMoveAnswer answer;
    if (message.retain) {
      // A retained command would move the axis again on every reconnect.
      answer.reason = "retained commands are not carried out";
    } else if (!command.zMm) {
      answer.reason = command.error;
    } else {
      answer = owner_.source_.Move(*command.zMm);
    }
    Log(TLogLevel::Info, "MQTT: move command " + command.id.dump() + ": " +
                             (answer.result == TMoveResult::Sent ? std::string("sent") : answer.reason));
    // Passes the cap, so heights still queued cannot hold back the answer to a command.
    Send("cmd/result", ResultPayload(command.id, answer), 1, false, true);
  }

  // The orderly end: "offline" delivered (or a second gone), then DISCONNECT.
  void Stop() {
    if (owner_.connected_.load()) {
      int mid = 0;
      const std::string offline = "offline";
      // Called directly rather than through Send(), because the wait below needs the message id.
      if (mosquitto_publish(mosq_, &mid, Topic("status").c_str(), static_cast<int>(offline.size()), offline.data(), 1,
                            true) == MOSQ_ERR_SUCCESS) {
        outstanding_.insert(mid);
        const auto end = Clock::now() + std::chrono::seconds(1);
        // At QoS 1 the publish callback removes the id when the broker acknowledges, and it runs
        // only while the loop is turned.
        while (outstanding_.count(mid) && Clock::now() < end && mosquitto_loop(mosq_, 20, 1) == MOSQ_ERR_SUCCESS) {
        }
      }
      mosquitto_disconnect(mosq_);
      const auto end = Clock::now() + std::chrono::milliseconds(500);
      // Turns the loop until the socket is closed so that the DISCONNECT gets out, for half a
      // second at most.
      while (mosquitto_socket(mosq_) >= 0 && Clock::now() < end && mosquitto_loop(mosq_, 20, 1) == MOSQ_ERR_SUCCESS) {
      }
      owner_.connected_.store(false);
      Log(TLogLevel::Notice, "MQTT: disconnected from " + Where());
    }
  }

  TMqttPublisher& owner_;
  const TMqttConfig& config_;
  mosquitto* mosq_ = nullptr;
  std::set<int> outstanding_;  // message ids the client still holds
  bool connectedNow_ = false;  // a CONNACK came in the last loop
  std::vector<TReceived> commands_;  // move commands that came in the last loop
  std::string lastReport_;
  std::optional<std::pair<TPlantLinkState, std::uint64_t>> link_;  // last published
  std::optional<float> lastHeight_;
  bool heightPublished_ = false;  // a retained height stands on the broker
  Clock::time_point nextHeight_{};
  Clock::time_point nextStats_{};
};

TMqttPublisher::TMqttPublisher(TPlantSource& source, TMqttConfig config)
    : source_(source), config_(std::move(config)) {
  // Started in the body, after source_ and config_ are set, because the session reads both from
  // the new thread.
  thread_ = std::thread([this] { Run(); });
}

TMqttPublisher::~TMqttPublisher() {
  {
    // Setting the flag under the mutex keeps the session from testing it, missing the notification
    // and then sleeping out the whole retry wait.
    std::lock_guard lock(stopMutex_);
    stop_.store(true);
  }
  stopped_.notify_all();
  thread_.join();
}

void TMqttPublisher::Run() {
  TSession session(*this);
  // After a failed setup the thread simply ends; nothing is retried, and the destructor can still
  // join it.
  if (!session.SetUp()) return;
  Log(TLogLevel::Notice, "MQTT: publishing to " + config_.host + ":" + std::to_string(config_.port) + " under " +
                             config_.topicPrefix + "/" + (config_.commands ? " (move commands taken)" : ""));
  session.Run();
}

}  // namespace halden::plant
