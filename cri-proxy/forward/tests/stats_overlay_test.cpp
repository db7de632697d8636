#include <google/protobuf/text_format.h>
#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>

#include "apis/cri_methods.hpp"
#include "cri-proxy/forward/stats_overlay.hpp"
#include "cri-proxy/forward/tests/forward_fixture.hpp"
#include "platform/testing/log_capture.hpp"

namespace kelvo::cri_proxy::forward {
namespace {

namespace cri = runtime::v1;
using google::protobuf::util::MessageDifferencer;
using platform::testing::LogCapture;
using testing::call_context;
using testing::ForwardFixture;

template <class Message>
Message parse(const std::string& text) {
  Message message;
  EXPECT_TRUE(google::protobuf::TextFormat::ParseFromString(text, &message)) << text;
  return message;
}

// The cache after a pass that reported `known` with used bytes and inodes.
StorageStatsCache cache_with(const std::vector<std::pair<std::string, StorageFigures>>& known) {
  StorageStatsCache cache;
  SandboxReport report{"sandbox", {}, known};
  std::unordered_set<std::string> ids;
  for (const auto& [id, figures] : known) {
    report.asked.push_back(id);
    ids.insert(id);
  }
  cache.merge(ids, {report});
  return cache;
}

TEST(StatsOverlay, OnlyKnownContainersGetTheCachedWritableLayer) {
  const auto cache = cache_with({{"known", {4096, 12}}, {"zero", {0, 0}}});
  struct Case {
    std::string name;
    std::string entry;     // one ContainerStats, text format
    std::string expected;  // after the overlay
  };
  const Case cases[] = {
      {"no attributes", R"(cpu { timestamp: 5 })", R"(cpu { timestamp: 5 })"},
      {"unknown id keeps containerd's figures", R"(attributes { id: "other" } writable_layer { used_bytes { value: 7 } })",
       R"(attributes { id: "other" } writable_layer { used_bytes { value: 7 } })"},
      {"unknown id gets no layer", R"(attributes { id: "other" })", R"(attributes { id: "other" })"},
      {"a prefix is not the id", R"(attributes { id: "know" })", R"(attributes { id: "know" })"},
      {"absent layer: timestamp 0, no fs_id", R"(attributes { id: "known" } cpu { timestamp: 9 })",
       R"(attributes { id: "known" } cpu { timestamp: 9 }
          writable_layer { timestamp: 0 used_bytes { value: 4096 } inodes_used { value: 12 } })"},
      {"timestamp and fs_id kept, figures replaced",
       R"(attributes { id: "known" } writable_layer { timestamp: 77 fs_id { mountpoint: "/var" }
          used_bytes { value: 1 } inodes_used { value: 2 } })",
       R"(attributes { id: "known" } writable_layer { timestamp: 77 fs_id { mountpoint: "/var" }
          used_bytes { value: 4096 } inodes_used { value: 12 } })"},
      {"cached zero is present", R"(attributes { id: "zero" })",
       R"(attributes { id: "zero" } writable_layer { used_bytes { value: 0 } inodes_used { value: 0 } })"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto stats = parse<cri::ContainerStats>(c.entry);
    apply_storage_stats(cache, stats);
    const auto expected = parse<cri::ContainerStats>(c.expected);
    EXPECT_TRUE(MessageDifferencer::Equals(stats, expected)) << stats.DebugString();
    if (c.name == "cached zero is present") {
      EXPECT_TRUE(stats.writable_layer().has_used_bytes() && stats.writable_layer().has_inodes_used());
    }
  }
}

