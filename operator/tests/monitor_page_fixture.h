// A monitor page on a driver without a controller, monitoring started, at
// the form's size: the charts' tests play blocks into it.
#pragma once

#include <gtest/gtest.h>

#include <memory>

#include "HaldenMonitor.h"
#include "QtTestApp.h"
#include "link_test_support.h"
#include "monitor_page_access.h"
#include "uHaldenDrv.h"

namespace halden {

class MonitorPageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    test::QtApp();
    drv_ = std::make_unique<THaldenDrv>(LinkOnlyDriverConfig("127.0.0.1", test::ClosedLoopbackPort()));
    page_ = std::make_unique<TFrmHaldenMonitor>(*drv_);
    page_->resize(731, 404);
    page_->show();
    page_->btnStartMonitorClick();
  }
  void TearDown() override {
    page_.reset();
    drv_.reset();
  }

  // Hands over one block and waits until the page has taken it.
  void Deliver(const TMonitorFrame& frame) {
    const int before = page_->BlockCount();
    TFrmHaldenMonitorTestAccess::PostBlock(*page_, frame);
    ASSERT_TRUE(test::ProcessEventsUntil([&] { return page_->BlockCount() == before + 1; }));
  }

  std::unique_ptr<THaldenDrv> drv_;
  std::unique_ptr<TFrmHaldenMonitor> page_;
};

}  // namespace halden
