// The settings dialog's network test: echoes to the controller's address,
// without holding the window, summed up as ping does (sent, answered, loss,
// round-trip times). The first echo waits up to the time limit; only when it
// is answered do the others follow, so an address that does not answer is
// known as soon as before. It uses an ICMP socket where the system grants
// one; otherwise the system's ping program, which carries the privilege
// itself (on Debian a normal user may open neither socket kind). On Windows
// the echo is IcmpSendEcho, which needs no privilege; there is no fallback.
#pragma once

#include <QElapsedTimer>
#include <QObject>
#include <QString>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "TIcmpClient.h"

class QProcess;

namespace halden {

enum class TNetworkTestResult { Answered, NoAnswer, CannotRun };

struct TNetworkTestOptions {
  std::vector<TIcmpSocketKind> socketKinds = TIcmpLib::kDefaultCandidates;
  QString pingProgram = QStringLiteral("ping");  // a name looked up in PATH, or a path (not on Windows)
  int timeoutMs = 2000;
  int echoes = 4;
};

// What the echoes found, as ping's summary gives it.
struct TPingSummary {
  int sent = 0;
  int received = 0;
  double minMs = 0, avgMs = 0, maxMs = 0;  // of the answered ones
  int LossPercent() const { return sent == 0 ? 0 : (sent - received) * 100 / sent; }
};

// Reads the summary of the system's ping program ("4 packets transmitted, 4
// received, ..." and "rtt min/avg/max/mdev = ..."); empty when it has none.
std::optional<TPingSummary> ParsePingOutput(const QString& output);

class TNetworkTest : public QObject {
  Q_OBJECT

 public:
  explicit TNetworkTest(TNetworkTestOptions options = {}, QObject* parent = nullptr);
  ~TNetworkTest() override;  // ends a running test without reporting it

  // Starts one echo to host (a normalised dotted address); ignored while one runs.
  void Start(const QString& host);
  bool Running() const { return running_; }
  // Of the last test that finished.
  const TPingSummary& Summary() const { return summary_; }

 signals:
  // reason says why the test could not run (CannotRun only).
  void Finished(halden::TNetworkTestResult result, const QString& reason);

 private:
  // Runs the echo's events that its thread handed over, on this object's thread.
  Q_INVOKABLE void DeliverPending();
#if !defined(Q_OS_WIN)
  void RunPingProgram(const QString& host);
#endif
  void Finish(TNetworkTestResult result, const QString& reason = {});
  void EchoAnswered();
  void SendEcho();
  void FinishLater(TNetworkTestResult result, const QString& reason);

  TNetworkTestOptions options_;
  std::unique_ptr<TIcmpClient> icmp_;
  std::mutex pendingMutex_;
  std::vector<std::function<void()>> pending_;  // guarded by pendingMutex_
  QProcess* ping_ = nullptr;
  bool running_ = false;
  QString host_;
  TPingSummary summary_;
  QElapsedTimer echoClock_;
};

}  // namespace halden
