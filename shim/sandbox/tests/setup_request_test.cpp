/*
 * Checks how the request that sets up the sandbox inside the guest is composed from the pod's
 * configuration, its network record and what the host holds. A test fills a CreatedSandbox, puts
 * cgroup files or volume directories into a temporary host tree, lets compose_setup_request read
 * them, and compares the message or the error. Some inputs fail the whole request, such as a bad
 * interface name, while others are skipped with a warning, such as malformed host entries; the
 * tables record which is which. The smaller conversions are also called directly.
 */
#include "shim/sandbox/setup_request.hpp"

#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include <boost/asio/io_context.hpp>
#include <google/protobuf/text_format.h>
#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>

#include "platform/testing/host_tree.hpp"
#include "platform/testing/log_capture.hpp"
#include "platform/testing/private_mounts.hpp"
#include "platform/testing/run.hpp"
#include "shared-types/decimal.hpp"
#include "shim/sandbox/pod_cgroup.hpp"
#include "annotations/rnq.hpp"
#include "shim/sandbox/tests/fake_instance_metadata.hpp"

namespace kelvo::shim::sandbox {
namespace {

namespace sr = qiz::sandboxruntime;
namespace fs = std::filesystem;
using testing::MapInstanceMetadata;

// The variable exists so that its initializer runs before main, as a test environment has to be
// registered before the tests run. gtest takes ownership of the object, so nothing deletes it
// here.
[[maybe_unused]] auto* const kPrivateMounts =
    ::testing::AddGlobalTestEnvironment(new platform::testing::PrivateMounts());

// Names the pod's directory below the kubelet's, where the emptyDir volumes are looked for.
constexpr std::string_view kPodUid = "6f1c0d2e-pod";
constexpr std::string_view kSlice = "kubepods-burstable-pod6f1c0d2e.slice";
// Where systemd places kSlice: each dash-separated prefix of the name is a parent slice of its
// own, so kubepods-burstable-pod6f1c0d2e.slice lies in kubepods-burstable.slice, which lies in
// kubepods.slice.
constexpr std::string_view kSlicePath =
    "/sys/fs/cgroup/kubepods.slice/kubepods-burstable.slice/kubepods-burstable-pod6f1c0d2e.slice/";

// A tmpfs mounted for the test's life, in the test program's own mount namespace.
class TmpfsMount {
 public:
  // Throws when the mount is refused. The destructor does not run then, so it never unmounts
  // something that was not mounted.
  TmpfsMount(const fs::path& where, std::string_view options) : where_(where) {
    fs::create_directories(where);
    if (::mount("tmpfs", where.c_str(), "tmpfs", 0, std::string(options).c_str()) != 0) {
      throw std::runtime_error(std::string("mount tmpfs: ") + std::strerror(errno));
    }
  }
  // MNT_DETACH takes the mount out of the tree even while something in it is open. Declared inside
  // a test body, the object goes before the fixture's tree_, whose directory it is mounted in.
  ~TmpfsMount() { ::umount2(where_.c_str(), MNT_DETACH); }
  // A copy would unmount the same path a second time.
  TmpfsMount(const TmpfsMount&) = delete;
  TmpfsMount& operator=(const TmpfsMount&) = delete;

