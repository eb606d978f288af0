#include <gtest/gtest.h>
#include "vexoLaserControl.h"
TEST(Build, Links) { EXPECT_NE(SerialCom(), nullptr); }
