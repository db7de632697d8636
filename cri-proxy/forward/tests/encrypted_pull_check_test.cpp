#include "cri-proxy/forward/encrypted_pull_check.hpp"

#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "containerd/content_ingest.hpp"
#include "containerd/image_digest.hpp"
#include "containerd/images.hpp"
#include "containerd/request_metadata.hpp"
#include "containerd/tests/fixture.hpp"
#include "cri-proxy/encrypted_pull/pull_lease.hpp"
#include "cri-proxy/encrypted_pull/tests/registration_fixture.hpp"
#include "cri-proxy/forward/tests/forward_fixture.hpp"
#include "cri-proxy/forward/tests/image_ingest_fixture.hpp"
#include "fakes/registry_front/testing/front_process.hpp"
#include "platform/http/connector.hpp"
#include "platform/testing/host_tree.hpp"
#include "platform/testing/log_capture.hpp"
#include "platform/testing/netns_relay.hpp"
#include "platform/testing/oci_archive.hpp"
#include "registry/manifest.hpp"
#include "registry/reference_forms.hpp"

namespace kelvo::cri_proxy::pull_check_tests {
namespace {

namespace cri = runtime::v1;
using encrypted_pull::testing::kEncryptedLayer;
using encrypted_pull::testing::kPlainLayer;
using encrypted_pull::testing::PushedImage;
using fakes::cri_server::MethodScript;
using ::testing::HasSubstr;
using ::testing::Not;

const std::string kPull = "/runtime.v1.ImageService/PullImage";
constexpr std::string_view kLeaseCreate = "/containerd.services.leases.v1.Leases/Create";
const std::string kUid = "uid-pull";
// What containerd 1.6 answers for a layer it cannot decrypt.
constexpr std::string_view kNoProcessor =
    "failed to pull and unpack image \"{}\": failed to extract layer sha256:0123: failed to get stream processor for "
    "{}: no processor for media-type";

// Image records in containerd and entries in the signature cache are looked up by the normalized
// reference. `image` must be a reference that parses, as the result is dereferenced.
std::string normalized(const std::string& image) {
  return *registry::normalize_image_reference(*registry::standard_reference_parser(), image);
}

MethodScript pull_reply(const std::string& image_ref) {
  cri::PullImageResponse response;
  response.set_image_ref(image_ref);
  MethodScript script;
  script.reply = response.SerializeAsString();
  return script;
}

MethodScript pull_status(::grpc::StatusCode code, std::string message) {
  MethodScript script;
  script.status = ::grpc::Status(code, std::move(message));
  return script;
}

// A proxy in front of the CRI stand-in (or of the containerd at
// `containerd_socket`) whose pull check reaches the suite's containerd and registry.
class Proxy {
 public:
  explicit Proxy(const containerd::Connection& containerd, const std::string& containerd_socket = "")
      : fixture_(containerd_socket, services(containerd)) {
    fixture_.register_sandbox(std::string(64, 'e'), PodRef{"web", "default", kUid});
  }

  struct Pulled {
    ::grpc::Status status;
    cri::PullImageResponse response;
  };
  // Blocks until the proxy answers. A caller that wants to cancel from another thread passes its
  // own `context` and keeps it alive until the call returns.
  Pulled pull(const std::string& image, ::grpc::ClientContext* context = nullptr) {
    cri::PullImageRequest request;
    request.mutable_image()->set_image(image);
    request.mutable_sandbox_config()->mutable_metadata()->set_uid(kUid);
    Pulled pulled;
    const auto own = cri_proxy::forward::testing::call_context();
    pulled.status = fixture_.images().PullImage(context != nullptr ? context : own.get(), request, &pulled.response);
    return pulled;
  }
  std::size_t containerd_pulls() { return cri_proxy::forward::testing::calls_to(fixture_.containerd(), kPull).size(); }
  void script(MethodScript script) { fixture_.containerd().script(kPull, std::move(script)); }

  // Declared before fixture_ because services() copies it while fixture_ is being built. The
  // checker shares this cache, so a test can seed an entry before a pull and take the result after
  // it.
  std::shared_ptr<SignatureCache> cache = std::make_shared<SignatureCache>();