 private:
  fs::path where_;
};

network::SandboxNetwork fixture_network() {
  network::SandboxNetwork record;
  record.tap_name = "tap-01234567";
  record.netns_path = "/var/run/netns/cni-1";
  record.mtu = 9001;
  record.ipv4 = network::PodIpv4{boost::asio::ip::make_address_v4("10.1.2.3"), 24, network::PodIpv4::Source::Eth0};
  // Written with the second run of zeros shortened. The message must carry the canonical form,
  // which shortens the first of two equal runs: 2001:db8::1:0:0:7.
  record.ipv6 = network::PodIpv6{boost::asio::ip::make_address_v6("2001:db8:0:0:1::7"), 64};
  record.ipv4_routes = {{boost::asio::ip::make_address_v4("0.0.0.0"), boost::asio::ip::make_address_v4("10.1.2.1"), 0},
                        {boost::asio::ip::make_address_v4("169.254.1.0"), boost::asio::ip::make_address_v4("0.0.0.0"), 24}};
  // The byte 0xAB checks that the address is written in lower case with two digits to a byte:
  // 02:ab:00:00:00:01.
  record.ipv4_neighbours = {{boost::asio::ip::make_address_v4("10.1.2.1"), {0x02, 0xAB, 0x00, 0x00, 0x00, 0x01}}};
  record.ipv6_routes = {{boost::asio::ip::make_address_v6("::"), boost::asio::ip::make_address_v6("fe80::1"), 0}};
  record.ipv6_neighbours = {{boost::asio::ip::make_address_v6("fe80::1"), {0x02, 0x00, 0x00, 0x00, 0x00, 0xFF}}};
  return record;
}

// A pod with a value for most parts of the request: DNS, hostname, sysctls, resource limits and
// host entries. Tests copy it and change what they are about.
CreatedSandbox fixture_pod() {
  CreatedSandbox sandbox;
  auto& config = sandbox.config;
  config.mutable_metadata()->set_uid(std::string(kPodUid));
  config.set_hostname("web-0");
  config.mutable_dns_config()->add_servers("10.96.0.10");
  config.mutable_dns_config()->add_searches("default.svc.cluster.local");
  config.mutable_dns_config()->add_options("ndots:5");
  auto& linux = *config.mutable_linux();
  linux.set_cgroup_parent(std::string(kSlice));
  (*linux.mutable_sysctls())["net.ipv4.ip_forward"] = "1";
  auto& resources = *linux.mutable_resources();
  resources.set_memory_limit_in_bytes(268435456);
  // -1 means no quota. The request's field is unsigned, so it arrives there as
  // 18446744073709551615, the same 64 bits.
  resources.set_cpu_quota(-1);
  resources.set_cpu_period(100000);
  resources.set_cpu_shares(1024);
  (*config.mutable_annotations())["io.rnq.host-entries"] =
      R"([{"ip": "10.0.0.5", "hostnames": ["db", "db.local"], "comment": "x"}, ["10.0.0.6", ["cache"]]])";
  // The host entries above come in both accepted forms, an object with named fields and an array
  // of address and names. The object's unknown "comment" field is ignored.
  return sandbox;
}

// Throws on text that does not parse, so that a slip in an expected message is not mistaken for a
// difference in the composed one.
sr::SetupSandboxRequest message(std::string_view text) {
  sr::SetupSandboxRequest parsed;
  if (!google::protobuf::TextFormat::ParseFromString(std::string(text), &parsed)) {
    throw std::runtime_error("bad text message");
  }
  return parsed;
}

class SetupRequest : public ::testing::Test {
 protected:
  // A null network stands for a pod without a network record. The sources are a local, which is
  // enough because run() returns only when the composing has ended.
  platform::Result<sr::SetupSandboxRequest> compose(const CreatedSandbox& sandbox,
                                                     const network::SandboxNetwork* network) {
    const SetupSources sources(tree_.paths(), pool_, testing::factory_of(metadata_));
    return platform::testing::run(io_, compose_setup_request(sandbox, network, sources));
  }

  std::string error_of(const CreatedSandbox& sandbox) {
    auto composed = compose(sandbox, nullptr);
    return composed ? "" : composed.error().to_string();
  }

  // Each directory directly below this one is an emptyDir volume, named by its directory.
  fs::path emptydir_root() const {
    return tree_.paths()("/var/lib/kubelet/pods") / kPodUid / "volumes" / "kubernetes.io~empty-dir";
  }

