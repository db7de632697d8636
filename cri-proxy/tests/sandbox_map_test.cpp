/*
 * Tests how the map of sandbox ids to shim addresses takes in, replaces, removes and shares
 * entries, and how it is rebuilt from a runtime's sandbox listing. The fixture lays out address
 * files and socket files in a test host tree, runs the map's coroutines on its own io_context and
 * reads back the results. Log lines are compared whole as well, since they tell why an id was
 * refused. The rebuild tests add a gRPC server on a Unix socket, so the listing request and a
 * failure status pass through a real client call.
 */
#include "cri-proxy/sandbox_map.hpp"

#include <boost/asio/io_context.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "containerd/cri_runtime_client.hpp"
#include "fakes/cri_server/runtime_service.hpp"
#include "platform/testing/host_tree.hpp"
#include "platform/testing/log_capture.hpp"
#include "platform/testing/run.hpp"

namespace kelvo::cri_proxy {
namespace {

namespace cri = runtime::v1;
using platform::Awaitable;
using platform::log::Level;
using platform::testing::LogCapture;

constexpr std::string_view kTarget = "kelvo_sandbox_cri_proxy::sandbox_map";

// What the map logged, as "LEVEL message" lines of its own target.
std::vector<std::string> logged(const LogCapture& capture) {
  std::vector<std::string> lines;
  for (const auto& line : capture.lines()) {
    // Lines of other targets are left out, so a test can demand an exact list without minding what
    // else was logged.
    if (line.target == kTarget)
      lines.push_back(fmt::format("{} {}", platform::log::level_name(line.level), line.message));
  }
  return lines;
}

class SandboxMapTest : public ::testing::Test {
 protected:
  // Writes the sandbox's "address" file.
  void address_file(std::string_view id, std::string_view contents) {
    tree_.holds(fmt::format("/run/kelvo-sandbox/{}/address", id), contents);
  }
  // Makes a file at the host path `file` (any kind counts as the socket) and returns its real path.
  std::string socket_file(std::string_view file) {
    tree_.holds(file, "");
    return tree_.paths()(file).native();
  }

  std::optional<std::string> register_sandbox(std::string id, std::optional<PodRef> pod = std::nullopt) {
    return platform::testing::run(io_, map_.register_sandbox(std::move(id), std::move(pod)));
  }
  std::optional<std::string> shim_address(std::string id) {
    return platform::testing::run(io_, map_.shim_address(std::move(id)));
  }
  bool has_pod_uid(std::string uid) { return platform::testing::run(io_, map_.has_pod_uid(std::move(uid))); }