 private:
  PodServices services(const containerd::Connection& containerd) {
    PodServices bound = forward::testing::refusing_pod_services();
    const auto tcp = platform::http::tcp_connector();
    bound.pull_check = std::make_shared<forward::EncryptedPullChecker>(
        containerd, cache,
        encrypted_pull::RegistryAccess(platform::async::real_clock(), platform::http::Connectors(tcp, tcp)));
    return bound;
  }

  forward::testing::ForwardFixture fixture_;
};

class EncryptedPullCheck : public encrypted_pull::testing::RegistrationPeers {
 protected:
  // The count runs on from earlier calls, so compare one taken before a pull with one taken after
  // it.
  static std::size_t lease_creates() { return recorder().calls_to(kLeaseCreate).size(); }
  static void expect_no_pull_lease() { EXPECT_THAT(ctr({"leases", "ls"}), Not(HasSubstr("cri-proxy-pull-"))); }
  // Also false when the lookup fails or finds no record, so true means the name is registered and
  // stands for this very manifest digest.
  static bool is_synthetic(const std::string& image, const registry::FetchedManifest& fetched) {
    auto record = run(containerd::get_image(connection(), containerd::kK8sNamespace, normalized(image)));
    return record && containerd::is_synthetic_of(*record, fetched.digest);
  }
};

// Each row runs `before` to set up the peers, pulls once and hands the outcome to `check`. A row
// without layers pushes nothing, so its check must leave pushed.fetched alone.
TEST_F(EncryptedPullCheck, AnswersAsTheLayersAndContainerdDecide) {
  struct Case {
    const char* name;
    std::vector<std::string> layers;  // none: nothing is pushed
    std::function<void(Proxy&, const std::string& image, const PushedImage&)> before;
    std::function<void(const Proxy::Pulled&, Proxy&, const std::string& image, const PushedImage&,
                       const platform::testing::LogCapture&)>
        check;
  };
  const std::string enc(kEncryptedLayer);
  const std::string plain(kPlainLayer);
  // The text names the encrypted layer's media type, which is what makes this failure the expected
  // one. A later row also calls this from its own `before`.
  const auto expected_failure = [](Proxy& proxy, const std::string& image, const PushedImage&) {
    proxy.script(pull_status(::grpc::StatusCode::UNKNOWN, fmt::format(kNoProcessor, image, kEncryptedLayer)));
  };
  const Case cases[] = {
      {"mixed",
       {plain, enc, plain},
       nullptr,
       [&](const Proxy::Pulled& pulled, Proxy& proxy, const std::string& image, const PushedImage&, const auto&) {
         // Layers count from 0 and only the plaintext ones are listed: plain, enc, plain gives
         // layer[0] and layer[2].
         EXPECT_EQ(pulled.status.error_code(), ::grpc::StatusCode::INTERNAL);
         EXPECT_EQ(pulled.status.error_message(),
                   fmt::format("{} mixes encrypted and plaintext layers, which is not supported: every layer must be "
                               "encrypted or none. Plaintext layers: layer[0] {}, layer[2] {}",
                               image, plain, plain));
         EXPECT_EQ(proxy.containerd_pulls(), 0u);
       }},
      {"no processor for another media type",
       {enc, enc},
       [](Proxy& proxy, const std::string&, const PushedImage&) {
         // The layers are encrypted, but this error names x instead of their media type, so it
         // must not pass for the expected failure.
         proxy.script(pull_status(::grpc::StatusCode::UNKNOWN,
                                  "failed to get stream processor for x: no processor "
                                  "for media-type"));
       },
       [&](const Proxy::Pulled& pulled, Proxy&, const std::string&, const PushedImage&, const auto&) {
         EXPECT_EQ(pulled.status.error_code(), ::grpc::StatusCode::INTERNAL);
         EXPECT_EQ(pulled.status.error_message(),
                   "encrypted_pull: aborting; containerd pull failed with non-recoverable error (code=Unknown): failed "
                   "to get stream processor for x: no processor for media-type");
       }},
      {"containerd fails on the encrypted layer",
       {enc, enc},
       expected_failure,
       [&](const Proxy::Pulled& pulled, Proxy&, const std::string& image, const PushedImage& pushed,
           const platform::testing::LogCapture& logs) {
         // containerd failed, yet the caller sees success, with the image text as requested: the
         // proxy registered the image itself.
         ASSERT_TRUE(pulled.status.ok()) << pulled.status.error_message();
         EXPECT_EQ(pulled.response.image_ref(), image);
         EXPECT_TRUE(logs.contains("encrypted_pull: containerd pull failed as expected: "));
         EXPECT_TRUE(is_synthetic(image, *pushed.fetched));
       }},
      {"containerd succeeds over the synthetic image",
       {enc},
       [&](Proxy& proxy, const std::string& image, const PushedImage& pushed) {
         expected_failure(proxy, image, pushed);
         ASSERT_TRUE(proxy.pull(image).status.ok());
         proxy.script(pull_reply("sha256:cafe"));
       },
       [&](const Proxy::Pulled& pulled, Proxy&, const std::string& image, const PushedImage&, const auto& logs) {
         ASSERT_TRUE(pulled.status.ok()) << pulled.status.error_message();
         EXPECT_EQ(pulled.response.image_ref(), image);
         EXPECT_TRUE(logs.contains("already registered for authentic manifest"));
       }},
      {"containerd succeeds over an ordinary image",
       {enc},
       [&](Proxy& proxy, const std::string& image, const PushedImage&) {
         // An unrelated manifest under the image's name. containerd's success is then not enough,
         // and the check expects the record to be replaced.
         const std::string manifest = R"({"schemaVersion":2,"layers":[]})";
         // The blob goes in before the record that targets it and under a lease, which keeps
         // containerd's garbage collector from removing it in between.
         ASSERT_TRUE(run(containerd::write_blob(connection(), containerd::testing::kTestLease,
                                                containerd::sha256_digest(manifest), manifest)));
         ::containerd::services::images::v1::Image record;
         record.set_name(normalized(image));
         record.mutable_target()->set_media_type("application/vnd.oci.image.manifest.v1+json");
         record.mutable_target()->set_digest(containerd::sha256_digest(manifest));
         record.mutable_target()->set_size(static_cast<std::int64_t>(manifest.size()));
         ASSERT_TRUE(run(containerd::create_image(connection(), containerd::kK8sNamespace,
                                                  containerd::testing::kTestLease, record)));
         proxy.script(pull_reply("sha256:cafe"));
       },
       [&](const Proxy::Pulled& pulled, Proxy&, const std::string& image, const PushedImage& pushed, const auto&) {
         ASSERT_TRUE(pulled.status.ok()) << pulled.status.error_message();
         EXPECT_EQ(pulled.response.image_ref(), image);
         EXPECT_TRUE(is_synthetic(image, *pushed.fetched));
       }},
      {"plain forward refused",
       {plain},
       [](Proxy& proxy, const std::string&, const PushedImage&) {
         proxy.script(pull_status(::grpc::StatusCode::NOT_FOUND, "no such image"));
       },
       [](const Proxy::Pulled& pulled, Proxy& proxy, const std::string&, const PushedImage&, const auto&) {
         // containerd's message passes unchanged, but its NOT_FOUND becomes INTERNAL.
         EXPECT_EQ(pulled.status.error_code(), ::grpc::StatusCode::INTERNAL);
         EXPECT_EQ(pulled.status.error_message(), "no such image");
         EXPECT_EQ(proxy.containerd_pulls(), 1u);
       }},
      {"manifest check failure",
       {},
       [](Proxy& proxy, const std::string&, const PushedImage&) { proxy.script(pull_reply("sha256:feed")); },
       [](const Proxy::Pulled& pulled, Proxy&, const std::string& image, const PushedImage&, const auto& logs) {
         // With nothing pushed the manifest cannot be read; the proxy then leaves the decision to
         // containerd and passes its answer on.
         ASSERT_TRUE(pulled.status.ok()) << pulled.status.error_message();
         EXPECT_EQ(pulled.response.image_ref(), "sha256:feed");
         EXPECT_TRUE(logs.contains(fmt::format("pull_image: manifest check failed for {}: ", image)));
       }},
      {"empty signature list",
       {plain},
       [](Proxy& proxy, const std::string& image, const PushedImage&) {
         proxy.cache->insert(normalized(image), {"an older signature"});
         proxy.script(pull_reply("sha256:beef"));
       },
       [](const Proxy::Pulled& pulled, Proxy& proxy, const std::string& image, const PushedImage&, const auto& logs) {
         ASSERT_TRUE(pulled.status.ok()) << pulled.status.error_message();
         EXPECT_EQ(pulled.response.image_ref(), "sha256:beef");
         EXPECT_TRUE(
             logs.contains(fmt::format("pull_image: {} has no encrypted layers, forwarding to containerd", image)));
         // The older entry must be overwritten with an empty list, not removed: take() would then
         // give nothing, which does not equal an empty vector.
         EXPECT_EQ(proxy.cache->take(normalized(image)), std::vector<std::string>());
       }},
  };
  int row = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A repository per row (chk/row1, chk/row2, ...) keeps the records one row leaves behind from
    // answering for another.
    const std::string repository = fmt::format("chk/row{}", ++row);
    PushedImage pushed;
    if (!c.layers.empty()) pushed = push_image(repository, repository, c.layers);
    const std::string image = fmt::format("{}/{}:1", upstream().host(), repository);
    Proxy proxy(connection());
    if (c.before) c.before(proxy, image, pushed);
    // Read after `before`, as the log capture starts after it too, so that both cover only the
    // pull below.
    const auto creates = lease_creates();
    const platform::testing::LogCapture logs("info");
    const auto pulled = proxy.pull(image);
    c.check(pulled, proxy, image, pushed, logs);
    // Only a registration takes a pull lease, and none is left.
    const bool registers = std::string_view(c.name).find("encrypted layer") != std::string_view::npos ||
                           std::string_view(c.name).find("ordinary") != std::string_view::npos;
    // The row's name decides the count: "encrypted layer" or "ordinary" in it expects one new
    // lease, other names none. Renaming a row can therefore change what is asserted here.
    EXPECT_EQ(lease_creates(), creates + (registers ? 1 : 0));
    expect_no_pull_lease();
  }
}

TEST_F(EncryptedPullCheck, AnAbandonedPullLetsItsLeaseGo) {
  const PushedImage pushed = push_encrypted_image("chk/abandoned", "abandoned", 1);
  // The registry front holds the layer's download until the pull is abandoned.
  const platform::testing::HostTree tree;
  // Only the path of the first layer's blob hangs, so the manifest still comes through and the
  // pull gets as far as the download.
  const nlohmann::json script = {
      {"faults", {{fmt::format("/v2/chk/abandoned/blobs/{}", pushed.fetched->layers[0].digest), {{"hang", true}}}}}};
  boost::asio::io_context io;
  const auto front = fakes::registry_front::testing::RegistryFrontProcess::start(
      io, tree.paths().root(),
      boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), upstream().port()), script.dump());
  // The image names the front's port, not the upstream registry's, so the proxy's requests run
  // into the fault.
  const std::string image = fmt::format("127.0.0.1:{}/chk/abandoned:1", front.front().port());
  Proxy proxy(connection());
  proxy.script(pull_status(::grpc::StatusCode::UNKNOWN, fmt::format(kNoProcessor, image, kEncryptedLayer)));

  auto context = cri_proxy::forward::testing::call_context();
  // A future from std::async waits for its thread when destroyed. If an assertion ends the test
  // early, `context`, declared before it, is still alive, and its deadline ends the call.
  auto pulled = std::async(std::launch::async, [&] { return proxy.pull(image, context.get()); });
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  const auto held = [&] {
    for (const auto& request : front.requests()) {
      if (request.value("target", "").find("/blobs/") != std::string::npos) return true;
    }
    return false;
  };
  // The front records no event a test can await: it is polled.
  while (!held() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(held());
  // The lease has to exist while the download hangs, or the final check would prove nothing. In
  // its name the colon after the host has become a dash.
  const std::string leases = ctr({"leases", "ls"});
  EXPECT_THAT(leases, HasSubstr("cri-proxy-pull-127.0.0.1-"));
  // The expiry is the fallback for a proxy that dies before deleting the lease: containerd drops
  // expired leases.
  EXPECT_THAT(leases, HasSubstr("containerd.io/gc.expire="));

  context->TryCancel();
  EXPECT_EQ(pulled.get().status.error_code(), ::grpc::StatusCode::CANCELLED);
  // The delete runs as a task of its own once the pull is gone.
  while (ctr({"leases", "ls"}).find("cri-proxy-pull-") != std::string::npos &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  expect_no_pull_lease();
}

// The pull check in front of containerd's own CRI plugin, which runs in a
// network namespace of its own: a relay there on the registry's own port
// lets one image text name the registry for the proxy and for containerd.
class EncryptedPullCheckThroughContainerd : public forward::testing::ImageIngestTest {
 public:
  static void SetUpTestSuite() { set_up_peers(platform::testing::PrivateContainerd::Mode::Cri); }

 protected:
  static void expect_no_pull_lease() { EXPECT_THAT(ctr({"leases", "ls"}), Not(HasSubstr("cri-proxy-pull-"))); }
};

// One case, so that containerd and the registry start once: both pulls
// run against the same peers.
TEST_F(EncryptedPullCheckThroughContainerd, ContainerdsOwnPullDecidesThePath) {
  const platform::testing::NamespaceRelay relay(containerd().net_namespace(), upstream().port(), upstream().port());
  Proxy proxy(connection(), containerd().grpc_address());
  {
    SCOPED_TRACE("a plain image");
    const platform::testing::HostTree tree;
    const auto layer_dir = tree.paths().root() / "layer";
    std::filesystem::create_directories(layer_dir);
    std::ofstream(layer_dir / "hello") << "hello\n";
    const auto archive = platform::testing::write_oci_archive(tree.paths().root(), "real/plain", "1",
                                                              platform::testing::tar_of(layer_dir), "{}");
    ASSERT_TRUE(upstream().copy_archive(archive, "real/plain", "1"));
    const std::string image = upstream().host() + "/real/plain:1";
    // Supplies two digests: the manifest's, which the signatures below are attached to, and the
    // configuration's, which containerd should answer with.
    auto fetched = run(registry::fetch_pull_manifest(image, nullptr, platform::async::real_clock(), loopback()));
    ASSERT_TRUE(fetched) << fetched.error().to_string();
    sign("real/plain", fetched->digest, {"envelope-a", "envelope-b"});

    const auto pulled = proxy.pull(image);
    ASSERT_TRUE(pulled.status.ok()) << pulled.status.error_message() << "\n" << upstream().log();
    // containerd's answer: the image id, its configuration's digest.
    EXPECT_EQ(pulled.response.image_ref(), fetched->config_digest);
    EXPECT_THAT(ctr({"images", "ls", "-q"}), HasSubstr(image));
    EXPECT_EQ(proxy.cache->take(normalized(image)), (std::vector<std::string>{"envelope-a", "envelope-b"}));
    expect_no_pull_lease();
  }
  {
    SCOPED_TRACE("an index whose every layer is encrypted");
    const PushedImage pushed = push_encrypted_index("real/enc", "enc", 2);
    const std::string image = upstream().host() + "/real/enc:1";
    const platform::testing::LogCapture logs("info");
    const auto pulled = proxy.pull(image);
    ASSERT_TRUE(pulled.status.ok()) << pulled.status.error_message() << "\n" << upstream().log();
    // The requested text, not a configuration digest as for the plain image: this answer comes
    // from the proxy, since containerd's own pull failed.
    EXPECT_EQ(pulled.response.image_ref(), image);
    // containerd's own failure: it fetched the amd64 entry and has no
    // decoder for its layers. The record quotes the status, quotes escaped.
    EXPECT_TRUE(logs.contains("encrypted_pull: containerd pull failed as expected: "));
    EXPECT_TRUE(logs.contains(
        fmt::format(R"(failed to pull and unpack image \"{}\": failed to extract layer sha256:)", image)));
    // Here a decoder could not be started, where kNoProcessor says there is none. The texts agree
    // up to the media type, and both have to count as the expected failure.
    EXPECT_TRUE(logs.contains(fmt::format("failed to get stream processor for {}: fork/exec ", kEncryptedLayer)));
    auto record = run(containerd::get_image(connection(), containerd::kK8sNamespace, normalized(image)));
    ASSERT_TRUE(record) << record.error().to_string();
    EXPECT_TRUE(containerd::is_synthetic_of(*record, pushed.fetched->digest));
    expect_no_pull_lease();
  }
}

// Since ':' and '/' both become '-', the two references share the readable part a-5000-b and only
// the suffix tells them apart. `again` shows that the suffix also differs between calls for the
// same reference, so two pulls of one image get separate leases.
TEST(PullLease, IdsAreDistinctAndLeasesExpire) {
  const auto first = encrypted_pull::pull_lease_id("a:5000/b");
  const auto second = encrypted_pull::pull_lease_id("a/5000:b");
  const auto again = encrypted_pull::pull_lease_id("a:5000/b");
  ASSERT_TRUE(first && second && again);
  EXPECT_THAT(*first, ::testing::StartsWith("cri-proxy-pull-a-5000-b-"));
  EXPECT_THAT(*second, ::testing::StartsWith("cri-proxy-pull-a-5000-b-"));
  EXPECT_NE(*first, *second);
  EXPECT_NE(*first, *again);
  EXPECT_EQ(first->size(), std::string_view("cri-proxy-pull-a-5000-b-").size() + 36);

  const auto now = std::chrono::system_clock::time_point(std::chrono::seconds(1700000000));
  // gc.flat holds the given time in epoch seconds, and gc.expire lies 24 hours after it.
  EXPECT_EQ(encrypted_pull::pull_lease_labels(now),
            (std::map<std::string, std::string>{{"containerd.io/gc.flat", "1700000000"},
                                                {"containerd.io/gc.expire", "2023-11-15T22:13:20Z"}}));
  // A time before the epoch, here -5 seconds, is written as 0 and not as a negative number.
  EXPECT_EQ(encrypted_pull::pull_lease_labels(std::chrono::system_clock::time_point(std::chrono::seconds(-5)))
                .at("containerd.io/gc.flat"),
            "0");
}

// Inserts a, b and c, then takes each back to see which survived. At 5 bytes an entry three make
// 15: a limit of 11 holds two, so a goes, while limits of exactly 3 entries and 15 bytes drop
// nothing, as the bounds are inclusive.
TEST(SignatureCache, DropsItsOldestEntriesBeyondItsBounds) {
  struct Case {
    const char* name;
    std::size_t max_entries;
    std::size_t max_bytes;
    std::vector<std::string> kept;
  };
  // Each entry below weighs its reference (1 byte) and its signature (4 bytes).
  const Case cases[] = {
      {"by count", 2, 1000, {"b", "c"}},
      {"by bytes", 100, 11, {"b", "c"}},
      {"within both", 3, 15, {"a", "b", "c"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SignatureCache cache(c.max_entries, c.max_bytes);
    for (const std::string reference : {"a", "b", "c"}) cache.insert(reference, {"sig" + reference});
    std::vector<std::string> kept;
    for (const std::string reference : {"a", "b", "c"}) {
      if (auto taken = cache.take(reference)) {
        kept.push_back(reference);
        EXPECT_EQ(*taken, std::vector<std::string>{"sig" + reference});
      }
    }
    EXPECT_EQ(kept, c.kept);
    // b survives in every row, so it is missing here because the loop took it, not because a bound
    // dropped it.
    EXPECT_FALSE(cache.take("b")) << "taking removes the entry";
  }
}

}  // namespace
}  // namespace kelvo::cri_proxy::pull_check_tests
