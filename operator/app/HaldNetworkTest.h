// The settings dialog's network test: one echo to the controller's address,
// without holding the window. It uses an ICMP socket where the system grants
// one; otherwise the system's ping program, which carries the privilege
// itself (on Debian a normal user may open neither socket kind). On Windows
// the echo is IcmpSendEcho, which needs no privilege; there is no fallback.
#pragma once

#include <QObject>
#include <QString>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "TIcmpClient.h"

class QProcess;

namespace halden {

enum class TNetworkTestResult { Answered, NoAnswer, CannotRun };

struct TNetworkTestOptions {
  std::vector<TIcmpSocketKind> socketKinds = TIcmpLib::kDefaultCandidates;
  QString pingProgram = QStringLiteral("ping");  // a name looked up in PATH, or a path (not on Windows)
  int timeoutMs = 2000;
};

class TNetworkTest : public QObject {
  Q_OBJECT

 public:
  explicit TNetworkTest(TNetworkTestOptions options = {}, QObject* parent = nullptr);
  ~TNetworkTest() override;  // ends a running test without reporting it

  // Starts one echo to host (a normalised dotted address); ignored while one runs.
  void Start(const QString& host);
  bool Running() const { return running_; }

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
  void FinishLater(TNetworkTestResult result, const QString& reason);

  TNetworkTestOptions options_;
  std::unique_ptr<TIcmpClient> icmp_;
  std::mutex pendingMutex_;
  std::vector<std::function<void()>> pending_;  // guarded by pendingMutex_
  QProcess* ping_ = nullptr;
  bool running_ = false;
};

}  // namespace halden
