/*
 * Copies the driver's link state into a plain TLinkOverview and words it for the operator.
 * TakeLinkOverview fills the copy; Controller, Vision and Block each make one text of it, with
 * Channel and Detail wording a single channel and its reason. Changes compares two copies and
 * returns log lines for the parts that differ. Nothing is remembered between calls, so the caller
 * keeps the earlier overview and passes in the current time.
 */
#include "LinkTexts.h"

#include <QDateTime>
#include <algorithm>
#include <QRegularExpression>
#include <cmath>

namespace halden {

namespace {

// The wall-clock time of a moment on the steady clock.
QString WallTime(std::chrono::steady_clock::time_point moment, std::chrono::steady_clock::time_point now) {
  // A steady clock has no time of day, so the age is taken off the wall clock: a moment 90 s old
  // at 17:21:30 gives 17:20:00. The wall clock is read here, so `now` has to be fresh.
  const auto ago = std::chrono::duration_cast<std::chrono::milliseconds>(now - moment);
  return QDateTime::currentDateTime().addMSecs(-ago.count()).toString(QStringLiteral("HH:mm:ss"));
}

QString Text(const std::string& text) { return QString::fromStdString(text); }

// The start time is left out on purpose of the comparison: a channel that dropped and came back
// between two looks counts as unchanged.
bool SameState(const TChannelStatus& a, const TChannelStatus& b) {
  return a.state == b.state && a.detail == b.detail;
}

// How a line about a part weighs in a log: a part that works is worth a
// notice, one that tries again a warning, one that cannot work an error.
TLogLevel LevelOf(TLinkState state) {
  switch (state) {
    case TLinkState::Connected:
      return TLogLevel::Notice;
    case TLinkState::Reconnecting:
      return TLogLevel::Warning;
    case TLinkState::Unreachable:
      return TLogLevel::Error;
  }
  // Reached only by a value outside the three states; the switch has no default.
  return TLogLevel::Warning;
}

}  // namespace

TLinkOverview TakeLinkOverview(THaldenDrv& driver) {
  TLinkOverview link;
  link.host = driver.TcpHost();
  link.port = driver.TcpPort();
  link.command = driver.CommandStatus();
  link.polling = driver.PollingStatus();
  link.refreshRate = driver.RegisterRefreshRate();
  // An empty status means the part is off: its fields keep their defaults, so two overviews of a
  // disabled part compare equal in them.
  if (const auto vision = driver.VisionStatus()) {
    link.visionEnabled = true;
    link.visionListening = vision->listening;
    link.visionAddress = vision->address;
    link.visionClients = vision->clients;
    link.visionError = vision->error;
    // Rounded up, so that 1500 ms shows as 2 s and a wait below a second never shows as 0.
    link.visionRetrySeconds =
        static_cast<int>(std::chrono::ceil<std::chrono::seconds>(vision->bindRetry).count());
  }
  if (const auto block = driver.BlockStatus()) {
    link.blockEnabled = true;
    link.blockReady = block->ready;
    link.blockName = block->name;
    link.blockError = block->error;
  }
  return link;
}

bool ShowsTheSame(const TLinkOverview& a, const TLinkOverview& b) {
  // Every field counts, the rate as the texts round it.
  auto shown = [](TLinkOverview link) {
    // Rounds as Controller does, on a copy: 49.6 and 50.3 both count as 50, while 50.6 counts as
    // 51 and is a visible change.
    link.refreshRate = static_cast<double>(std::lround(link.refreshRate));
    return link;
  };
  return shown(a) == shown(b);
}

QString TLinkTexts::Channel(const TChannelStatus& status, std::chrono::steady_clock::time_point now,
                            const std::string& host) {
  QString text;
  switch (status.state) {
    case TLinkState::Connected:
      // Returns at once, so a connected channel shows neither a time nor a leftover detail.
      return tr("已连接");
    case TLinkState::Reconnecting:
      text = tr("重新连接中，自 %1").arg(WallTime(status.since, now));
      break;
    case TLinkState::Unreachable:
      text = tr("无法连接，自 %1").arg(WallTime(status.since, now));
      break;
  }
  if (!status.detail.empty()) text += QStringLiteral(" (%1)").arg(Detail(status.detail, host));
  return text;
}

// Exact reasons are tried first, then the patterns with a variable part. The English texts act as
// keys: a reason worded differently by a channel matches nothing here and is shown untranslated.
QString TLinkTexts::Detail(const std::string& detail, const std::string& host) {
  const QString given = Text(detail);
  // The channels' own reasons; the system's words after a colon stay.
  if (given == QLatin1String("not connected yet")) return tr("尚未连接");
  // The address reaches the channels a moment after they start.
  if (given == QLatin1String("no controller address yet")) return host.empty() ? tr("尚无控制器地址") : tr("尚未连接");
  if (given == QLatin1String("the controller address changed")) return tr("控制器地址已更改");
  if (given == QLatin1String("the connection ended")) return tr("连接已结束");
  if (given == QLatin1String("the connection broke")) return tr("连接中断");
  if (given == QLatin1String("the controller closed the connection")) return tr("控制器关闭了连接");
  if (given == QLatin1String("the controller stopped taking data; reconnecting")) return tr("控制器不再接收数据，重新连接");
  if (given == QLatin1String("stopped")) return tr("已停止");
  // Static, so the patterns are compiled once and not at each refresh.
  static const QRegularExpression noReply(QStringLiteral("^no reply for (\\d+) s$"));
  static const QRegularExpression lookingUp(QStringLiteral("^looking up (.+)$"));
  static const QRegularExpression noResolve(QStringLiteral("^(.+) does not resolve: (.*)$"));
  static const QRegularExpression noConnect(QStringLiteral("^cannot connect to ([^:]+): (.*)$"));
  if (const auto m = noReply.match(given); m.hasMatch()) return tr("%1 秒无应答").arg(m.captured(1));
  if (const auto m = lookingUp.match(given); m.hasMatch()) return tr("正在查找 %1").arg(m.captured(1));
  if (const auto m = noResolve.match(given); m.hasMatch()) return tr("%1 无法解析：%2").arg(m.captured(1), m.captured(2));
  // Both captures go into one arg call, so a percent sign in the address cannot be taken for the
  // second marker.
  if (const auto m = noConnect.match(given); m.hasMatch()) return tr("无法连接到 %1：%2").arg(m.captured(1), m.captured(2));
  return given;
}

bool TLinkTexts::ControllerLost(const TChannelStatus& command, const TChannelStatus& polling) {
  // Reconnecting counts as lost just as Unreachable does.
  return command.state != TLinkState::Connected || polling.state != TLinkState::Connected;
}

QString TLinkTexts::NoReply(const TChannelStatus& command, const TChannelStatus& polling,
                            std::chrono::steady_clock::time_point now) {
  // max stands for "no channel down" and loses against any real time. With command down since
  // 22:38:04 and polling since 22:38:10, 22:38:04 is shown.
  auto since = std::chrono::steady_clock::time_point::max();
  for (const TChannelStatus* channel : {&command, &polling})
    if (channel->state != TLinkState::Connected) since = std::min(since, channel->since);
  // Both channels are connected; without this the far-off maximum would be turned into a
  // meaningless time of day.
  if (since == std::chrono::steady_clock::time_point::max()) since = now;
  return tr("无应答，自 %1").arg(WallTime(since, now));
}

// Uses one of three forms: both connected, both down alike, or each channel by itself. The second
// ignores differing start times and shows the command channel's.
QString TLinkTexts::Controller(const TLinkOverview& link, std::chrono::steady_clock::time_point now) {
  if (link.command.state == TLinkState::Connected && link.polling.state == TLinkState::Connected)
    return tr("控制器 %1:%2 已连接，寄存器 %3 次/秒")
        .arg(Text(link.host))
        .arg(link.port)
        .arg(std::lround(link.refreshRate));
  // Both channels down for the same reason: say it once.
  if (SameState(link.command, link.polling))
    return tr("控制器 %1:%2 %3").arg(Text(link.host)).arg(link.port).arg(Channel(link.command, now, link.host));
  return tr("控制器 %1:%2 命令：%3；轮询：%4")
      .arg(Text(link.host))
      .arg(link.port)
      .arg(Channel(link.command, now, link.host), Channel(link.polling, now, link.host));
}

// The disabled case comes first, since a port that is off is also not listening and would read as
// a failure.
QString TLinkTexts::Vision(const TLinkOverview& link) {
  if (!link.visionEnabled) return tr("视觉端口关闭");
  if (!link.visionListening)
    return tr("视觉端口 %1 无法监听：%2；每 %3 秒重试")
        .arg(Text(link.visionAddress), Text(link.visionError))
        .arg(link.visionRetrySeconds);
  // The count goes to tr as its number argument, which fills %n and lets a translation choose the
  // plural form.
  return tr("视觉端口 %1，%n 个客户端", "", static_cast<int>(link.visionClients))
      .arg(Text(link.visionAddress));
}

QString TLinkTexts::Block(const TLinkOverview& link) {
  // Tested before blockReady, because a disabled block is not ready either and has no name or
  // error to show.
  if (!link.blockEnabled) return tr("共享块关闭");
  if (!link.blockReady) return tr("共享块 %1 无法创建：%2").arg(Text(link.blockName), Text(link.blockError));
  return tr("共享块 %1").arg(Text(link.blockName));
}

QList<TLinkLine> TLinkTexts::Changes(const std::optional<TLinkOverview>& before, const TLinkOverview& now,
                                     std::chrono::steady_clock::time_point when) {
  QList<TLinkLine> lines;
  const QString address = QStringLiteral("%1:%2").arg(Text(now.host)).arg(now.port);
  // A new address makes both channel lines due even when their states stayed the same, since each
  // line names the address.
  const bool hostChanged = before && (before->host != now.host || before->port != now.port);
  // The test of `before` has to stand first: it keeps the later terms from reading an empty
  // optional.
  if (!before || hostChanged || !SameState(before->command, now.command))
    lines << TLinkLine{LevelOf(now.command.state),
                       tr("命令通道 %1：%2").arg(address, Channel(now.command, when, now.host))};
  if (!before || hostChanged || !SameState(before->polling, now.polling))
    lines << TLinkLine{LevelOf(now.polling.state),
                       tr("轮询通道 %1：%2").arg(address, Channel(now.polling, when, now.host))};
  // Client count and retry time are not compared, so clients coming and going add no lines.
  if (!before || before->visionListening != now.visionListening || before->visionError != now.visionError ||
      before->visionAddress != now.visionAddress) {
    // A port that is switched off is no failure and is logged as a notice.
    const bool failing = now.visionEnabled && !now.visionListening;
    // The part is named so that THaldenService::CheckLinks can drop a line the vision server has
    // already logged. The listening text is its own, because Vision would add the client count.
    lines << TLinkLine{
        failing ? TLogLevel::Error : TLogLevel::Notice,
        now.visionListening ? tr("视觉端口 %1 监听中").arg(Text(now.visionAddress)) : Vision(now),
        TLinkPart::Vision};
  }
  // As with the vision port, a block that is off is a notice and one that is on but not ready an
  // error.
  if (!before || before->blockReady != now.blockReady || before->blockError != now.blockError)
    lines << TLinkLine{now.blockEnabled && !now.blockReady ? TLogLevel::Error : TLogLevel::Notice,
                       Block(now), TLinkPart::Block};
  return lines;
}

}  // namespace halden
