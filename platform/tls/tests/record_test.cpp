#include <gtest/gtest.h>

#include "platform/tls/record.hpp"

namespace kelvo::platform::tls {
namespace {
}  // namespace
}  // namespace kelvo::platform::tls
