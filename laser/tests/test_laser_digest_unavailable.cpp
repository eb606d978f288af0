// The digest where the system offers no MD5: this test runs with an OpenSSL
// configuration that loads the null provider only (openssl-without-md5.cnf).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "laser_test_support.h"

namespace {

TEST(LaserFileDigest, WithoutMd5TheDigestIsAllZerosNotStaleBytes) {
  TSerialComClass sensor;
  unsigned char data[] = {'a', 'b', 'c'};
  unsigned char digest[16];
  std::fill(std::begin(digest), std::end(digest), 0xAA);
  TSerialComClassProbe::calcDataMD5(sensor, data, 3, digest);
  EXPECT_THAT(digest, testing::Each(0));
}

}  // namespace
