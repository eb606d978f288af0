// HaldenApp without a window: the driver with its controller link, vision
// port and shared block, and a log line (Log) for every change of a link's
// state, at a level that says how the part fares.
#pragma once

#include <QObject>
#include <QString>
#include <QTimer>
#include <memory>
#include <optional>

#include "LinkTexts.h"
#include "uHaldenDrv.h"

namespace halden {

class THaldenService : public QObject {
  Q_OBJECT

 public:
  // How often the links are looked at: changes show within a second.
  static constexpr int kCheckIntervalMs = 500;

  explicit THaldenService(const THaldenDrvConfig& config, QObject* parent = nullptr);
  ~THaldenService() override;  // stops the driver's workers and joins them

  THaldenDrv& Driver() { return *driver_; }
  // Looks at the links now and logs what changed.
  void CheckLinks();

 private:
  std::unique_ptr<THaldenDrv> driver_;
  std::optional<TLinkOverview> last_;
  QTimer timer_;
};

}  // namespace halden
