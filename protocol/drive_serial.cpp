/*
 * Joins three device numbers into a drive serial of bounded length.
 */
#include "protocol/drive_serial.hpp"

#include <fmt/format.h>

namespace kelvo::protocol {

namespace {

constexpr std::size_t kMaxSerial = 20;

}  // namespace

std::string drive_serial(std::uint64_t st_dev, std::uint64_t st_rdev, std::uint64_t st_ino) {
  std::string serial = fmt::format("{}{}{}", st_dev, st_rdev, st_ino);
  // Digits go from the end: 64768, 0 and 1234567890123456 make 22, so the last two are lost.
  if (serial.size() > kMaxSerial) serial.resize(kMaxSerial);
  return serial;
}

}  // namespace kelvo::protocol
