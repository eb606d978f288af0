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

namespace {

// The vision server logs itself that it cannot listen at its start and
// that it listens once it could again; the service's line would say the
// same a second time.
bool VisionServerSaidIt(const std::optional<TLinkOverview>& before, const TLinkOverview& now) {
  if (!now.visionEnabled) return false;
  return before ? !before->visionListening && now.visionListening : !now.visionListening;
}

}  // namespace

void THaldenService::CheckLinks() {
  const TLinkOverview now = TakeLinkOverview(*driver_);
  for (const TLinkLine& line : TLinkTexts::Changes(last_, now, std::chrono::steady_clock::now())) {
    if (line.part == TLinkPart::Vision && VisionServerSaidIt(last_, now)) continue;
    Log(line.level, ToLogText(QStringLiteral("HaldenApp: ") + line.text));
  }
  last_ = now;
}

}  // namespace halden
