// What the operator sees of the links: the controller's two channels, the
// register refresh rate, the vision port and the shared block, read from the
// driver's atomics on the user-interface thread. The main window's status
// bar and the headless service's log both show it.
#pragma once

#include <QCoreApplication>
#include <QList>
#include <QString>
#include <QStringList>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "THaldLog.h"
#include "uHaldenDrv.h"

namespace halden {

// What the status bar and the link-state lines show: both channels, the
// vision port and the shared block, read at one moment.
struct TLinkOverview {
  std::string host;
  std::uint16_t port = 0;
  TChannelStatus command;
  TChannelStatus polling;
  double refreshRate = 0;  // register replies per second

  bool visionEnabled = false;
  bool visionListening = false;
  std::string visionAddress;  // "address:port"
  std::size_t visionClients = 0;
  std::string visionError;
  int visionRetrySeconds = 0;  // how often a port that could not be bound is tried again

  bool blockEnabled = false;
  bool blockReady = false;
  std::string blockName;
  std::string blockError;

  bool operator==(const TLinkOverview&) const = default;
};

TLinkOverview TakeLinkOverview(THaldenDrv& driver);

// True when every text made of `a` reads as the one made of `b`: the same
// states since the same moments, the same rate to the whole reply.
bool ShowsTheSame(const TLinkOverview& a, const TLinkOverview& b);

// One line of a log about the links, with the level it is logged at and
// the part it is about.
enum class TLinkPart { Controller, Vision, Block };
struct TLinkLine {
  TLogLevel level = TLogLevel::Notice;
  QString text;
  TLinkPart part = TLinkPart::Controller;
};

class TLinkTexts {
  Q_DECLARE_TR_FUNCTIONS(halden::TLinkTexts)

 public:
  // "connected", "reconnecting since 17:20:01 (why)", "unreachable since ...".
  // host: the address the channel was given; a channel that has not had it
  // yet is then only "not connected yet".
  static QString Channel(const TChannelStatus& status, std::chrono::steady_clock::time_point now,
                         const std::string& host = {});
  // Why a channel is not connected, in the operator's language; a reason
  // this program has no words for (the system's) stays as given.
  static QString Detail(const std::string& detail, const std::string& host = {});
  // The controller is lost for the pages while either channel is down: the
  // display and the height they show are not current.
  static bool ControllerLost(const TChannelStatus& command, const TChannelStatus& polling);
  // "no reply since 22:38:04": since the earlier of the two channels went down.
  static QString NoReply(const TChannelStatus& command, const TChannelStatus& polling,
                         std::chrono::steady_clock::time_point now);
  static QString Controller(const TLinkOverview& link, std::chrono::steady_clock::time_point now);
  static QString Vision(const TLinkOverview& link);
  static QString Block(const TLinkOverview& link);
  // One line per part whose state changed since `before` (all of them at
  // first); client counts and refresh rates are not state. Each line's
  // level says how the part fares: working, trying again, failing.
  static QList<TLinkLine> Changes(const std::optional<TLinkOverview>& before, const TLinkOverview& now,
                                  std::chrono::steady_clock::time_point when);
};

}  // namespace halden
