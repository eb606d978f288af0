#include "HaldNetworkTest.h"

#include <QCoreApplication>
#include <QMetaObject>
#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTimer>
#include <algorithm>

namespace halden {

namespace {

#if !defined(Q_OS_WIN)
// ping's own limit is the reply wait; this bounds a program that hangs anyway
// (a slow resolver, say).
constexpr int PingProgramGraceMs = 3000;
#endif

}  // namespace

TNetworkTest::TNetworkTest(TNetworkTestOptions options, QObject* parent)
    : QObject(parent), options_(std::move(options)) {
  // The echo's events come back on this object's thread. They cross under
  // our own lock, and only a call by name goes through Qt's queue, so no
  // object made on the echo's thread is handed over behind Qt's back.
  icmp_ = std::make_unique<TIcmpClient>(
      [this](std::function<void()> delivery) {
        bool wasEmpty = false;
        {
          std::lock_guard lock(pendingMutex_);
          wasEmpty = pending_.empty();
          pending_.push_back(std::move(delivery));
        }
        if (wasEmpty) QMetaObject::invokeMethod(this, "DeliverPending", Qt::QueuedConnection);
      },
      options_.socketKinds);
  icmp_->OnReply = [this](TIcmpClient&) { EchoAnswered(); };
  // An echo that is not answered ends the test: the first means no answer,
  // a later one is loss among answers.
  auto unanswered = [this](TIcmpClient&) {
    Finish(summary_.received > 0 ? TNetworkTestResult::Answered : TNetworkTestResult::NoAnswer);
  };
  icmp_->OnTimeout = unanswered;
  icmp_->OnError = unanswered;
}

TNetworkTest::~TNetworkTest() {
  running_ = false;
  if (ping_) {
    ping_->disconnect(this);
    ping_->kill();
    ping_->waitForFinished(1000);
  }
  icmp_.reset();  // joins a running echo; its event is never delivered
}

void TNetworkTest::DeliverPending() {
  std::vector<std::function<void()>> deliveries;
  {
    std::lock_guard lock(pendingMutex_);
    deliveries.swap(pending_);
  }
  for (auto& delivery : deliveries) delivery();
}

void TNetworkTest::Start(const QString& host) {
  if (running_) return;
  running_ = true;
  host_ = host;
  summary_ = {};
  if (icmp_->IcmpLib().Loaded()) {
    SendEcho();
  } else {
#if defined(Q_OS_WIN)
    // Windows' echo needs no privilege and its ping program is no fallback:
    // it uses the same IcmpSendEcho.
    FinishLater(TNetworkTestResult::CannotRun, tr("无法打开 ICMP 回显（IcmpCreateFile 失败）"));
#else
    RunPingProgram(host);
#endif
  }
}

void TNetworkTest::SendEcho() {
  ++summary_.sent;
  echoClock_.start();
  icmp_->PingAsync(host_.toStdString(), static_cast<std::uint32_t>(options_.timeoutMs));
}

void TNetworkTest::EchoAnswered() {
  if (!running_) return;
  // The round trip as this program sees it, to the microsecond (the
  // reply's own field has whole milliseconds).
  const double ms = static_cast<double>(echoClock_.nsecsElapsed()) / 1e6;
  summary_.minMs = summary_.received == 0 ? ms : std::min(summary_.minMs, ms);
  summary_.maxMs = std::max(summary_.maxMs, ms);
  summary_.avgMs = (summary_.avgMs * summary_.received + ms) / (summary_.received + 1);
  ++summary_.received;
  if (summary_.sent >= options_.echoes) {
    Finish(TNetworkTestResult::Answered);
    return;
  }
  // Out of the echo's own event: its thread is done once this returns.
  QMetaObject::invokeMethod(this, [this] { if (running_) SendEcho(); }, Qt::QueuedConnection);
}

std::optional<TPingSummary> ParsePingOutput(const QString& output) {
  static const QRegularExpression counts(QStringLiteral("(\\d+) packets transmitted, (\\d+) (?:packets )?received"));
  static const QRegularExpression times(QStringLiteral("= ([\\d.]+)/([\\d.]+)/([\\d.]+)"));
  const auto count = counts.match(output);
  if (!count.hasMatch()) return std::nullopt;
  TPingSummary summary;
  summary.sent = count.captured(1).toInt();
  summary.received = count.captured(2).toInt();
  if (const auto time = times.match(output); time.hasMatch()) {
    summary.minMs = time.captured(1).toDouble();
    summary.avgMs = time.captured(2).toDouble();
    summary.maxMs = time.captured(3).toDouble();
  }
  return summary;
}

void TNetworkTest::FinishLater(TNetworkTestResult result, const QString& reason) {
  // Reported from the event loop, as every other outcome.
  QMetaObject::invokeMethod(
      this, [this, result, reason] { Finish(result, reason); }, Qt::QueuedConnection);
}

#if !defined(Q_OS_WIN)

void TNetworkTest::RunPingProgram(const QString& host) {
  const QString program = QStandardPaths::findExecutable(options_.pingProgram);
  if (program.isEmpty()) {
    FinishLater(TNetworkTestResult::CannotRun,
                tr("此用户不能发送 ICMP 回显（见 net.ipv4.ping_group_range），也没有找到 ping "
                   "程序（iputils-ping）"));
    return;
  }
  ping_ = new QProcess(this);
  ping_->setProgram(program);
  // One echo, the limit in whole seconds, numeric output; the address is one
  // argument after "--", so no text can pass for an option. No shell.
  const int seconds = (options_.timeoutMs + 999) / 1000;
  // 0.2 s apart, the shortest ping allows a user.
  ping_->setArguments({QStringLiteral("-n"), QStringLiteral("-c"), QString::number(options_.echoes),
                       QStringLiteral("-i"), QStringLiteral("0.2"), QStringLiteral("-W"), QString::number(seconds),
                       QStringLiteral("--"), host});
  ping_->setProcessChannelMode(QProcess::MergedChannels);
  connect(ping_, &QProcess::finished, this, [this](int exitCode, QProcess::ExitStatus status) {
    if (const auto summary = ParsePingOutput(QString::fromLocal8Bit(ping_->readAll()))) summary_ = *summary;
    Finish(status == QProcess::NormalExit && exitCode == 0 ? TNetworkTestResult::Answered
                                                           : TNetworkTestResult::NoAnswer);
  });
  connect(ping_, &QProcess::errorOccurred, this, [this](QProcess::ProcessError error) {
    if (error == QProcess::FailedToStart)
      Finish(TNetworkTestResult::CannotRun, tr("ping 程序无法启动：%1").arg(ping_->errorString()));
  });
  QTimer::singleShot(options_.timeoutMs * options_.echoes + PingProgramGraceMs, ping_, [this] {
    if (ping_ && ping_->state() != QProcess::NotRunning) ping_->kill();  // reported as finished
  });
  ping_->start();
}
#endif

void TNetworkTest::Finish(TNetworkTestResult result, const QString& reason) {
  if (!running_) return;
  running_ = false;
  if (ping_) {
    ping_->disconnect(this);
    ping_->deleteLater();
    ping_ = nullptr;
  }
  emit Finished(result, reason);
}

}  // namespace halden
