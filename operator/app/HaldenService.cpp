#include "HaldenService.h"

#include "LogSinks.h"

namespace halden {

THaldenService::THaldenService(const THaldenDrvConfig& config, QObject* parent)
    : QObject(parent), driver_(std::make_unique<THaldenDrv>(config)) {
  connect(&timer_, &QTimer::timeout, this, &THaldenService::CheckLinks);
  timer_.start(kCheckIntervalMs);
  CheckLinks();
}

THaldenService::~THaldenService() {
  timer_.stop();
  driver_.reset();
}

void THaldenService::CheckLinks() {
  const TLinkSnapshot now = TakeLinkSnapshot(*driver_);
  for (const TLinkLine& line : TLinkTexts::Changes(last_, now, std::chrono::steady_clock::now()))
    Log(line.level, ToLogText(QStringLiteral("HaldenApp: ") + line.text));
  last_ = now;
}

}  // namespace halden
