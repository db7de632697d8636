#include <fmt/format.h>
#include <gmock/gmock.h>
#include <google/protobuf/util/json_util.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "cri-proxy/forward/image_pre_ingest.hpp"
#include "cri-proxy/forward/tests/forward_fixture.hpp"
#include "cri-proxy/forward/tests/image_ingest_fixture.hpp"
#include "cri-proxy/forward/tests/shim_stand_in.hpp"
#include "platform/testing/host_tree.hpp"
#include "platform/testing/log_capture.hpp"
#include "protocol/agent.pb.h"
#include "registry/signatures.hpp"

namespace kelvo::cri_proxy::forward::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using platform::testing::LogCapture;

namespace cri = runtime::v1;
namespace sr = qiz::sandboxruntime;

constexpr std::string_view kContainerGet = "/containerd.services.containers.v1.Containers/Get";
constexpr std::string_view kImageGet = "/containerd.services.images.v1.Images/Get";
const std::string kStartMethod = "/runtime.v1.RuntimeService/StartContainer";
const std::string kPod = std::string(64, 'p');
constexpr const char* kPodUid = "uid-of-the-pod";

// A proxy whose container starts take the pre-ingest to the suite's
// containerd and registry and to a shim stand-in answering as `shim_script` says.
class StartThroughProxy {
 public:
  explicit StartThroughProxy(const std::string& shim_script)
      : shim_(tree_.paths().root(), shim_script),
        fixture_("", [this](const SandboxMap& map) { return services(map); }, platform::async::real_clock()) {
    fixture_.register_sandbox(kPod, PodRef{"web", "default", kPodUid}, shim_.address());
  }

  // Records the container as one of a sandbox pod's, as its creation through the proxy does.
  void record(const std::string& container, const std::string& sandbox = kPod) {
    auto records = fixture_.members().kelvo_containers;
    records.insert(container, sandbox);
  }
  ::grpc::Status start(const std::string& container) {
    cri::StartContainerRequest request;
    request.set_container_id(container);
    cri::StartContainerResponse response;
    return fixture_.runtime().StartContainer(call_context().get(), request, &response);
  }
  std::vector<sr::LoadImageRequest> loads() const {
    std::vector<sr::LoadImageRequest> loads;
    for (const auto& call : shim_.calls()) {
      if (call.value("method", "") != "LoadImage") continue;
      EXPECT_EQ(call["timeout_ns"], 0) << "no deadline";
      EXPECT_EQ(call["metadata"], nlohmann::json::array());
      sr::LoadImageRequest load;
      EXPECT_TRUE(google::protobuf::util::JsonStringToMessage(call["request"].dump(), &load).ok());
      loads.push_back(std::move(load));
    }
    return loads;
  }
  std::size_t starts_forwarded() { return calls_to(fixture_.containerd(), kStartMethod).size(); }
  ForwardFixture& fixture() { return fixture_; }

  std::shared_ptr<SignatureCache> cache = std::make_shared<SignatureCache>();

 private:
  PodServices services(const SandboxMap& map) {
    PodServices bound = refusing_pod_services();
    bound.pre_ingest = std::make_shared<ContainerPreIngest>(ImageIngestTest::peers(map, cache));
    return bound;
  }

  platform::testing::HostTree tree_;
  ShimStandIn shim_;
  ForwardFixture fixture_;
};

std::vector<std::string> messages(const LogCapture& logs, platform::log::Level level) {
  std::vector<std::string> found;
  for (const auto& line : logs.lines()) {
    if (line.level == level) found.push_back(line.message);
  }
  return found;
}

class StartContainerPreIngest : public ImageIngestTest {};