  platform::testing::LogCapture logs_{"debug"};
  platform::testing::HostTree tree_;
  boost::asio::io_context io_;
  platform::async::BlockingPool pool_{1};
  // The resolver is found in two steps: the first path gives the interface's MAC address, which is
  // part of the second path, which gives the address block. The MAC comes with a space and a
  // newline around it, so the second lookup matches only if they are trimmed first.
  std::shared_ptr<MapInstanceMetadata> metadata_ = std::make_shared<MapInstanceMetadata>(
      std::map<std::string, std::string>{{"/latest/meta-data/mac", " 0e:11:22:33:44:55\n"},
                                         {"/latest/meta-data/network/interfaces/macs/0e:11:22:33:44:55/"
                                          "vpc-ipv4-cidr-block",
                                          "172.31.0.0/16\n"}});
};

TEST_F(SetupRequest, FixturePodComposesTheExpectedMessage) {
  const std::string dir(kSlicePath);
  // These three limits are read from the pod's cgroup on the host, as the pod's configuration here
  // does not give them.
  tree_.holds(dir + "pids.max", "4096\n");
  tree_.holds(dir + "memory.low", "1048576\n");
  tree_.holds(dir + "memory.swap.max", "max\n");
  const auto network = fixture_network();
  auto composed = compose(fixture_pod(), &network);
  ASSERT_TRUE(composed) << composed.error().to_string();

  const auto expected = message(R"(
    ipv4_address { address: "10.1.2.3" prefix_length: 24 }
    ipv4_routes { destination: "0.0.0.0" gateway: "10.1.2.1" prefix_length: 0 }
    ipv4_routes { destination: "169.254.1.0" gateway: "0.0.0.0" prefix_length: 24 }
    ipv4_neighbors { ip_address: "10.1.2.1" mac_address: "02:ab:00:00:00:01" }
    dns_servers: "10.96.0.10" dns_searches: "default.svc.cluster.local" dns_options: "ndots:5"
    hostname: "web-0"
    mtu: 9001
    dns_resolver: "172.31.0.2"
    sysctls { key: "net.ipv4.ip_forward" value: "1" }
    cgroup_parent: "kubepods-burstable-pod6f1c0d2e.slice"
    memory_limit_in_bytes: 268435456
    cpu_quota: 18446744073709551615
    cpu_period: 100000
    cpu_weight: 39
    pids_max: 4096
    memory_low: 1048576
    memory_swap_max: 18446744073709551615
    ipv6_address { address: "2001:db8::1:0:0:7" prefix_length: 64 }
    ipv6_routes { destination: "::" gateway: "fe80::1" prefix_length: 0 }
    ipv6_neighbors { ip_address: "fe80::1" mac_address: "02:00:00:00:00:ff" }
    host_entries { ip_address: "10.0.0.5" hostnames: "db" hostnames: "db.local" }
    host_entries { ip_address: "10.0.0.6" hostnames: "cache" }
    guest_netns: false
    interface_name: "eth0"
  )");
  std::string differences;
  google::protobuf::util::MessageDifferencer differ;
  // Makes a failure name the fields that differ instead of just saying that the messages do.
  differ.ReportDifferencesToString(&differences);
  EXPECT_TRUE(differ.Compare(expected, *composed)) << differences;
  EXPECT_TRUE(logs_.contains("StartSandbox: VPC DNS resolver=172.31.0.2"));
  EXPECT_TRUE(logs_.contains("StartSandbox: enable_guest_netns=false interface_name=eth0"));
  EXPECT_TRUE(logs_.contains("StartSandbox: linux.cgroup_parent=kubepods-burstable-pod6f1c0d2e.slice sysctls=1"));
}

TEST_F(SetupRequest, NetworkIsolatedPodSendsNoNetworkFieldsAndAsksNoMetadata) {
  // The pod keeps its DNS settings and the rest of its configuration; the flag alone has to hold
  // the network fields back.
  auto pod = fixture_pod();
  pod.network_isolated = true;
  auto composed = compose(pod, nullptr);
  ASSERT_TRUE(composed) << composed.error().to_string();
  EXPECT_TRUE(composed->network_isolated());
  EXPECT_FALSE(composed->has_ipv4_address());
  EXPECT_EQ(composed->mtu(), 0u);
  EXPECT_TRUE(composed->dns_resolver().empty());
  // The fake keeps a record of the paths it was asked for. An empty one shows that the lookup was
  // skipped, not merely that its result was dropped.
  EXPECT_TRUE(metadata_->asked.empty());
}

TEST_F(SetupRequest, CpuWeightFromShares) {
  // Shares from 2 to 262144 are mapped onto weights from 1 to 10000 as 1 + (shares - 2) * 9999 /
  // 262142 in whole numbers: for 1024 that is 1 + 38 = 39. Values outside the range are clamped to
  // its ends, except that zero and negative shares give 0, for no weight set.
  const std::vector<std::pair<std::int64_t, std::uint64_t>> cases = {
      {-5, 0}, {0, 0}, {1, 1}, {2, 1}, {1024, 39}, {262143, 9999}, {262144, 10000}, {1000000, 10000}};
  for (const auto& [shares, weight] : cases) EXPECT_EQ(cpu_weight_from_shares(shares), weight) << shares;
}

TEST_F(SetupRequest, VpcResolverFromCidrBlock) {
  const std::vector<std::pair<std::string_view, std::string>> cases = {
      {"172.31.0.0/16", "172.31.0.2"}, {"10.0.0.0", "10.0.0.2"},        {"255.255.255.253/32", "255.255.255.255"},
      {"255.255.255.254/32", ""},      {"255.255.255.255/32", ""},        {"not-an-address/16", ""},
      {"", ""}};
  for (const auto& [block, resolver] : cases) {
    const auto found = vpc_resolver_of(block);
    EXPECT_EQ(found ? found->to_string() : "", resolver) << block;
  }
}

TEST_F(SetupRequest, GuestNetnsAndInterfaceNameAnnotations) {
  struct Case {
    std::map<std::string, std::string> annotations;
    std::string error;  // empty: accepted
    bool guest_netns = false;
    std::string interface = "eth0";
  };
  const std::string netns = "kelvo-sandbox.io/guest-netns";
  const std::string name = "kelvo-sandbox.io/interface-name";
  // The flag must be exactly "true" or "false", with no change of case and no trimming. An empty
  // interface name means the default, eth0. Linux interface names have at most 15 bytes: the name
  // ending in "o" has 15 and passes, the one ending in "p" has 16 and is refused.
  const std::vector<Case> cases = {
      {{{netns, "true"}}, "", true},
      {{{netns, "false"}}, "", false},
      {{{netns, "TRUE"}},
       "StartSandbox: invalid kelvo-sandbox.io/guest-netns annotation \"TRUE\", expected \"true\" or \"false\""},
      {{{netns, " true"}},
       "StartSandbox: invalid kelvo-sandbox.io/guest-netns annotation \" true\", expected \"true\" or \"false\""},
      {{{name, ""}}, "", false, "eth0"},
      {{{name, "eth0.100"}}, "", false, "eth0.100"},
      {{{name, "abcdefghijklmno"}}, "", false, "abcdefghijklmno"},
      {{{name, "abcdefghijklmnop"}},
       "StartSandbox: invalid kelvo-sandbox.io/interface-name annotation: longer than IFNAMSIZ - 1 (15) bytes"},
      {{{name, ".."}}, "StartSandbox: invalid kelvo-sandbox.io/interface-name annotation: reserved path component"},
      {{{name, "eth:0"}},
       "StartSandbox: invalid kelvo-sandbox.io/interface-name annotation: contains '/', ':', whitespace, or a "
       "control character"},
      {{{name, "eth 0"}},
       "StartSandbox: invalid kelvo-sandbox.io/interface-name annotation: contains '/', ':', whitespace, or a "
       "control character"},
  };
  for (const auto& test : cases) {
    CreatedSandbox pod;
    for (const auto& [key, value] : test.annotations) (*pod.config.mutable_annotations())[key] = value;
    auto composed = compose(pod, nullptr);
    if (!test.error.empty()) {
      // An accepted request yields an empty text here, so a missing refusal fails the comparison.
      EXPECT_EQ(composed ? "" : composed.error().to_string(), test.error);
      continue;
    }
    ASSERT_TRUE(composed) << composed.error().to_string();
    EXPECT_EQ(composed->guest_netns(), test.guest_netns);
    EXPECT_EQ(composed->interface_name(), test.interface);
  }
}

TEST_F(SetupRequest, HostEntriesAnnotation) {
  struct Case {
    std::string json;
    std::size_t entries;
    std::string warning;  // empty: none
  };
  const std::string warn = "StartSandbox: malformed host-entries annotation, skipping: ";
  // One malformed entry drops the whole list. The expected warnings are prefixes: for "{}" and for
  // a second value after the first, the detail that follows is left open.
  const std::vector<Case> cases = {
      {"[]", 0, ""},
      {R"([["10.0.0.1", ["a"]]])", 1, ""},
      {"{}", 0, warn},
      {R"([{"ip": "10.0.0.1"}])", 0, warn + "missing field `hostnames`"},
      {R"([{"ip": "10.0.0.1", "ip": "10.0.0.2", "hostnames": []}])", 0, warn + "duplicate field `ip`"},
      {R"([["10.0.0.1"]])", 0, warn + "invalid length 1, expected struct HostEntryJson with 2 elements"},
      {R"([] [])", 0, warn},
  };
  for (const auto& test : cases) {
    // Captures warnings for this case alone, so that the number of lines can be checked exactly.
    platform::testing::LogCapture logs("warn");
    CreatedSandbox pod;
    (*pod.config.mutable_annotations())["io.rnq.host-entries"] = test.json;
    auto composed = compose(pod, nullptr);
    // Bad host entries must not keep the sandbox from starting, unlike the bad annotations of the
    // previous test.
    ASSERT_TRUE(composed) << composed.error().to_string();
    EXPECT_EQ(static_cast<std::size_t>(composed->host_entries_size()), test.entries) << test.json;
    const auto lines = logs.lines();
    if (test.warning.empty()) {
      EXPECT_TRUE(lines.empty()) << test.json;
    } else {
      ASSERT_EQ(lines.size(), 1u) << test.json;
      EXPECT_TRUE(lines[0].message.starts_with(test.warning)) << lines[0].message;
    }
  }
}

TEST_F(SetupRequest, CgroupValuesFromTheHostTree) {
  struct Case {
    std::string label;
    std::string parent;
    std::map<std::string, std::string> files;  // under /sys/fs/cgroup
    std::map<std::string, std::string> unified;
    std::uint64_t pids_max;
    std::uint64_t memory_swap_max;
  };
  // Stands for no swap limit, which is also what a missing file gives. For pids_max the absence of
  // a limit is 0 instead.
  constexpr std::uint64_t kAllOnes = std::numeric_limits<std::uint64_t>::max();
  // The cases name files relative to /sys/fs/cgroup, so that part of the path is cut off.
  const std::string slice(kSlicePath.substr(std::string_view("/sys/fs/cgroup/").size()));
  // In the refused cases the file does exist where the path would lead: /kubepods/../escape
  // resolves to a directory whose pids.max is 5. The expected 0 thus shows that the path was not
  // followed. A usable unified value wins over the file, 2048 over 10, while "max" there counts as
  // no value and leaves the file's 10.
  const std::vector<Case> cases = {
      {"systemd slice read at its expanded path", std::string(kSlice),
       {{slice + "pids.max", " 321\n"}, {slice + "memory.swap.max", "0\n"}}, {}, 321, 0},
      {"cgroupfs path as given", "/kubepods/burstable/pod1",
       {{"kubepods/burstable/pod1/pids.max", "77"}}, {}, 77, kAllOnes},
      {"max reads as no value", "/kubepods/pod2",
       {{"kubepods/pod2/pids.max", "max"}, {"kubepods/pod2/memory.swap.max", "max"}}, {}, 0, kAllOnes},
      {".. is refused", "/kubepods/../escape", {{"escape/pids.max", "5"}}, {}, 0, kAllOnes},
      {"the root reads nothing", "/", {{"pids.max", "5"}}, {}, 0, kAllOnes},
      {"unified pids.max comes first", "/kubepods/pod3", {{"kubepods/pod3/pids.max", "10"}},
       {{"pids.max", " 2048 "}}, 2048, kAllOnes},
      {"unified max falls back to the file", "/kubepods/pod4", {{"kubepods/pod4/pids.max", "10"}},
       {{"pids.max", "max"}}, 10, kAllOnes},
      {"negative values keep their bits", "/kubepods/pod5", {{"kubepods/pod5/pids.max", "-1"}}, {}, kAllOnes,
       kAllOnes},
  };
  for (const auto& test : cases) {
    // A tree for each case, so that files written for one are not found by another.
    platform::testing::HostTree tree;
    for (const auto& [file, text] : test.files) tree.holds("/sys/fs/cgroup/" + file, text);
    CreatedSandbox pod;
    auto& linux = *pod.config.mutable_linux();
    linux.set_cgroup_parent(test.parent);
    for (const auto& [key, value] : test.unified) (*linux.mutable_resources()->mutable_unified())[key] = value;
    const SetupSources sources(tree.paths(), pool_, testing::no_instance_metadata());
    auto composed = platform::testing::run(io_, compose_setup_request(pod, nullptr, sources));
    ASSERT_TRUE(composed) << test.label;
    EXPECT_EQ(composed->pids_max(), test.pids_max) << test.label;
    EXPECT_EQ(composed->memory_swap_max(), test.memory_swap_max) << test.label;
  }
}

TEST_F(SetupRequest, CgroupDirOfSlicesAndPaths) {
  // A lone slice name is expanded into its parents, while a name with a slash in it is taken as a
  // path, without its leading slash. "a--b.slice" has an empty part between its dashes and is left
  // unexpanded. Paths that come down to the root, and those with a ".." component, give nothing;
  // "..x" is an ordinary name.
  const std::vector<std::pair<std::string_view, std::optional<std::string>>> cases = {
      {"kubepods.slice", "kubepods.slice"},
      {"kubepods-besteffort.slice", "kubepods.slice/kubepods-besteffort.slice"},
      {"/kubepods.slice/kubepods-pod1.slice", "kubepods.slice/kubepods-pod1.slice"},
      {"-.slice", std::nullopt},
      {"a--b.slice", "a--b.slice"},
      {"//", std::nullopt},
      {"kubepods/..", std::nullopt},
      {"kubepods/..x", "kubepods/..x"},
  };
  for (const auto& [parent, dir] : cases) EXPECT_EQ(pod_cgroup_dir(parent), dir) << parent;
}

TEST_F(SetupRequest, SignedDecimals) {
  // Both ends of the 64-bit range are accepted and the values one past them refused rather than
  // wrapped. One sign may lead, but a sign needs digits after it.
  const std::vector<std::pair<std::string_view, std::optional<std::int64_t>>> cases = {
      {"0", 0},          {"+12", 12},  {"-12", -12}, {"9223372036854775807", INT64_MAX},
      {"-9223372036854775808", INT64_MIN}, {"9223372036854775808", std::nullopt},
      {"-9223372036854775809", std::nullopt}, {"-", std::nullopt}, {"+", std::nullopt}, {"-+1", std::nullopt},
      {"", std::nullopt}, {"1.5", std::nullopt}};
  for (const auto& [text, value] : cases) {
    const auto parsed = shared_types::parse_i64(text);
    // The result is turned into an optional, so that a failure compares equal to nullopt whatever
    // its error.
    EXPECT_EQ(parsed ? std::optional(*parsed) : std::nullopt, value) << text;
  }
}

TEST_F(SetupRequest, TmpfsEmptyDirIsMemoryBackedAndSetgidGivesTheFsGroup) {
  const auto volume = emptydir_root() / "cache";
  // 64m is 67108864 bytes, the size limit expected below.
  TmpfsMount tmpfs(volume, "size=64m");
  const auto plain = emptydir_root() / "scratch";
  fs::create_directories(plain);
  // Changing the owner needs root. The group given here is reported as the volumes' fs group
  // because the next line sets the directory's setgid bit, the leading 2 in 02775.
  ASSERT_EQ(::chown(plain.c_str(), 0, 2345), 0);
  ASSERT_EQ(::chmod(plain.c_str(), 02775), 0);

  CreatedSandbox pod;
  pod.config.mutable_metadata()->set_uid(std::string(kPodUid));
  auto composed = compose(pod, nullptr);
  ASSERT_TRUE(composed) << composed.error().to_string();
  ASSERT_TRUE(composed->has_empty_dir_fs_group());
  EXPECT_EQ(composed->empty_dir_fs_group(), 2345u);
  ASSERT_TRUE(composed->has_empty_dir_volumes());
  // Keyed by name, so the order in which the directories are read does not matter.
  std::map<std::string, std::pair<bool, std::uint64_t>> volumes;
  for (const auto& entry : composed->empty_dir_volumes().volumes()) {
    volumes[entry.name()] = {entry.memory_backed(), entry.size_limit()};
  }
  // Volumes are named by their full host path. The plain directory is not memory backed and has no
  // limit, given as 0.
  const std::map<std::string, std::pair<bool, std::uint64_t>> expected = {
      {volume.string(), {true, 67108864}}, {plain.string(), {false, 0}}};
  EXPECT_EQ(volumes, expected);
  EXPECT_TRUE(logs_.contains("StartSandbox: emptyDir fsgroup=2345"));
  EXPECT_TRUE(logs_.contains("StartSandbox: emptydir_volumes=2"));
}

TEST_F(SetupRequest, ScratchVolumeKinds) {
  // The directory is there in all cases, but a pod finds it only through its uid, which the
  // emptydir flag sets.
  fs::create_directories(emptydir_root() / "cache");
  struct Case {
    bool emptydir;
    std::optional<std::string> task_volumes;
    std::string outcome;  // an error text, or which oneof member is set
  };
  // Both kinds at once are refused, but an empty task volume list counts as none and leaves the
  // emptyDir volumes in place. Unlike malformed host entries, a malformed list here fails the
  // request.
  const std::vector<Case> cases = {
      {true, R"([{"name": "t", "guest_path": "/scratch"}])",
       "StartSandbox: sandbox has both kubelet emptyDir and RNQ task volumes"},
      {true, "[]", "emptydir"},
      {false, R"([{"name": "t", "guest_path": "/scratch"}, ["u", "/more"]])", "task"},
      {false, std::nullopt, "none"},
      {false, R"({"name": "t"})",
       "StartSandbox: malformed rnq.io/task-volumes annotation: invalid type: expected a sequence of TaskVolumeEntry"},
      {false, R"([{"name": "t"}])", "StartSandbox: malformed rnq.io/task-volumes annotation: missing field `guest_path`"},
      {false, R"([] x)", "StartSandbox: malformed rnq.io/task-volumes annotation: "},
  };
  for (const auto& test : cases) {
    CreatedSandbox pod;
    if (test.emptydir) pod.config.mutable_metadata()->set_uid(std::string(kPodUid));
    if (test.task_volumes) (*pod.config.mutable_annotations())["rnq.io/task-volumes"] = *test.task_volumes;
    auto composed = compose(pod, nullptr);
    std::string outcome;
    if (!composed) {
      outcome = composed.error().to_string();
    } else if (composed->has_empty_dir_volumes()) {
      outcome = "emptydir";
    } else if (composed->has_task_volumes()) {
      outcome = "task";
      ASSERT_EQ(composed->task_volumes().volumes_size(), 2);
      // A task volume is named in the request by its guest path, not by the "u" it has in the
      // annotation. This entry also comes in the array form.
      EXPECT_EQ(composed->task_volumes().volumes(1).name(), "/more");
    } else {
      outcome = "none";
    }
    // Compared as a prefix, because the text after the last case's colon is left open.
    EXPECT_TRUE(outcome.starts_with(test.outcome)) << outcome << " vs " << test.outcome;
  }
}

TEST_F(SetupRequest, PodUidThatIsNoPathComponentReadsNoVolumes) {
  fs::create_directories(tree_.paths()("/var/lib/kubelet/pods/volumes/kubernetes.io~empty-dir/x"));
  // A uid that cannot stand as one path component must not be joined into a host path. The request
  // is still composed, just without emptyDir volumes.
  for (const std::string uid : {"..", "a/../..", " pod"}) {
    CreatedSandbox pod;
    pod.config.mutable_metadata()->set_uid(uid);
    auto composed = compose(pod, nullptr);
    ASSERT_TRUE(composed);
    EXPECT_FALSE(composed->has_empty_dir_volumes()) << uid;
  }
}

}  // namespace
}  // namespace kelvo::shim::sandbox
