#include "HaldenService.h"

namespace halden {

THaldenService::THaldenService(const THaldenDrvConfig& config, TLog log, QObject* parent)
    : QObject(parent), log_(std::move(log)), driver_(std::make_unique<THaldenDrv>(config)) {
  DriverInstance.store(driver_.get());
  connect(&timer_, &QTimer::timeout, this, &THaldenService::CheckLinks);
  timer_.start(CheckIntervalMs);
  CheckLinks();
}

THaldenService::~THaldenService() {
  timer_.stop();
  DriverInstance.store(nullptr);
  driver_.reset();
}

void THaldenService::CheckLinks() {
  const TLinkSnapshot now = TakeLinkSnapshot(*driver_);
  for (const QString& line : TLinkTexts::Changes(last_, now, std::chrono::steady_clock::now()))
    log_(QStringLiteral("HaldenApp: ") + line);
  last_ = now;
}

}  // namespace halden
