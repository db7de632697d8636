#include "shim/vm/vm_error.hpp"

#include <cerrno>

#include <gtest/gtest.h>

#include "platform/async/blocking_pool.hpp"

namespace kelvo::shim::vm {
namespace {

using namespace std::chrono_literals;

std::error_code os_error(int number) { return {number, std::system_category()}; }

std::vector<std::string> chain_of(const platform::Error& error) {
  std::vector<std::string> chain;
  for (const platform::Error* e = &error; e != nullptr; e = e->cause()) chain.push_back(e->message());
  return chain;
}

TEST(VmError, KindDisplayAndDebugOfEveryVariant) {
  struct Case {
    VmError error;
    VmError::Kind kind;
    std::string display;
    std::string debug;
  };
  const Case cases[] = {
      {VmError::spawn(os_error(ENOENT)), VmError::Kind::Spawn,
       "failed to spawn VM process: No such file or directory (os error 2)",
       R"(Spawn(Os { code: 2, message: "No such file or directory" }))"},
      {VmError::api("PUT /drives/image_0: 400"), VmError::Kind::Api, "API request failed: PUT /drives/image_0: 400",
       R"(Api("PUT /drives/image_0: 400"))"},
      // No prefix at all.
      {VmError::resource_exhausted("reading /proc/cmdline"), VmError::Kind::ResourceExhausted, "reading /proc/cmdline",
       R"(ResourceExhausted("reading /proc/cmdline"))"},
      {VmError::io(os_error(EIO)), VmError::Kind::Io, "IO error: Input/output error (os error 5)",
       R"(Io(Os { code: 5, message: "Input/output error" }))"},
      // A blocking job that failed on the pool.
      {VmError::io(platform::async::background_task_failed_code()), VmError::Kind::Io,
       "IO error: background task failed", R"(Io(Custom { kind: Other, error: "background task failed" }))"},
      {VmError::http("connection \"reset\""), VmError::Kind::Http, "HTTP error: connection \"reset\"",
       R"(Http("connection \"reset\""))"},
      {VmError::cleanup(CleanupError::mounts_remaining("/x", {"/x/a", "/x"}, 30s)), VmError::Kind::Cleanup,
       R"(cleanup failed: 2 mount(s) under /x did not detach within 30s: ["/x/a", "/x"])",
       R"(Cleanup(MountsRemaining { dir: "/x", paths: ["/x/a", "/x"], timeout: 30s }))"},
      {VmError::no_guest_memory(0), VmError::Kind::NoGuestMemory,
       "guest memory is 0 MiB (0 unique images): the pod's memory request plus RuntimeClass overhead does not cover "
       "the CMA carve-out (info page, fixed device DMBs, and one DMB per unique image)",
       "NoGuestMemory { unique_image_count: 0 }"},
      {VmError::no_guest_memory(18446744073709551615u), VmError::Kind::NoGuestMemory,
       "guest memory is 0 MiB (18446744073709551615 unique images): the pod's memory request plus RuntimeClass "
       "overhead does not cover the CMA carve-out (info page, fixed device DMBs, and one DMB per unique image)",
       "NoGuestMemory { unique_image_count: 18446744073709551615 }"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.kind(), c.kind) << c.debug;
    EXPECT_EQ(c.error.to_string(), c.display);
    EXPECT_EQ(c.error.debug_string(), c.debug);
  }
}

TEST(VmError, OnlyWrappingVariantsHaveACause) {
  for (const VmError& error :
       {VmError::api("a"), VmError::http("h"), VmError::resource_exhausted("r"), VmError::no_guest_memory(1)}) {
    EXPECT_EQ(error.cause(), std::nullopt) << error.debug_string();
  }
  for (const VmError& error : {VmError::spawn(os_error(EACCES)), VmError::io(os_error(EACCES))}) {
    ASSERT_TRUE(error.cause()) << error.debug_string();
    EXPECT_EQ(std::get<std::error_code>(*error.cause()), os_error(EACCES));
  }

  // Cleanup -> RemoveDir -> the operating-system error.
  const auto error = VmError::cleanup(CleanupError::remove_dir("/x", os_error(EBUSY)));
  ASSERT_TRUE(error.cause());
  const CleanupError* cleanup = std::get<const CleanupError*>(*error.cause());
  EXPECT_EQ(cleanup->kind(), CleanupError::Kind::RemoveDir);
  ASSERT_TRUE(cleanup->cause());
  EXPECT_EQ(std::get<std::error_code>(*cleanup->cause()), os_error(EBUSY));
}

TEST(VmError, BecomesAGeneralErrorKeepingTextAndChain) {
  const auto error = VmError::cleanup(CleanupError::remove_dir("/x", os_error(EBUSY)));
  EXPECT_EQ(chain_of(error.to_error()),
            (std::vector<std::string>{"cleanup failed: failed to remove dir /x: Device or resource busy (os error 16)",
                                      "failed to remove dir /x: Device or resource busy (os error 16)",
                                      "Device or resource busy (os error 16)"}));
  EXPECT_EQ(chain_of(VmError::spawn(os_error(ENOENT)).to_error()),
            (std::vector<std::string>{"failed to spawn VM process: No such file or directory (os error 2)",
                                      "No such file or directory (os error 2)"}));
  EXPECT_EQ(chain_of(VmError::resource_exhausted("writing /sys/x").to_error().with_context("Failed to start VM")),
            (std::vector<std::string>{"Failed to start VM", "writing /sys/x"}));
}

}  // namespace
}  // namespace kelvo::shim::vm
