// HaldenApp without a window: the driver with its controller link, vision
// port and shared block, and a log line for every change of a link's state.
#pragma once

#include <QObject>
#include <QString>
#include <QTimer>
#include <functional>
#include <memory>
#include <optional>

#include "HaldLinkStatus.h"
#include "uHaldenDrv.h"

namespace halden {

class THaldenService : public QObject {
  Q_OBJECT

 public:
  using TLog = std::function<void(const QString&)>;
  // How often the links are looked at: changes show within a second.
  static constexpr int CheckIntervalMs = 500;

  THaldenService(const THaldenDrvConfig& config, TLog log, QObject* parent = nullptr);
  ~THaldenService() override;  // stops the driver's workers and joins them

  THaldenDrv& Driver() { return *driver_; }
  // Looks at the links now and logs what changed.
  void CheckLinks();

 private:
  TLog log_;
  std::unique_ptr<THaldenDrv> driver_;
  std::optional<TLinkSnapshot> last_;
  QTimer timer_;
};

}  // namespace halden
