// Wire facts later code relies on, checked on the generated messages: a wrong
// field number, type or presence in the .proto files shows up here as
// different bytes.
#include <csignal>  // Its SIG* macros must not clash with the CRI Signal enumerators.
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <limits>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "apis/cri_methods.hpp"
#include "cgroups/v2/metrics.pb.h"
#include "containerd/runtime/bootstrap/v1/bootstrap.pb.h"
#include "containerd/runtime/task/v2/shim.pb.h"
#include "containerd/services/containers/v1/containers.pb.h"
#include "containerd/services/content/v1/content.pb.h"
#include "containerd/services/images/v1/images.pb.h"
#include "containerd/services/introspection/v1/introspection.pb.h"
#include "containerd/services/leases/v1/leases.pb.h"
#include "containerd/services/sandbox/v1/sandbox.pb.h"
#include "containerd/services/snapshots/v1/snapshots.pb.h"
#include "containerd/services/version/v1/version.pb.h"
#include "cri/runtime/v1/api.pb.h"
#include "deviceplugin/v1beta1/api.pb.h"

namespace {

using google::protobuf::Message;

// Building from numbers keeps zero octets, which a string literal passed as a C string would cut
// off, and allows values above 0x7f.
std::string bytes(std::initializer_list<unsigned> octets) {
  std::string out;
  for (unsigned o : octets) out.push_back(static_cast<char>(o));
  return out;
}

// The message comes from a function, so it is built while its case runs and a failure inside the
// builder is reported under that case's trace.
struct WireCase {
  const char* what;
  std::function<std::unique_ptr<Message>()> build;
  std::string wire;
};

// Checks both directions: the built message must give exactly these bytes, and parsing them and
// encoding again must reproduce them. The second half catches fields that are dropped or lose
// their presence on the way in.
TEST(ApiWire, MessagesEncodeAsUpstreamAndSurviveARoundTrip) {
  // A tag is the field number times 8 plus the wire type, as a varint. Field 9 with a
  // length-prefixed value is 9 * 8 + 2 = 0x4a; field 18 as a varint is 144, sent as 0x90 0x01.
  // Exit status 137 likewise needs two bytes, 0x89 0x01. The enum value -8 is sign-extended to 64
  // bits before encoding, hence its ten bytes. In the Mount case 0x5a is field 11, which has no
  // accessor here and must still come back out.
  const WireCase cases[] = {
      {"proto3 optional set to its default is still sent (BootstrapParams.socket_dir = 9)",
       [] {
         auto m = std::make_unique<containerd::runtime::bootstrap::v1::BootstrapParams>();
         m->set_socket_dir("");
         return m;
       },
       bytes({0x4a, 0x00})},
      {"negative enum is a 10-byte varint (BootstrapParams.log_level = 3, TRACE = -8)",
       [] {
         auto m = std::make_unique<containerd::runtime::bootstrap::v1::BootstrapParams>();
         m->set_log_level(containerd::runtime::bootstrap::v1::LOG_LEVEL_TRACE);
         return m;
       },
       bytes({0x18, 0xf8, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x01})},
      {"uint64 holds 2^64-1 (cgroups MemoryStat.usage_limit = 33)",
       [] {
         auto m = std::make_unique<io::containerd::cgroups::v2::MemoryStat>();
         m->set_usage_limit(std::numeric_limits<std::uint64_t>::max());
         return m;
       },
       bytes({0x88, 0x02, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x01})},
      {"shim delete output (DeleteResponse pid = 1, exit_status = 2, exited_at = 3)",
       [] {
         auto m = std::make_unique<containerd::task::v2::DeleteResponse>();
         m->set_pid(7);
         m->set_exit_status(137);
         m->mutable_exited_at()->set_seconds(1);
         return m;
       },
       bytes({0x08, 0x07, 0x10, 0x89, 0x01, 0x1a, 0x02, 0x08, 0x01})},
      {"CRI stop signal (ContainerConfig.stop_signal = 18, SIGNAL_SIGKILL = 13)",
       [] {
         auto m = std::make_unique<runtime::v1::ContainerConfig>();
         m->set_stop_signal(runtime::v1::SIGNAL_SIGKILL);
         return m;
       },
       bytes({0x90, 0x01, 0x0d})},
      {"fields unknown to us are kept (a newer CRI Mount with field 11)",
       [] {
         auto m = std::make_unique<runtime::v1::Mount>();
         EXPECT_TRUE(m->ParseFromString(bytes({0x0a, 0x02, '/', 'a', 0x5a, 0x01, 'x'})));
         EXPECT_EQ(m->container_path(), "/a");
         return m;
       },
       bytes({0x0a, 0x02, '/', 'a', 0x5a, 0x01, 'x'})},
  };
  for (const auto& c : cases) {
    // Names the case in every failure below, including those raised while building the message.
    SCOPED_TRACE(c.what);
    const auto message = c.build();
    EXPECT_EQ(message->SerializeAsString(), c.wire);
    // New() gives an empty message of the same concrete type, so the loop needs no knowledge of
    // which type a case uses.
    std::unique_ptr<Message> parsed(message->New());
    ASSERT_TRUE(parsed->ParseFromString(c.wire));
    EXPECT_EQ(parsed->SerializeAsString(), c.wire);
  }
}

// proto3 strings must be valid UTF-8 and parsing fails otherwise, while bytes fields take any
// octets. Declaring a field with the wrong one of the two would therefore change which messages
// are accepted.
TEST(ApiWire, StringFieldsRefuseInvalidUtf8AndBytesFieldsDoNot) {
  struct Case {
    const char* what;
    std::unique_ptr<Message> message;
    std::string wire;
    bool accepted;
  };
  // 0xff occurs nowhere in UTF-8. 0xc3 opens a two-byte sequence, but 0x28 is no continuation
  // byte. The bytes case carries the same 0xff as the first and must pass.
  Case cases[] = {
      {"string PodSandboxMetadata.name = 1", std::make_unique<runtime::v1::PodSandboxMetadata>(),
       bytes({0x0a, 0x01, 0xff}), false},
      {"string CreateTaskRequest.id = 1 (truncated sequence)",
       std::make_unique<containerd::task::v2::CreateTaskRequest>(), bytes({0x0a, 0x02, 0xc3, 0x28}), false},
      {"bytes KeyValue.value = 2", std::make_unique<runtime::v1::KeyValue>(), bytes({0x12, 0x01, 0xff}), true},
  };
  for (auto& c : cases) {
    EXPECT_EQ(c.message->ParseFromString(c.wire), c.accepted) << c.what;
  }
}

// A process that never uses the CRI or device-plugin files (the shim) never
// parses them: they enter the generated pool on their first use only.
TEST(ApiRegistration, CriAndDevicePluginFilesRegisterOnFirstUse) {
  // A fresh process: this one may have used them already.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The statement runs in a child process, where gtest assertions would not reach the parent, so
  // each check has its own exit code: 2 and 3 for a file registered too early, 4 for a failed
  // method lookup, 5 for a file still absent after use. The order matters, because find_cri_method
  // and descriptor() are themselves the first uses and have to follow the checks for absence.
  EXPECT_EXIT(
      {
        const auto* pool = google::protobuf::DescriptorPool::generated_pool();
        if (pool->FindFileByName("cri/runtime/v1/api.proto") != nullptr) std::exit(2);
        if (pool->FindFileByName("deviceplugin/v1beta1/api.proto") != nullptr) std::exit(3);
        const auto* version = kelvo::apis::find_cri_method("runtime.v1.RuntimeService.Version");
        if (version == nullptr || version->input_type() != runtime::v1::VersionRequest::descriptor()) std::exit(4);
        (void)v1beta1::Empty::descriptor();
        if (pool->FindFileByName("deviceplugin/v1beta1/api.proto") == nullptr) std::exit(5);
        std::exit(0);
      },
      testing::ExitedWithCode(0), "");
}

// Services called only through their gRPC stubs: out of the pool until a
// message of theirs is first used.
TEST(ApiRegistration, StubOnlyServiceFilesRegisterOnFirstUse) {
  namespace services = containerd::services;
  // Holds a pointer to the descriptor function and not its result, since calling it while the
  // table is built would register the file before its absence is checked.
  struct Lazy {
    const char* file;
    const google::protobuf::Descriptor* (*first_use)();
  };
  const Lazy files[] = {
      {"containerd/services/containers/v1/containers.proto", &services::containers::v1::Container::descriptor},
      {"containerd/services/content/v1/content.proto", &services::content::v1::Info::descriptor},
      {"containerd/services/images/v1/images.proto", &services::images::v1::Image::descriptor},
      {"containerd/services/introspection/v1/introspection.proto", &services::introspection::v1::Plugin::descriptor},
      {"containerd/services/leases/v1/leases.proto", &services::leases::v1::Lease::descriptor},
      {"containerd/services/sandbox/v1/sandbox.proto", &services::sandbox::v1::StoreCreateRequest::descriptor},
      {"containerd/services/snapshots/v1/snapshots.proto",
       &services::snapshots::v1::PrepareSnapshotRequest::descriptor},
      {"containerd/services/version/v1/version.proto", &services::version::v1::VersionResponse::descriptor},
  };
  // This style runs the test binary again for the child instead of only forking, so files
  // registered by earlier tests in this process do not count.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Each file has two exit codes, starting at 10: the even one means it was registered before its
  // first use, the odd one that the pool does not return the message's own file. For leases, fifth
  // in the table, these are 18 and 19; the eight files use 10 to 25.
  EXPECT_EXIT(
      {
        const auto* pool = google::protobuf::DescriptorPool::generated_pool();
        int code = 10;
        for (const auto& lazy : files) {
          // Checked just before the file's own first use, with the files ahead of it already
          // registered, so it also fails if one of those pulls this one in as a dependency.
          if (pool->FindFileByName(lazy.file) != nullptr) std::exit(code);
          if (lazy.first_use()->file() != pool->FindFileByName(lazy.file)) std::exit(code + 1);
          code += 2;
        }
        std::exit(0);
      },
      testing::ExitedWithCode(0), "");
}

}  // namespace