  boost::asio::io_context io_;
  platform::testing::HostTree tree_;
  // Initialised from tree_, so it has to stay declared after it.
  SandboxMap map_{tree_.paths()};
  LogCapture capture_{"trace"};
};

const std::string kId = "sandbox-0123456789";

TEST_F(SandboxMapTest, RegistersOnlyAReadableAddressWhoseSocketExists) {
  // This socket file is created, while the path on the next line is just a name, which gives the
  // missing-socket case.
  const std::string live = socket_file("/run/x/shim.sock");
  const std::string gone = tree_.paths()("/run/x/gone.sock").native();
  const std::string run_dir = tree_.paths()("/run/kelvo-sandbox").native();
  struct Case {
    std::string name;
    std::string id;
    std::optional<std::string> file;  // the "address" file's contents; none: no file
    std::optional<std::string> registered;
    std::string log;
  };
  const Case cases[] = {
      {"unix address trimmed, prefix kept", kId, " unix://" + live + "\n", "unix://" + live,
       "INFO sandbox map: registered " + kId + " -> unix://" + live},
      {"plain path", kId, live, live, "INFO sandbox map: registered " + kId + " -> " + live},
      {"missing socket", kId, "unix://" + gone + "\n", std::nullopt,
       "WARN sandbox map: shim socket unix://" + gone + " for " + kId + " does not exist"},
      // The file is there and good: only the id check can refuse it.
      {"11-byte id", "abcdefghijk", "unix://" + live, std::nullopt,
       "WARN sandbox map: no shim address for abcdefghijk: sandbox id must be at least 12 bytes (got 11)"},
      {"id naming another directory", "../../../run/x", std::nullopt, std::nullopt,
       "WARN sandbox map: no shim address for ../../../run/x: sandbox id contains invalid character '/' at offset 2: "
       "\"../../../run/x\""},
      {"no address file", kId, std::nullopt, std::nullopt,
       "WARN sandbox map: no shim address for " + kId + ": read " + run_dir + "/" + kId +
           "/address: No such file or directory (os error 2)"},
      {"address not UTF-8", kId, "unix://" + live + "\xff", std::nullopt,
       "WARN sandbox map: no shim address for " + kId + ": read " + run_dir + "/" + kId +
           "/address: stream did not contain valid UTF-8"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new map for each case, so the shim_address check at the end cannot find an entry left by
    // an earlier one.
    SandboxMap map(tree_.paths());
    // Clears the previous case's address file. The live socket lies under /run/x, outside this
    // directory, and so stays for the later cases.
    std::filesystem::remove_all(run_dir);
    if (c.file) address_file(c.id, *c.file);
    LogCapture capture("trace");
    EXPECT_EQ(platform::testing::run(io_, map.register_sandbox(c.id, std::nullopt)), c.registered);
    EXPECT_EQ(logged(capture), std::vector<std::string>{c.log});
    // A refused id must also leave no entry behind: both checks then expect none.
    EXPECT_EQ(platform::testing::run(io_, map.shim_address(c.id)), c.registered);
  }
}

TEST_F(SandboxMapTest, ReRegistrationReplacesTheEntryWhole) {
  const std::string first = socket_file("/run/a.sock");
  const std::string second = socket_file("/run/b.sock");
  address_file(kId, first);
  ASSERT_EQ(register_sandbox(kId, PodRef{"web-0", "default", "uid-1"}), first);
  address_file(kId, "unix://" + second);
  const PodRef admitted{"web-0", "default", "uid-2", std::nullopt, 1073741824};
  // The new address and the new pod both have to win: a uid kept from the first call would fail
  // the pod_info check below and still match uid-1.
  ASSERT_EQ(register_sandbox(kId, admitted), "unix://" + second);

  EXPECT_EQ(shim_address(kId), "unix://" + second);
  EXPECT_EQ(platform::testing::run(io_, map_.pod_info(kId)), admitted);
  EXPECT_EQ(platform::testing::run(io_, map_.pod_info(std::string(64, 'f'))), std::nullopt);
  EXPECT_FALSE(has_pod_uid("uid-1"));
  EXPECT_TRUE(has_pod_uid("uid-2"));
  // A prefix of the stored uid is no match: uids are compared whole.
  EXPECT_FALSE(has_pod_uid("uid-"));
}

TEST_F(SandboxMapTest, AnEntryWithoutPodNeverMatchesAPodUid) {
  address_file(kId, socket_file("/run/a.sock"));
  ASSERT_TRUE(register_sandbox(kId));
  // An entry registered without a pod must not pass for one whose uid is the empty string.
  EXPECT_FALSE(has_pod_uid(""));
  EXPECT_FALSE(has_pod_uid("uid-1"));
  // Registered again with a pod whose uid is empty, it matches only that.
  ASSERT_TRUE(register_sandbox(kId, PodRef{"web-0", "default", ""}));
  EXPECT_TRUE(has_pod_uid(""));
}

TEST_F(SandboxMapTest, RemoveLogsOnlyWhenItRemovedAnEntry) {
  address_file(kId, socket_file("/run/a.sock"));
  ASSERT_TRUE(register_sandbox(kId));
  // Started after the registration, so that its "registered" line is not among those compared.
  LogCapture capture("trace");
  platform::testing::run(io_, map_.remove("never-registered-id"));
  platform::testing::run(io_, map_.remove(kId));
  platform::testing::run(io_, map_.remove(kId));
  EXPECT_EQ(logged(capture), std::vector<std::string>{"INFO sandbox map: removed " + kId});
  EXPECT_EQ(shim_address(kId), std::nullopt);
}

TEST_F(SandboxMapTest, CopiesShareTheTable) {
  address_file(kId, socket_file("/run/a.sock"));
  // Taken while the table is still empty: an independent copy would stay empty and fail the check
  // below.
  const SandboxMap copy = map_;
  ASSERT_TRUE(register_sandbox(kId));
  EXPECT_TRUE(platform::testing::run(io_, copy.shim_address(kId)));
}

// The start-up rebuild, against the CRI stand-in's runtime service.
class SandboxMapRebuildTest : public SandboxMapTest {
 protected:
  class CriSocketLister final : public PodSandboxLister {
   public:
    explicit CriSocketLister(std::filesystem::path socket) : socket_(std::move(socket)) {}

    // PodSandboxLister
    Awaitable<platform::Result<cri::ListPodSandboxResponse>> list_pod_sandboxes(
        cri::ListPodSandboxRequest request) override {
      return containerd::list_pod_sandboxes(socket_, std::move(request));
    }

   private:
    std::filesystem::path socket_;
  };

  ~SandboxMapRebuildTest() override {
    // Null when a test never called serve. Shutting down here ends the server while service_,
    // which answers its calls, is still alive.
    if (server_) server_->Shutdown();
  }

  void serve(fakes::cri_server::Script script) {
    service_ = std::make_unique<fakes::cri_server::RuntimeService>(std::move(script));
    server_ = fakes::cri_server::serve(socket_, *service_).value();
  }

  void rebuild() {
    CriSocketLister lister(socket_);
    platform::testing::run(io_, map_.rebuild(lister));
  }

  std::filesystem::path socket_ = tree_.paths().root() / "containerd.sock";
  // Declared before server_, so it is destroyed after it: a gRPC server needs its services to
  // outlive it.
  std::unique_ptr<fakes::cri_server::RuntimeService> service_;
  std::unique_ptr<grpc::Server> server_;
};

cri::PodSandbox listed(std::string id, std::string handler, std::string uid) {
  cri::PodSandbox sandbox;
  sandbox.set_id(std::move(id));
  sandbox.set_runtime_handler(std::move(handler));
  sandbox.set_state(cri::SANDBOX_READY);
  sandbox.mutable_metadata()->set_name("pod-" + uid);
  sandbox.mutable_metadata()->set_namespace_("default");
  // Moved last, because the pod name above is built from uid.
  sandbox.mutable_metadata()->set_uid(std::move(uid));
  return sandbox;
}

TEST_F(SandboxMapRebuildTest, KeepsTheReadySandboxesOfThisRuntimeWhoseShimIsThere) {
  const std::string runc_id = "runc-sandbox-000001";
  const std::string live_id = "isolated-sandbox-0002";
  const std::string gone_id = "confidential-sandbox-3";
  const std::string live = socket_file("/run/kelvo-sandbox/" + live_id + "/shim.sock");
  // The runc sandbox gets a valid address file and an existing socket, so its runtime handler
  // alone can keep it out.
  address_file(runc_id, socket_file("/run/runc.sock"));
  address_file(live_id, "unix://" + live + "\n");
  // This address reads well but names no existing socket, so the sandbox is found in the listing
  // and then refused when it is registered.
  address_file(gone_id, "unix:///run/nowhere/shim.sock\n");
  fakes::cri_server::Script script;
  *script.response.add_items() = listed(runc_id, "runc", "uid-runc");
  *script.response.add_items() = listed(live_id, "isolated-sandbox", "uid-live");
  *script.response.add_items() = listed(gone_id, "confidential-sandbox", "uid-gone");
  serve(std::move(script));

  rebuild();

  const auto requests = service_->requests();
  ASSERT_EQ(requests.size(), 1u);
  // The choice by state is left to the runtime: the request asks for ready sandboxes and sets no
  // id or label.
  EXPECT_EQ(fakes::cri_server::record_line(requests[0]),
            R"({"filter":{"id":"","state":{"state":"SANDBOX_READY"},"labelSelector":{}}})"
            "\n");
  // The runc sandbox leaves no line of its own and shows up just in the total: one registered out
  // of three listed.
  EXPECT_EQ(logged(capture_),
            (std::vector<std::string>{
                "INFO sandbox map: found existing sandbox " + live_id,
                "INFO sandbox map: registered " + live_id + " -> unix://" + live,
                "INFO sandbox map: found existing sandbox " + gone_id,
                "WARN sandbox map: shim socket unix:///run/nowhere/shim.sock for " + gone_id + " does not exist",
                "INFO sandbox map: rebuilt with 1 sandboxes (3 total on node)",
            }));
  EXPECT_EQ(shim_address(live_id), "unix://" + live);
  EXPECT_EQ(shim_address(runc_id), std::nullopt);
  EXPECT_EQ(shim_address(gone_id), std::nullopt);
  EXPECT_TRUE(has_pod_uid("uid-live"));
  EXPECT_FALSE(has_pod_uid("uid-runc"));
}

TEST_F(SandboxMapRebuildTest, AFailedListingLeavesTheMapEmptyAndLaterRegistrationsWork) {
  fakes::cri_server::Script script;
  *script.response.add_items() = listed(kId, "isolated-sandbox", "uid-1");
  // The listing above names a sandbox that could be registered; with the failure set, the map must
  // take none of it.
  script.failure = grpc::Status(grpc::StatusCode::UNAVAILABLE, "containerd is starting");
  serve(std::move(script));
  address_file(kId, socket_file("/run/a.sock"));

  rebuild();

  EXPECT_EQ(logged(capture_),
            std::vector<std::string>{"WARN sandbox map: failed to list sandboxes on startup: rpc status: code: "
                                     "UNAVAILABLE message: \"containerd is starting\""});
  EXPECT_EQ(shim_address(kId), std::nullopt);
  // The same id registers once asked for directly, so the failed rebuild has left the map usable.
  EXPECT_TRUE(register_sandbox(kId));
}

}  // namespace
}  // namespace kelvo::cri_proxy
