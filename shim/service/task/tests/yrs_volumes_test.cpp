// Network file-system volumes: mount-target names, the system resolver
// (glibc's, reading a hosts file of the test's own through a private mount
// namespace), the fallbacks on the test's clock, and Create's road to the
// queued SetupVolume requests against the guest-agent stand-in.
#include "shim/service/task/tests/yrs_volumes_fixture.hpp"

#include <netdb.h>
#include <sys/socket.h>

#include "fakes/instance_metadata/testing/metadata_process.hpp"
#include "guest/yrs_cert/client_auth.hpp"
#include "platform/fs/files.hpp"
#include "platform/http/testing/loopback_server.hpp"
#include "sdk/qiz-sdk-yrs/tests/loopback_http_client.hpp"
#include "shared-types/base64.hpp"
#include "shim/service/running_sandbox.hpp"
#include "shim/service/volume/mount_target_lookup.hpp"
#include "shim/service/volume/tests/yrs_service_doubles.hpp"
#include "shim/yrs_certs/presign.hpp"

namespace kelvo::shim::service::task {
namespace {

using namespace volume;  // the network file-system volumes, driven through Create

using namespace std::chrono_literals;
using csi::YrsVolume;
using csi::YrsVolumeKind;
using nlohmann::json;
using platform::Error;
using platform::ttrpc::Status;
using testing::FakeCertSigningProxy;
using testing::FakeMountTargetFallback;

Status others(std::string_view text) {
  return Status(platform::ttrpc::Code::Unknown, fmt::format("Others(\"Other: {}\")", text));
}

TEST_F(YrsVolumes, NamesTakeThePartitionsSuffix) {
  struct Case {
    std::string got;
    std::string_view expected;
  };
  const Case cases[] = {
      {yrs_zonal_name("use1-az1", "fs-1", "us-east-1"), "use1-az1.fs-1.yrs.us-east-1.qizcloud.com"},
      {yrs_regional_name("fs-1", "us-east-1"), "fs-1.yrs.us-east-1.qizcloud.com"},
      {yrs_regional_name("fs-1", "cn-north-1"), "fs-1.yrs.cn-north-1.qizcloud.com.cn"},
      {yrs_regional_name("fs-1", "us-isob-east-1"), "fs-1.yrs.us-isob-east-1.isob.qizcloud.net"},
      // No partition: the commercial one's.
      {yrs_regional_name("fs-1", "mars-1"), "fs-1.yrs.mars-1.qizcloud.com"},
      {tessel_files_name("use1-az1", "fs-1", "us-east-1"), "use1-az1.fs-1.tesselfiles.us-east-1.on.qiz"},
      {tessel_files_name("usgw1-az1", "fs-1", "us-gov-west-1"), "usgw1-az1.fs-1.tesselfiles.us-gov-west-1.on.qiz"},
      {tessel_files_name("cnn1-az1", "fs-1", "cn-north-1"), "cnn1-az1.fs-1.tesselfiles.cn-north-1.qizcloud.com.cn"},
      {tessel_files_name("m-az1", "fs-1", "mars-1"), "m-az1.fs-1.tesselfiles.mars-1.on.qiz"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.expected);
}

TEST_F(YrsVolumes, TheResolverIsAskedAndIPv4Wins) {
  // glibc itself puts the IPv6 address first for the dual name.
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  ASSERT_EQ(::getaddrinfo("use1-az1.fs-00000001.yrs.us-east-1.qizcloud.com", "2049", &hints, &found), 0);
  EXPECT_EQ(found->ai_family, AF_INET6);
  ::freeaddrinfo(found);

  const std::pair<std::string, platform::Result<std::string>> cases[] = {
      {"use1-az1.fs-00000001.yrs.us-east-1.qizcloud.com", "127.0.0.1"},
      {"use1-az1.fs-00000002.yrs.us-east-1.qizcloud.com", "::1"},
      {"nowhere.example", std::unexpected(Error("failed to lookup address information: Name or service not known"))},
  };
  for (const auto& [name, expected] : cases) {
    const auto found_ip = run(lookup_mount_target_host(pool_, name));
    ASSERT_EQ(found_ip.has_value(), expected.has_value()) << name;
    if (expected) {
      EXPECT_EQ(*found_ip, *expected);
    } else {
      EXPECT_EQ(found_ip.error().to_string(), expected.error().to_string());
    }
  }
}

TEST_F(YrsVolumes, TheZonesNameThenTheListingThenTheRegionalName) {
  const std::string zonal3 = "use1-az1.fs-00000003.yrs.us-east-1.qizcloud.com";
  const std::string regional3 = "fs-00000003.yrs.us-east-1.qizcloud.com";
  const std::string unknown = "failed to lookup address information: Name or service not known";
  const std::string gave_up = "AZ-scoped mount target " + zonal3 + " did not resolve (" + unknown +
                              "); yrs:DescribeMountTargets fallback also "
                              "failed ({}); attempting regional DNS as last resort";
  struct Case {
    std::string name;
    YrsVolume volume;
    std::optional<std::string> zone;
    std::shared_ptr<FakeMountTargetFallback> fallback;
    std::variant<std::string, Error> outcome;  // the IP or the error
    std::vector<std::string> logged{};
    bool fallback_called = false;
  };
  auto answering = [this](platform::Result<std::string> answer, platform::async::Duration delay = {}) {
    return std::make_shared<FakeMountTargetFallback>(clock_, std::move(answer), delay);
  };
  const auto listing_error = Error("no mount targets in Available state for fs-00000003 (returned=0)")
                                 .with_context("yrs:DescribeMountTargets for fs-00000003");
  const std::vector<Case> cases{
      {"the zone's name",
       volume(1),
       std::string(kZone),
       answering("10.0.0.1"),
       "127.0.0.1",
       {"resolved mount target use1-az1.fs-00000001.yrs.us-east-1.qizcloud.com -> 127.0.0.1"}},
      {"no zone: the regional name",
       volume(3),
       std::nullopt,
       answering("10.0.0.1"),
       "192.0.2.3",
       {"resolved mount target " + regional3 + " -> 192.0.2.3"}},
      {"object-storage files: the zone's name", volume(4, YrsVolumeKind::TesselFiles), std::string(kZone),
       answering("10.0.0.1"), "192.0.2.4"},
      {"object-storage files need a zone", volume(4, YrsVolumeKind::TesselFiles), std::nullopt, answering("10.0.0.1"),
       Error("Tessel Files DNS requires AZ ID but it is not available from OPMS")},
      {"object-storage files: no listing", volume(5, YrsVolumeKind::TesselFiles), std::string(kZone),
       answering("10.0.0.1"), Error(unknown)},
      {"the listing finds one",
       volume(3),
       std::string(kZone),
       answering("10.0.0.9"),
       "10.0.0.9",
       {"AZ-scoped mount target " + zonal3 + " did not resolve (" + unknown +
        "); recovered via yrs:DescribeMountTargets -> 10.0.0.9"},
       true},
      {"the listing fails: the regional name",
       volume(3),
       std::string(kZone),
       answering(std::unexpected(listing_error)),
       "192.0.2.3",
       {fmt::format(fmt::runtime(gave_up), listing_error.to_string()),
        "regional DNS fallback " + regional3 + " -> 192.0.2.3 (parent-AZ mount target)"},
       true},
      {"the listing is slow: the regional name",
       volume(3),
       std::string(kZone),
       answering("10.0.0.9", 6s),
       "192.0.2.3",
       {fmt::format(fmt::runtime(gave_up), "timed out after 5s")},
       true},
      {"every name fails",
       volume(6),
       std::string(kZone),
       answering(std::unexpected(listing_error)),
       Error("regional fallback fs-00000006.yrs.us-east-1.qizcloud.com also failed: " + unknown, Error(unknown)),
       {},
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto before = logs_.lines().size();
    const auto resolved = resolve(MountTargetResolver(pool_, clock_, c.fallback), c.volume, c.zone);
    if (const auto* ip = std::get_if<std::string>(&c.outcome)) {
      ASSERT_TRUE(resolved) << resolved.error().to_string();
      EXPECT_EQ(*resolved, *ip);
    } else {
      ASSERT_FALSE(resolved) << *resolved;
      EXPECT_EQ(resolved.error().to_string(), std::get<Error>(c.outcome).to_string());
      EXPECT_EQ(resolved.error().message(), std::get<Error>(c.outcome).message());
    }
    for (const auto& line : c.logged) EXPECT_TRUE(logged_since(before, line)) << line;
    std::vector<FakeMountTargetFallback::Call> calls;
    if (c.fallback_called) calls.push_back({c.volume.file_system_id, "us-east-1", "use1-az1"});
    EXPECT_EQ(c.fallback->calls, calls);
  }
}

TEST_F(YrsVolumes, EachVolumeIsReleasedResolvedQueuedAndRedirected) {
  run_sandbox();
  place(std::string(kRegion), std::string(kZone));
  service_->yrs_volumes.mount_target_fallback = std::make_shared<FakeMountTargetFallback>(clock_, "10.0.0.1");
  auto reported = volume(7);
  reported.mount_target_ip = "10.1.2.3";
  reported.path = "/export";
  reported.access_point_id = "fsap-0000000a";
  reported.read_only = true;
  const auto dual = volume(1);
  const auto files = volume(4, YrsVolumeKind::TesselFiles);
  ASSERT_TRUE(queue("c1", {reported, dual, files}));

  EXPECT_TRUE(logs_.contains("Create: YRS volume " + reported.source +
                             " (fs=fs-00000007, type=Yrs) -> guest /run/csi-volumes/c1/data7"));
  EXPECT_TRUE(
      logs_.contains("using YRS CSI driver-reported mount target 10.1.2.3 for fs=fs-00000007 (no shim-side "
                     "DNS lookup)"));
  EXPECT_TRUE(logs_.contains("Create: YRS volume " + files.source +
                             " (fs=fs-00000004, type=TesselFiles) -> guest /run/csi-volumes/c1/data4"));
  EXPECT_FALSE(logs_.contains("resolved mount target use1-az1.fs-00000007"));
  EXPECT_TRUE(
      std::static_pointer_cast<FakeMountTargetFallback>(service_->yrs_volumes.mount_target_fallback)->calls.empty());
  EXPECT_EQ(rewrites_, (csi::VolumeMountRewrites{{{reported.source, "/data7"}, "/run/csi-volumes/c1/data7"},
                                                 {{dual.source, "/data1"}, "/run/csi-volumes/c1/data1"},
                                                 {{files.source, "/data4"}, "/run/csi-volumes/c1/data4"}}));
  EXPECT_TRUE(setups().empty());  // queued until the container exists

  // As the guest decodes them.
  ASSERT_TRUE(run(send_volume_setups(*run(running_agent_client(service_->shim->state)),
                                     setup_volume_context(testing::request_context()), queue_)));
  auto request = [](std::string guest_path, bool read_only, std::string kind, std::string ip, std::string path,
                    std::string access_point, std::string fs) {
    return testing::setup_volume_record({{"guest_path", guest_path},
                                         {"read_only", read_only},
                                         {"kind", kind},
                                         {"mount_target", ip},
                                         {"export_path", path},
                                         {"access_point_id", access_point},
                                         {"file_system_id", fs},
                                         {"region", "us-east-1"}});
  };
  EXPECT_EQ(
      setups(),
      (std::vector<json>{
          request("/run/csi-volumes/c1/data7", true, "VOLUME_KIND_YRS", "10.1.2.3", "/export", "fsap-0000000a",
                  "fs-00000007"),
          request("/run/csi-volumes/c1/data1", false, "VOLUME_KIND_YRS", "127.0.0.1", "", "", "fs-00000001"),
          request("/run/csi-volumes/c1/data4", false, "VOLUME_KIND_TESSELFILES", "192.0.2.4", "", "", "fs-00000004"),
      }));
}

TEST_F(YrsVolumes, CreateMountsThemInTheGuestAndStartsOneSigningProxy) {
  run_guest("");
  place(std::string(kRegion), std::string(kZone));
  auto proxy = std::make_shared<FakeCertSigningProxy>();
  service_->yrs_volumes.cert_signing_proxy = proxy;

  ASSERT_TRUE(create("c0", {{"/plain", "fs-00000010", false}}));
  EXPECT_EQ(proxy->loops_built, 0);
  ASSERT_TRUE(create("c1", {{"/signed", "fs-00000011", true}, {"/plain", "fs-00000012", false}}));
  ASSERT_TRUE(create("c2", {{"/signed", "fs-00000013", true}}));
  run_until([&] { return proxy->served_ids != nullptr && stream_openings() > 0; });
  EXPECT_EQ(proxy->loops_built, 1);
  EXPECT_EQ(stream_openings(), 1u);
  EXPECT_EQ(std::ranges::count_if(logs_.lines(),
                                  [](const auto& line) {
                                    return line.target == "kelvo_sandbox_shim::yrs_certs" &&
                                           line.message == "yrs_certs: stream opened";
                                  }),
            1);
  EXPECT_EQ(proxy->served_ids, service_->yrs_volumes.cert_fs_ids);
  for (const auto* id : {"fs-00000011", "fs-00000013"})
    EXPECT_TRUE(service_->yrs_volumes.cert_fs_ids->contains(id)) << id;
  for (const auto* id : {"fs-00000010", "fs-00000012"})
    EXPECT_FALSE(service_->yrs_volumes.cert_fs_ids->contains(id)) << id;

  // The guest mounts each volume once the container exists, and the
  // container's mount points at that guest path.
  std::vector<std::string> c1_calls;
  for (const auto& record : agent_records()) {
    const auto& request = record["request"];
    if (request.value("container_id", "") == "c1" || request.value("id", "") == "c1" ||
        request.value("guest_path", "").starts_with("/run/csi-volumes/c1/")) {
      c1_calls.push_back(std::string(record["method"]) + " " + request.value("file_system_id", ""));
    }
  }
  EXPECT_EQ(c1_calls, (std::vector<std::string>{"CreateContainer ", "SetupVolume fs-00000011",
                                                "SetupVolume fs-00000012", "Create "}));
  const auto setup = setups().back();
  EXPECT_EQ(setup["xyv_auth"], true);
  EXPECT_EQ(setup["mount_target"], "10.1.2.3");
  EXPECT_EQ(setup["guest_path"], "/run/csi-volumes/c2/signed");
  const auto spec = json::parse(std::string(agent_calls("CreateContainer").back()["request"]["spec_json"]));
  EXPECT_EQ(spec["mounts"], json::parse(R"([{"destination":"/signed","type":"bind",)"
                                        R"("source":"/run/csi-volumes/c2/signed","options":["rbind"]}])"));

  // The loop ends with the guest.
  shim_->signals.guest_dead.cancel();
  platform::testing::drain(io_);
}

TEST_F(YrsVolumes, RoadFailures) {
  run_sandbox();
  auto reported = volume(1);
  reported.mount_target_ip = "10.0.0.1";
  auto gone = volume(2);
  gone.mount_target_ip = "10.0.0.1";
  std::filesystem::remove(gone.source);
  struct Case {
    std::string name;
    std::optional<std::string> region;
    std::optional<std::string> zone;
    YrsVolume volume;
    Status status;
  };
  const std::vector<Case> cases{
      {"network-isolated: no region, even with the driver's IP", std::nullopt, std::nullopt, reported,
       others("cannot mount YRS: region not available from OPMS")},
      {"object-storage files without a zone", std::string(kRegion), std::nullopt, volume(4, YrsVolumeKind::TesselFiles),
       others("resolve YRS mount target: Tessel Files DNS requires AZ ID but it is not available from OPMS")},
      {"a source that is gone", std::string(kRegion), std::nullopt, gone,
       others("release_csi_mount (YRS): umount " + gone.source + ": No such file or directory (os error 2)")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    place(c.region, c.zone);
    const auto queued = queue("c1", {c.volume});
    ASSERT_FALSE(queued);
    EXPECT_EQ(queued.error().to_status(), c.status);
  }
  EXPECT_TRUE(queue_.empty());
  EXPECT_EQ(stream_openings(), 0u);

  set_state(sandbox::Stopped{});
  const auto stopped = queue("c1", {reported});
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().to_status(), testing::kStopped);
}

// The listing fallback as built for production, its requests routed to a
// scripted stand-in of the file-system service.
class YrsMountTargetLookup : public YrsVolumes {
 protected:
  std::shared_ptr<MountTargetFallback> fallback() {
    auto credentials = [this]() -> Awaitable<platform::Result<qiz::credential_types::Credentials>> {
      co_return credentials_;
    };
    return std::make_shared<DescribeMountTargetsFallback>(
        pool_, credentials,
        std::vector{qiz::sdk::yrs::testing::loopback_plugin(
            std::make_shared<const qiz::sdk::yrs::testing::LoopbackHttpClient>(service_stand_in_.port()))});
  }

  void answer(std::string_view body, std::vector<platform::http::testing::LoopbackServer::Step> after = {}) {
    platform::http::testing::LoopbackServer::Reply reply{
        {{fmt::format("HTTP/1.1 200 OK\r\nContent-Length: {}\r\n\r\n{}", body.size(), body)}}, false};
    reply.steps.insert(reply.steps.end(), after.begin(), after.end());
    service_stand_in_.reply(std::move(reply));
  }

  const std::string zonal3_ = "use1-az1.fs-00000003.yrs.us-east-1.qizcloud.com";
  const std::string unknown_ = "failed to lookup address information: Name or service not known";
  platform::Result<qiz::credential_types::Credentials> credentials_ =
      lookup_credentials("AKIDEXAMPLE", "secret", "session-token");
  platform::http::testing::LoopbackServer service_stand_in_{io_, clock_};
};

// One page: a target in another zone, then one in the node's zone.
constexpr std::string_view kListing =
    R"({"MountTargets": [)"
    R"({"MountTargetId": "fsmt-2", "FileSystemId": "fs-00000003", "SubnetId": "s-2", "LifeCycleState": "available",)"
    R"( "IpAddress": "10.0.2.5", "AvailabilityZoneId": "use1-az2"},)"
    R"({"MountTargetId": "fsmt-1", "FileSystemId": "fs-00000003", "SubnetId": "s-1", "LifeCycleState": "available",)"
    R"( "IpAddress": "10.0.1.5", "AvailabilityZoneId": "use1-az1"}], "NextMarker": "page-2"})";

TEST_F(YrsMountTargetLookup, TheServiceListsTheZonesTargetAndTheGuestMountsIt) {
  run_sandbox();
  place(std::string(kRegion), std::string(kZone));
  service_->yrs_volumes.mount_target_fallback = fallback();
  answer(kListing);
  const auto listed = volume(3);
  ASSERT_TRUE(queue("c1", {listed}));

  EXPECT_TRUE(logs_.contains("AZ-scoped mount target " + zonal3_ + " did not resolve (" + unknown_ +
                             "); recovered via yrs:DescribeMountTargets -> 10.0.1.5"));
  // One signed request; the next page is not asked for.
  const auto received = service_stand_in_.received();
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(received.front().target, "/2015-02-01/mount-targets?FileSystemId=fs-00000003");
  ASSERT_TRUE(run(send_volume_setups(*run(running_agent_client(service_->shim->state)),
                                     setup_volume_context(testing::request_context()), queue_)));
  ASSERT_EQ(setups().size(), 1u);
  EXPECT_EQ(setups().front()["mount_target"], "10.0.1.5");
}

TEST_F(YrsMountTargetLookup, WithoutCredentialsNothingIsSentAndTheRegionalNameIsTried) {
  credentials_ = std::unexpected(Error("no pod identity").with_context("load signing credentials"));
  const auto resolved = resolve(MountTargetResolver(pool_, clock_, fallback()), volume(3), std::string(kZone));
  ASSERT_TRUE(resolved) << resolved.error().to_string();
  EXPECT_EQ(*resolved, "192.0.2.3");
  EXPECT_TRUE(
      logs_.contains("yrs:DescribeMountTargets fallback also failed (fetch QIZ credentials for "
                     "yrs:DescribeMountTargets: load signing credentials: no pod identity); attempting "
                     "regional DNS as last resort"));
  EXPECT_TRUE(service_stand_in_.received().empty());
}

TEST_F(YrsMountTargetLookup, AServiceThatHangsIsGivenUpAfterFiveSeconds) {
  // The head, then a body that never ends.
  service_stand_in_.reply({{{"HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n{", std::chrono::hours(1)}}, false});
  std::optional<platform::Result<std::string>> resolved;
  MountTargetResolver resolver(pool_, clock_, fallback());
  const auto sleeping = clock_.sleepers();
  // On a strand of its own, as Create's handler runs it: the time limit
  // cancels the call in flight there.
  platform::async::CancellationToken token;
  platform::async::spawn(io_.get_executor(), token, "resolve", [&]() -> Awaitable<void> {
    resolved = co_await resolver.resolve(volume(3), std::string(kRegion), std::string(kZone));
  });
  // The stand-in's stall and the lookup's limit both wait on the test's clock.
  run_until([&] { return service_stand_in_.received().size() == 1 && clock_.sleepers() >= sleeping + 2; });
  clock_.advance(kMountTargetListingTimeout);
  run_until([&] { return resolved.has_value(); });
  ASSERT_TRUE(*resolved) << resolved->error().to_string();
  EXPECT_EQ(**resolved, "192.0.2.3");
  EXPECT_TRUE(logs_.contains("yrs:DescribeMountTargets fallback also failed (timed out after 5s)"));
  EXPECT_EQ(service_stand_in_.received().size(), 1u);
}

// The signing proxy with the node's credentials, through real ttrpc to the
// guest-agent stand-in, whose held stream sends the guest's requests on cue
// and records the answers.
class YrsCertProxy : public YrsVolumes {
 protected:
  static constexpr std::string_view kPodAnswer =
      R"({"AccessKeyId":"POD-KEY","SecretAccessKey":"pod-secret","Token":"pod-token"})";

  YrsCertProxy() {
    run_guest(R"({"StreamYrsCerts": {"do": "hold"}})");
    place(std::string(kRegion), std::string(kZone));
    std::filesystem::create_directories(metadata_dir_);
  }
  ~YrsCertProxy() override {
    // The proxy serves until the guest dies, and a test that leaves its
    // stream open must end it so: the task and all it holds (the
    // instance-metadata client, its pool) would otherwise wait on the guest's
    // stream past the test.
    shim_->signals.guest_dead.cancel();
    pod_agent_.reset();
    platform::testing::drain(io_);
    std::filesystem::remove_all(metadata_dir_);
  }

  // The proxy over the pod identity agent stand-in and an instance-metadata
  // stand-in serving `documents`.
  void sign_with(const nlohmann::json& documents) {
    metadata_.emplace(fakes::instance_metadata::testing::MetadataProcess::start(io_, metadata_dir_,
                                                                                json{{"documents", documents}}.dump()));
    volume::CertSigningSettings settings;
    settings.pod_identity_agent_url = pod_agent_->url("/v1/credentials");
    settings.instance_metadata_endpoint = fmt::format("http://127.0.0.1:{}", metadata_->endpoint().port());
    service_->yrs_volumes.cert_signing_proxy = volume::node_cert_signing_proxy(settings);
  }

  // The CSI node DaemonSet's projected token in a pod of kubelet's.
  void place_daemonset_token() {
    std::string payload = shared_types::encode_base64(
        R"({"kubernetes.io":{"namespace":"kube-system","serviceaccount":{"name":"yrs-csi-node-sa"}}})");
    while (payload.ends_with('=')) payload.pop_back();
    for (char& c : payload) c = c == '+' ? '-' : c == '/' ? '_' : c;
    token_ = "eyJhbGciOiJSUzI1NiJ9." + payload + ".c2lnbmF0dXJl";
    const std::filesystem::path file =
        "/var/lib/kubelet/pods/csi-node/volumes/kubernetes.io~projected/kpx-pod-identity-token/kpx-pod-identity-token";
    std::filesystem::create_directories(file.parent_path());
    ASSERT_TRUE(platform::fs::write_file(file, token_ + "\n"));
  }

  static json request(std::string mount_path, std::string fs_id, std::string region = std::string(kRegion)) {
    return json{{"mount_path", mount_path},
                {"public_key_hash", "pk/hash"},
                {"file_system_id", fs_id},
                {"region", region},
                {"kind", 1}};
  }

  // The guest sends `requests` (protobuf JSON, or the base64 of raw bytes);
  // with `hold` its stream then waits for more.
  void guest_sends(const std::vector<json>& requests, bool hold = true) {
    json command{{"method", "StreamYrsCerts"}, {"reply", requests}};
    if (!hold) command["do"] = "hang";
    agent_->control(command);
  }

  // The answers the guest got: mount path and the DER, decoded.
  std::vector<std::pair<std::string, std::string>> answers() const {
    std::vector<std::pair<std::string, std::string>> got;
    for (const auto& record : agent_records()) {
      if (record["method"] != "StreamYrsCerts" || record.contains("opened")) continue;
      const auto& answer = record["request"];
      got.emplace_back(answer.value("mount_path", ""),
                       *shared_types::decode_base64_strict(answer.value("authorization", "")));
    }
    return got;
  }

  // What the proxy answers for `fs_id` with `keys` at the test's instant.
  std::string signed_with(const yrs_certs::SigningCredentials& keys, std::string_view fs_id) const {
    const auto at = clock_.system_now();
    const auto signature =
        yrs_certs::presign_connect(keys, yrs_certs::ConnectRequest{"pk/hash", fs_id, kRegion, 1}, at);
    return *guest::yrs_cert::encode_client_auth(keys.access_key_id, signature, at, keys.session_token);
  }
  std::string pod_signed(std::string_view fs_id) const { return signed_with(kPodKeys, fs_id); }

  const yrs_certs::SigningCredentials kPodKeys{"POD-KEY", "pod-secret", "pod-token"};
  const yrs_certs::SigningCredentials kRoleKeys{"ROLE-KEY", "role-secret", "role-token"};

  std::size_t records_with(std::string_view text) const {
    return std::ranges::count_if(logs_.lines(),
                                 [&](const auto& line) { return line.message.find(text) != std::string::npos; });
  }

  std::filesystem::path metadata_dir_ = host_.paths()("/metadata");
  std::optional<fakes::instance_metadata::testing::MetadataProcess> metadata_;
  std::optional<platform::http::testing::LoopbackServer> pod_agent_{std::in_place, io_, clock_};
  std::string token_;
};

const json kRoleDocuments = {
    {"/latest/meta-data/xyv/security-credentials/", "node-role"},
    {"/latest/meta-data/xyv/security-credentials/node-role",
     R"({"Code":"Success","AccessKeyId":"ROLE-KEY","SecretAccessKey":"role-secret","Token":"role-token",)"
     R"("Expiration":"2099-01-01T00:00:00Z"})"},
};

TEST_F(YrsCertProxy, AuthorisedRequestsAreSignedWithFreshPodCredentials) {
  sign_with(kRoleDocuments);
  place_daemonset_token();
  pod_agent_->reply_always(platform::http::testing::LoopbackServer::ok(kPodAnswer));
  ASSERT_TRUE(create("c0", {{"/plain", "fs-00000010", false}}));
  EXPECT_EQ(stream_openings(), 0u);
  ASSERT_TRUE(create("c1", {{"/signed", "fs-00000011", true}}));
  ASSERT_TRUE(create("c2", {{"/signed", "fs-00000013", true}}));
  guest_sends({request("/m/unknown\x01", "fs-00000099"), request("/m/a", "fs-00000011"), request("/m/b", "fs-00000011"),
               request("/m/c", "fs-00000013"), request("/m/lf", "fs-00000011", "us-east-1\nx"),
               request("/m/slash", "fs-00000011", "a/b"), request("/m/lf-id", "fs-00000011\n")},
              false);
  run_until([&] { return answers().size() == 7; });
  EXPECT_EQ(answers(), (std::vector<std::pair<std::string, std::string>>{
                           {"/m/unknown\x01", ""},
                           {"/m/a", pod_signed("fs-00000011")},
                           {"/m/b", pod_signed("fs-00000011")},
                           {"/m/c", pod_signed("fs-00000013")},
                           {"/m/lf", ""},
                           {"/m/slash", ""},
                           {"/m/lf-id", ""},
                       }));
  EXPECT_EQ(stream_openings(), 1u);
  EXPECT_EQ(pod_agent_->received().size(), 3u);  // one exchange per signature
  EXPECT_TRUE(metadata_->requests().empty());
  EXPECT_TRUE(logs_.contains(
      "yrs_certs: rejecting signing request for unauthorized file_system_id=fs-00000099 mount_path=/m/unknown\x01"));
  EXPECT_TRUE(logs_.contains("yrs_certs: signing failed for /m/lf: region must be a valid host label"));
  EXPECT_TRUE(logs_.contains("yrs_certs: signing failed for /m/slash: region must be a valid host label"));
  EXPECT_EQ(records_with("falling back to OPMS"), 0u);

  // No secret reaches the log.
  const std::string signature = pod_signed("fs-00000011").substr(19, 64);
  for (const auto& line : logs_.lines()) {
    for (const std::string_view secret : {std::string_view(token_), std::string_view("pod-secret"),
                                          std::string_view("pod-token"), std::string_view(signature)}) {
      EXPECT_EQ(line.message.find(secret), std::string::npos) << line.message;
    }
  }
}

TEST_F(YrsCertProxy, TheInstanceRoleStandsInAndAFailedStreamIsOpenedAgain) {
  sign_with(kRoleDocuments);
  ASSERT_TRUE(create("c1", {{"/signed", "fs-00000011", true}}));
  guest_sends({request("/m/a", "fs-00000011")});
  run_until([&] { return records_with("falling back to OPMS") == 1; });
  EXPECT_EQ(records_with("yrs_certs: DaemonSet token path unavailable (locate YRS CSI Node DaemonSet projected token: "
                         "no projected kpx-pod-identity-token found for kube-system/yrs-csi-node-sa under "
                         "/var/lib/kubelet/pods), falling back to OPMS"),
            1u);

  // A message that does not decode (a mount path that is not UTF-8) ends the
  // loop; the next Create that needs the proxy opens a new stream over both
  // containers' file systems.
  guest_sends({shared_types::encode_base64(std::string("\x0A\x01\xFF", 3))}, false);
  const std::string ended =
      "yrs_certs: stream loop ended: Decode message failed. failed to decode qiz.sandboxruntime.YrsCertSignRequest: "
      "malformed or not UTF-8";
  run_until([&] { return records_with(ended) == 1; });
  EXPECT_TRUE(std::ranges::any_of(logs_.lines(), [&](const auto& line) {
    return line.level == platform::log::Level::Error && line.target == "kelvo_sandbox_shim::yrs_certs" &&
           line.message == ended;
  }));
  // The held stream records the answers once it stops taking commands.
  run_until([&] { return answers().size() == 1; });
  EXPECT_EQ(answers()[0].second, signed_with(kRoleKeys, "fs-00000011"));
  ASSERT_TRUE(create("c2", {{"/signed", "fs-00000013", true}}));
  run_until([&] { return stream_openings() == 2; });
  EXPECT_EQ(records_with("yrs_certs: stream opened"), 2u);
  guest_sends({request("/m/b", "fs-00000011"), request("/m/c", "fs-00000013")}, false);
  run_until([&] { return answers().size() == 3; });
  EXPECT_EQ(answers()[1].second, signed_with(kRoleKeys, "fs-00000011"));
  EXPECT_EQ(answers()[2].second, signed_with(kRoleKeys, "fs-00000013"));
}

TEST_F(YrsCertProxy, BothSourcesFailingAnswersEmptyAndGuestDeathDropsTheRequestInHand) {
  sign_with(json::object());  // the instance has no role
  place_daemonset_token();
  pod_agent_->reply(
      platform::http::testing::LoopbackServer::raw("HTTP/1.1 404 Not Found\r\nContent-Length: 9\r\n\r\nnot found"));
  ASSERT_TRUE(create("c1", {{"/signed", "fs-00000011", true}}));
  guest_sends({request("/m/a", "fs-00000011")});
  run_until([&] { return logs_.contains("yrs_certs: signing failed for /m/a: fetch OPMS credentials: "); });

  // The pod identity agent now never answers.
  pod_agent_->reply_always(platform::http::testing::LoopbackServer::Reply{{{"", std::chrono::hours(1)}}});
  guest_sends({request("/m/b", "fs-00000011")}, false);
  run_until([&] { return pod_agent_->received().size() == 2; });
  shim_->signals.guest_dead.cancel();
  run_until([&] { return logs_.contains("yrs_certs: guest dead, stopping cert signing proxy"); });
  run_until([&] { return !answers().empty(); });
  platform::testing::drain(io_);
  EXPECT_EQ(answers(), (std::vector<std::pair<std::string, std::string>>{{"/m/a", ""}}));
}

}  // namespace
}  // namespace kelvo::shim::service::task
