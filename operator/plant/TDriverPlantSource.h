// The plant services' view of the driver: its link snapshot and counters,
// and moves through the move bounds to THaldenDrv::MoveTo.
#pragma once

#include "TMoveLimits.h"
#include "TPlantSource.h"
#include "uHaldenDrv.h"

namespace halden::plant {

class TDriverPlantSource : public TPlantSource {
 public:
  TDriverPlantSource(THaldenDrv& driver, TMoveLimits limits) : driver_(driver), limits_(std::move(limits)) {}
  TPlantReading Read() const override;
  TMoveAnswer Move(double mm) override;

 private:
  THaldenDrv& driver_;
  const TMoveLimits limits_;
};

}  // namespace halden::plant