TEST_F(StartContainerPreIngest, LoadsTheImageWithItsSignaturesAndStartsWhateverHappened) {
  const auto signed_image = push_stored_image("start/signed", 1);
  sign("start/signed", signed_image.pushed.fetched->digest, {"\xff\xfe envelope, not UTF-8", "second envelope"});
  const std::string image_id = "sha256:" + std::string(64, '9');
  const std::string oversized(registry::kMaxSignatureBytesTotal, 's');
  StartThroughProxy proxy("{}");
  std::size_t forwarded = 0;

  // What one start made of the peers.
  struct Observed {
    std::vector<sr::LoadImageRequest> loads;
    std::size_t container_gets;
    std::size_t image_gets;
  };
  struct Case {
    const char* container;
    std::string spec;  // empty: the container is not one of a sandbox pod's
    std::function<void()> before;
    std::function<void(const Observed& seen, const LogCapture& logs)> check;
  };
  const std::vector<Case> cases = {
      {"not-ours", "", nullptr,
       [&](const Observed& seen, const LogCapture& logs) {
         EXPECT_THAT(seen.loads, IsEmpty());
         EXPECT_EQ(seen.container_gets, 0u);
         EXPECT_THAT(messages(logs, platform::log::Level::Trace),
                     ElementsAre("start_container StartContainerRequest { container_id: \"not-ours\" }",
                                 HasSubstr("start_container ok elapsed=")));
       }},
      {"no-image", spec_with({{"io.kubernetes.cri.sandbox-id", kPod}}), nullptr,
       [&](const Observed& seen, const LogCapture& logs) {
         EXPECT_THAT(seen.loads, IsEmpty());
         EXPECT_THAT(messages(logs, platform::log::Level::Info),
                     ElementsAre("start_container no-image", HasSubstr("start_container ok elapsed=")));
       }},
      {"no-sandbox", spec_of(signed_image.reference, "not-in-map"), nullptr,
       [&](const Observed& seen, const LogCapture& logs) {
         EXPECT_THAT(seen.loads, IsEmpty());
         EXPECT_THAT(messages(logs, platform::log::Level::Warn),
                     ElementsAre("start_container: pre-ingest failed for no-sandbox: sandbox not-in-map not in map "
                                 "(not kelvo-sandbox?)"));
       }},
      {"cached", spec_of(signed_image.reference, kPod, kPodUid),
       [&] { proxy.cache->insert(signed_image.reference, {"cached one", "cached two"}); },
       [&](const Observed& seen, const LogCapture&) {
         ASSERT_EQ(seen.loads.size(), 1u);
         EXPECT_THAT(seen.loads[0].signatures(), ElementsAre("cached one", "cached two"));
         EXPECT_EQ(seen.image_gets, 0u) << "no image lookup, hence no registry request";
         EXPECT_EQ(proxy.cache->take(signed_image.reference), std::nullopt);
       }},
      {"cached-empty", spec_of(signed_image.reference, kPod, kPodUid),
       [&] { proxy.cache->insert(signed_image.reference, {}); },
       [&](const Observed& seen, const LogCapture& logs) {
         ASSERT_EQ(seen.loads.size(), 1u);
         // From the registry's fallback tag, as bytes.
         EXPECT_THAT(seen.loads[0].signatures(), ElementsAre("\xff\xfe envelope, not UTF-8", "second envelope"));
         EXPECT_EQ(seen.loads[0].image_ref(), signed_image.reference) << "the annotation's text";
         EXPECT_EQ(seen.loads[0].sandbox_uid(), kPodUid);
         EXPECT_EQ(seen.loads[0].containerd_namespace(), "k8s.io");
         EXPECT_EQ(seen.loads[0].pod_root(), "");
         EXPECT_THAT(messages(logs, platform::log::Level::Info),
                     ::testing::Contains(fmt::format("start_container: 2 signature(s) for {}", signed_image.reference)));
       }},
      {"image-id", spec_of(image_id, kPod, kPodUid), nullptr,
       [&](const Observed& seen, const LogCapture& logs) {
         ASSERT_EQ(seen.loads.size(), 1u);
         EXPECT_THAT(seen.loads[0].signatures(), IsEmpty());
         EXPECT_EQ(seen.loads[0].image_ref(), image_id);
         EXPECT_THAT(messages(logs, platform::log::Level::Warn),
                     ElementsAre(fmt::format("start_container: signature fetch failed for {}: {} is an image ID with "
                                             "no repository; signatures cannot be fetched",
                                             image_id, image_id),
                                 fmt::format("start_container: no signatures for {}", image_id)));
       }},
      {"oversized", spec_of(signed_image.reference, kPod, kPodUid),
       [&] { proxy.cache->insert(signed_image.reference, {oversized}); },
       [&](const Observed& seen, const LogCapture& logs) {
         EXPECT_THAT(seen.loads, IsEmpty()) << "refused before sending";
         const auto warnings = messages(logs, platform::log::Level::Warn);
         ASSERT_EQ(warnings.size(), 1u);
         EXPECT_THAT(warnings[0], ::testing::StartsWith("start_container: pre-ingest failed for oversized: LoadImage: "));
         EXPECT_THAT(warnings[0], HasSubstr("message length 41944"));
         EXPECT_THAT(warnings[0], HasSubstr("exceed maximum message size of 4194304"));
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.container);
    if (!c.spec.empty()) {
      create_container(c.container, c.spec);
      proxy.record(c.container);
    }
    if (c.before) c.before();
    const auto loads_before = proxy.loads().size();
    const auto container_gets = recorder().calls_to(kContainerGet).size();
    const auto image_gets = recorder().calls_to(kImageGet).size();
    LogCapture logs("trace");
    EXPECT_TRUE(proxy.start(c.container).ok());
    EXPECT_EQ(proxy.starts_forwarded(), ++forwarded) << "always forwarded";
    Observed seen{proxy.loads(), recorder().calls_to(kContainerGet).size() - container_gets,
                  recorder().calls_to(kImageGet).size() - image_gets};
    seen.loads.erase(seen.loads.begin(), seen.loads.begin() + static_cast<std::ptrdiff_t>(loads_before));
    c.check(seen, logs);
  }

  // containerd's answer reaches kubelet as it is.
  answer_with(proxy.fixture().containerd(), kStartMethod, cri::StartContainerResponse());
  fakes::cri_server::MethodScript refusal;
  refusal.status = ::grpc::Status(::grpc::StatusCode::FAILED_PRECONDITION, "container is in CONTAINER_EXITED state");
  proxy.fixture().containerd().script(kStartMethod, refusal);
  const auto refused = proxy.start("image-id");
  EXPECT_EQ(refused.error_code(), ::grpc::StatusCode::FAILED_PRECONDITION);
  EXPECT_EQ(refused.error_message(), "container is in CONTAINER_EXITED state");
}

TEST_F(StartContainerPreIngest, MissingContentIsRestoredOnceAndTheLoadRetriedOnce) {
  const auto restored = push_stored_image("start/restored", 2);
  const auto failing = push_stored_image("start/failing", 1);
  // The shim misses content once for the first image and always for the second.
  const nlohmann::json script = {
      {"LoadImage",
       {{{"match", {{"image_ref", restored.reference}}},
         {"error", {{"code", "NOT_FOUND"}, {"message", "content sha256:1234: not found"}}}},
        {{"match", {{"image_ref", restored.reference}}}, {"reply", nlohmann::json::object()}},
        {{"match", {{"image_ref", failing.reference}}},
         {"error", {{"code", "NOT_FOUND"}, {"message", "blob still not found"}}}}}}};
  StartThroughProxy proxy(script.dump());
  for (const auto* container : {"restored", "failing"}) {
    create_container(container, spec_of(std::string(container) == "restored" ? restored.reference
                                                                              : failing.reference,
                                        kPod, kPodUid));
    proxy.record(container);
  }

  {
    LogCapture logs("info");
    EXPECT_TRUE(proxy.start("restored").ok());
    std::vector<std::string> fetched;
    for (const auto& layer : restored.pushed.fetched->layers) {
      fetched.push_back(
          fmt::format("start_container: fetching missing blob {} for {}", layer.digest, restored.reference));
    }
    std::vector<std::string> fetch_lines;
    for (const auto& line : messages(logs, platform::log::Level::Info)) {
      if (line.starts_with("start_container: fetching missing blob ")) fetch_lines.push_back(line);
    }
    EXPECT_EQ(fetch_lines, fetched);
    EXPECT_THAT(messages(logs, platform::log::Level::Info),
                ::testing::Contains(HasSubstr("start_container: pre-ingest complete for " + restored.reference)));
    EXPECT_THAT(messages(logs, platform::log::Level::Warn),
                ::testing::Contains("start_container: pre-ingest hit missing content for restored, restoring"));
    EXPECT_EQ(proxy.loads().size(), 2u) << "the load and its retry";
    EXPECT_THAT(ctr({"leases", "ls"}), ::testing::Not(HasSubstr("restore-content-")));
  }
  {
    LogCapture logs("info");
    EXPECT_TRUE(proxy.start("failing").ok());
    EXPECT_EQ(proxy.loads().size(), 4u) << "one retry, not more";
    EXPECT_THAT(messages(logs, platform::log::Level::Warn),
                ElementsAre(HasSubstr("start_container: no signatures for "),
                            "start_container: pre-ingest hit missing content for failing, restoring",
                            HasSubstr("start_container: no signatures for "),
                            HasSubstr("start_container: pre-ingest retry failed for failing: LoadImage: ")));
  }
  EXPECT_EQ(proxy.starts_forwarded(), 2u);
}

}  // namespace
}  // namespace kelvo::cri_proxy::forward::testing
