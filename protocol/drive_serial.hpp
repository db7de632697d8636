#pragma once

#include <cstdint>
#include <string>

namespace kelvo::protocol {

// The serial under which the guest sees a drive the VM monitor opened: the
// node's st_dev, st_rdev and st_ino in decimal, one after the other, cut to
// 20 characters.
std::string drive_serial(std::uint64_t st_dev, std::uint64_t st_rdev, std::uint64_t st_ino);

}  // namespace kelvo::protocol