TEST(StatsOverlay, TheFourCallsPatchTheirRunsOfContainerStatsAndLogNothing) {
  ForwardFixture fixture;
  auto cache = fixture.members().storage_stats;
  cache.merge({"a", "b"}, {SandboxReport{"s", {"a", "b"}, {{"a", {1, 10}}, {"b", {2, 20}}}}});
  const std::string a = R"(attributes { id: "a" })";
  const std::string b = R"(attributes { id: "b" })";
  const std::string a_done = R"(attributes { id: "a" } writable_layer { used_bytes { value: 1 } inodes_used { value: 10 } })";
  const std::string b_done = R"(attributes { id: "b" } writable_layer { used_bytes { value: 2 } inodes_used { value: 20 } })";
  const std::string windows = R"(windows { containers { attributes { id: "a" } } })";
  struct Case {
    std::string method;
    std::string reply;     // containerd's, text format of the method's response
    std::string expected;  // kubelet's
    std::function<::grpc::Status(cri::RuntimeService::Stub&, std::string&)> call;
  };
  const auto call = [](auto method, auto request, auto response) {
    return [method, request, response](cri::RuntimeService::Stub& stub, std::string& out) mutable {
      const auto status = (stub.*method)(call_context().get(), request, &response);
      out = response.SerializeAsString();
      return status;
    };
  };
  using Stub = cri::RuntimeService::Stub;
  const Case cases[] = {
      {"ContainerStats", "", "", call(&Stub::ContainerStats, cri::ContainerStatsRequest(), cri::ContainerStatsResponse())},
      {"ContainerStats", "stats { " + a + " }", "stats { " + a_done + " }",
       call(&Stub::ContainerStats, cri::ContainerStatsRequest(), cri::ContainerStatsResponse())},
      {"ListContainerStats", "stats { " + b + " } stats { cpu {} } stats { " + a + " }",
       "stats { " + b_done + " } stats { cpu {} } stats { " + a_done + " }",
       call(&Stub::ListContainerStats, cri::ListContainerStatsRequest(), cri::ListContainerStatsResponse())},
      {"PodSandboxStats", "stats { " + windows + " }", "stats { " + windows + " }",
       call(&Stub::PodSandboxStats, cri::PodSandboxStatsRequest(), cri::PodSandboxStatsResponse())},
      {"PodSandboxStats", "stats { linux { containers { " + a + " } } " + windows + " }",
       "stats { linux { containers { " + a_done + " } } " + windows + " }",
       call(&Stub::PodSandboxStats, cri::PodSandboxStatsRequest(), cri::PodSandboxStatsResponse())},
      {"ListPodSandboxStats",
       "stats { linux { containers { " + b + " } } } stats { " + windows + " } stats { linux { containers { " + a +
           " } containers { " + b + " } } }",
       "stats { linux { containers { " + b_done + " } } } stats { " + windows + " } stats { linux { containers { " +
           a_done + " } containers { " + b_done + " } } }",
       call(&Stub::ListPodSandboxStats, cri::ListPodSandboxStatsRequest(), cri::ListPodSandboxStatsResponse())},
  };
  LogCapture capture("trace");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.reply);
    const std::string path = "/runtime.v1.RuntimeService/" + c.method;
    const auto* type = apis::find_cri_method("runtime.v1.RuntimeService." + c.method)->output_type();
    std::unique_ptr<google::protobuf::Message> reply(
        google::protobuf::MessageFactory::generated_factory()->GetPrototype(type)->New());
    ASSERT_TRUE(google::protobuf::TextFormat::ParseFromString(c.reply, reply.get()));
    testing::answer_with(fixture.containerd(), path, *reply);
    std::string received;
    ASSERT_TRUE(c.call(fixture.runtime(), received).ok());
    std::unique_ptr<google::protobuf::Message> got(reply->New());
    std::unique_ptr<google::protobuf::Message> expected(reply->New());
    ASSERT_TRUE(got->ParseFromString(received));
    ASSERT_TRUE(google::protobuf::TextFormat::ParseFromString(c.expected, expected.get()));
    EXPECT_TRUE(MessageDifferencer::Equals(*got, *expected)) << got->DebugString();

    // A refusal comes back unchanged.
    fakes::cri_server::MethodScript refusal;
    refusal.status = ::grpc::Status(::grpc::StatusCode::NOT_FOUND, "no such container");
    fixture.containerd().script(path, refusal);
    const auto status = c.call(fixture.runtime(), received);
    EXPECT_EQ(status.error_code(), ::grpc::StatusCode::NOT_FOUND);
    EXPECT_EQ(status.error_message(), "no such container");
  }
  EXPECT_TRUE(capture.lines().empty());
}

}  // namespace
}  // namespace kelvo::cri_proxy::forward
