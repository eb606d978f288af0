#include "LinkTexts.h"

#include <QDateTime>
#include <cmath>

namespace halden {

namespace {

// The wall-clock time of a moment on the steady clock.
QString WallTime(std::chrono::steady_clock::time_point moment, std::chrono::steady_clock::time_point now) {
  const auto ago = std::chrono::duration_cast<std::chrono::milliseconds>(now - moment);
  return QDateTime::currentDateTime().addMSecs(-ago.count()).toString(QStringLiteral("HH:mm:ss"));
}

QString Text(const std::string& text) { return QString::fromStdString(text); }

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
  return TLogLevel::Warning;
}

}  // namespace

TLinkSnapshot TakeLinkSnapshot(THaldenDrv& driver) {
  TLinkSnapshot link;
  link.host = driver.TcpHost();
  link.port = driver.TcpPort();
  link.command = driver.CommandStatus();
  link.polling = driver.PollingStatus();
  link.refreshRate = driver.RegisterRefreshRate();
  if (const auto vision = driver.VisionStatus()) {
    link.visionEnabled = true;
    link.visionListening = vision->listening;
    link.visionAddress = vision->address;
    link.visionClients = vision->clients;
    link.visionError = vision->error;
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

bool ShowsTheSame(const TLinkSnapshot& a, const TLinkSnapshot& b) {
  // Every field counts, the rate as the texts round it.
  auto shown = [](TLinkSnapshot link) {
    link.refreshRate = static_cast<double>(std::lround(link.refreshRate));
    return link;
  };
  return shown(a) == shown(b);
}

QString TLinkTexts::Channel(const TChannelStatus& status, std::chrono::steady_clock::time_point now) {
  QString text;
  switch (status.state) {
    case TLinkState::Connected:
      return tr("已连接");
    case TLinkState::Reconnecting:
      text = tr("重新连接中，自 %1").arg(WallTime(status.since, now));
      break;
    case TLinkState::Unreachable:
      text = tr("无法连接，自 %1").arg(WallTime(status.since, now));
      break;
  }
  if (!status.detail.empty()) text += QStringLiteral(" (%1)").arg(Text(status.detail));
  return text;
}

QString TLinkTexts::Controller(const TLinkSnapshot& link, std::chrono::steady_clock::time_point now) {
  if (link.command.state == TLinkState::Connected && link.polling.state == TLinkState::Connected)
    return tr("控制器 %1:%2 已连接，寄存器 %3 次/秒")
        .arg(Text(link.host))
        .arg(link.port)
        .arg(std::lround(link.refreshRate));
  // Both channels down for the same reason: say it once.
  if (SameState(link.command, link.polling))
    return tr("控制器 %1:%2 %3").arg(Text(link.host)).arg(link.port).arg(Channel(link.command, now));
  return tr("控制器 %1:%2 命令：%3；轮询：%4")
      .arg(Text(link.host))
      .arg(link.port)
      .arg(Channel(link.command, now), Channel(link.polling, now));
}

QString TLinkTexts::Vision(const TLinkSnapshot& link) {
  if (!link.visionEnabled) return tr("视觉端口关闭");
  if (!link.visionListening)
    return tr("视觉端口 %1 无法监听：%2；每 %3 秒重试")
        .arg(Text(link.visionAddress), Text(link.visionError))
        .arg(link.visionRetrySeconds);
  return tr("视觉端口 %1，%n 个客户端", "", static_cast<int>(link.visionClients))
      .arg(Text(link.visionAddress));
}

QString TLinkTexts::Block(const TLinkSnapshot& link) {
  if (!link.blockEnabled) return tr("共享块关闭");
  if (!link.blockReady) return tr("共享块 %1 无法创建：%2").arg(Text(link.blockName), Text(link.blockError));
  return tr("共享块 %1").arg(Text(link.blockName));
}

QList<TLinkLine> TLinkTexts::Changes(const std::optional<TLinkSnapshot>& before, const TLinkSnapshot& now,
                                     std::chrono::steady_clock::time_point when) {
  QList<TLinkLine> lines;
  const QString address = QStringLiteral("%1:%2").arg(Text(now.host)).arg(now.port);
  const bool hostChanged = before && (before->host != now.host || before->port != now.port);
  if (!before || hostChanged || !SameState(before->command, now.command))
    lines << TLinkLine{LevelOf(now.command.state),
                       tr("命令通道 %1：%2").arg(address, Channel(now.command, when))};
  if (!before || hostChanged || !SameState(before->polling, now.polling))
    lines << TLinkLine{LevelOf(now.polling.state),
                       tr("轮询通道 %1：%2").arg(address, Channel(now.polling, when))};
  if (!before || before->visionListening != now.visionListening || before->visionError != now.visionError ||
      before->visionAddress != now.visionAddress) {
    const bool failing = now.visionEnabled && !now.visionListening;
    lines << TLinkLine{
        failing ? TLogLevel::Error : TLogLevel::Notice,
        now.visionListening ? tr("视觉端口 %1 监听中").arg(Text(now.visionAddress)) : Vision(now),
        TLinkPart::Vision};
  }
  if (!before || before->blockReady != now.blockReady || before->blockError != now.blockError)
    lines << TLinkLine{now.blockEnabled && !now.blockReady ? TLogLevel::Error : TLogLevel::Notice,
                       Block(now), TLinkPart::Block};
  return lines;
}

}  // namespace halden
