/*
 * Pins the serial as three decimal numbers written one after another, without padding or
 * separator, and cut to the first 20 characters: 2049, 0 and 131 give 20490131.
 */
#include "protocol/drive_serial.hpp"

#include <gtest/gtest.h>

namespace kelvo::protocol {
namespace {

TEST(DriveSerial, ConcatenatesAndCutsAtTwentyDigits) {
  struct Case {
    std::uint64_t dev, rdev, ino;
    const char* serial;
  };
  const Case cases[] = {
      {2049, 0, 131, "20490131"},
      {64768, 66309, 1234567890123, "64768663091234567890"},  // 23 digits: the inode's tail is lost
      {12345, 67890, 1234567890, "12345678901234567890"},     // exactly 20
      {0, 0, 0, "000"},
  };
  for (const auto& c : cases) EXPECT_EQ(drive_serial(c.dev, c.rdev, c.ino), c.serial);
}

}  // namespace
}  // namespace kelvo::protocol
