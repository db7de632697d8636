#include "platform/error/error.hpp"
#include "platform/error/os_error.hpp"

#include <cerrno>

#include <boost/asio/error.hpp>
#include <gtest/gtest.h>

namespace kelvo::platform {
namespace {

Result<int> parse_fails() { return std::unexpected(Error("bad field 3")); }

TEST(Error, ChainRendersOuterToInnerJoinedByColons) {
  Error inner = Error::from_errno("open /proc/self/mountinfo", ENOENT);
  Error outer = inner.with_context("read mounts").with_context("cleanup jail");
  EXPECT_EQ(outer.to_string(), "cleanup jail: read mounts: open /proc/self/mountinfo: No such file or directory (os error 2)");
  EXPECT_EQ(outer.message(), "cleanup jail");
  ASSERT_NE(outer.cause(), nullptr);
  EXPECT_EQ(outer.cause()->message(), "read mounts");
  EXPECT_EQ(inner.os_errno(), ENOENT);
  EXPECT_EQ(outer.os_errno(), 0);
  // Wrapping copies: the original is unchanged.
  EXPECT_EQ(inner.cause(), nullptr);
}

TEST(Error, WithContextWrapsOnlyFailures) {
  auto failed = with_context(parse_fails(), "parse mountinfo");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().to_string(), "parse mountinfo: bad field 3");

  auto ok = with_context(Result<int>(7), "parse mountinfo");
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, 7);
}

}  // namespace
}  // namespace kelvo::platform

namespace kelvo::platform {
namespace {

TEST(ErrnoNameText, ShowsSymbolicNameThenDescription) {
  EXPECT_EQ(errno_name_text(EPERM), "EPERM: Operation not permitted");
  EXPECT_EQ(errno_name_text(EINVAL), "EINVAL: Invalid argument");
}

}  // namespace
}  // namespace kelvo::platform

namespace kelvo::platform {
namespace {

TEST(OsErrorText, IoLibraryErrorsReadLikeOperatingSystemErrors) {
  EXPECT_EQ(os_error_text(boost::system::error_code(ENOENT, boost::system::system_category())),
            "No such file or directory (os error 2)");
  const auto eof = boost::system::error_code(boost::asio::error::eof);
  EXPECT_EQ(os_error_text(eof), eof.message());
}

}  // namespace
}  // namespace kelvo::platform
