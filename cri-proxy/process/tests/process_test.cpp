// The proxy process's core, run in this test program against a stand-in
// containerd: start-up order, the CRI socket, signals and shut-down.
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <thread>

#include "cri-proxy/process/tests/lines_in_order.hpp"
#include "cri-proxy/process/tests/process_fixture.hpp"

namespace kelvo::cri_proxy::process::testing {
namespace {

namespace cri = runtime::v1;
using std::chrono::milliseconds;

// Tests wait for the exit with this limit before they call get(), so a proxy that hangs fails the
// test instead of blocking it.
constexpr auto kExitLimit = std::chrono::seconds(20);

// The mask drops the file type and keeps the permission, set-id and sticky bits: a socket's
// 0140600 becomes 0600. A failed stat gives 0, which matches none of the modes expected here.
mode_t mode_of(const std::filesystem::path& path) {
  struct stat status {};
  if (::stat(path.c_str(), &status) != 0) return 0;
  return status.st_mode & 07777;
}

// Whether the peer still holds the connection `fd` open; reads what it sent.
bool still_open(int fd) {
  char buffer[4096];
  for (;;) {
    const ssize_t got = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
    if (got > 0) continue;
    // Zero means that the peer closed the connection. Of the errors, only "nothing to read now"
    // means it is still open; a reset, for one, counts as closed.
    return got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
  }
}

class CriProxyProcess : public ProcessFixture {};

TEST_F(CriProxyProcess, CallsAreAnsweredOnlyAfterBothRebuilds) {
  // The delay opens a window between binding the socket and finishing the rebuilds, in which the
  // call below is sent.
  list_one_sandbox(milliseconds(700));
  // A bare level must not raise the overall one, so the test later expects no `[DEBUG]` line.
  variables_["KELVO_LOG"] = "debug";
  auto exit = start_default();
  ASSERT_TRUE(wait_for("[INFO] cri-proxy listening on " + listen_path().string() + "\n")) << output();

  // Sent while the sandbox listing is still held up.
  const auto proxy = proxy_runtime();
  cri::VersionResponse version;
  const auto status = proxy->Version(bounded_context().get(), cri::VersionRequest(), &version);
  // Taken right after the answer arrives. Output read any later could hold the rebuild line even
  // if the call had been answered too early.
  const std::string answered_after = output();
  ASSERT_TRUE(status.ok()) << status.error_message();
  EXPECT_NE(answered_after.find("kelvo_containers: rebuilt with"), std::string::npos) << answered_after;

  const std::string lines = output();
  EXPECT_TRUE(lines_in_order(lines, {"[INFO] cri-proxy starting: listen=" + listen_path().string() + " containerd=" +
                                         containerd_socket().string() + " kubeconfig=/var/lib/kubelet/kubeconfig",
                                     "[INFO] kubernetes client initialized from /var/lib/kubelet/kubeconfig",
                                     "[INFO] cri-proxy listening on " + listen_path().string(),
                                     "[INFO] sandbox map: rebuilt with 1 sandboxes (1 total on node)",
                                     "[INFO] kelvo_containers: rebuilt with 1 containers (2 total on node)"}));
  EXPECT_EQ(lines.find("[DEBUG]"), std::string::npos) << lines;

  EXPECT_EQ(mode_of(listen_path()), 0600);
  EXPECT_EQ(mode_of(listen_path().parent_path()), 0700);

  // The signal goes to the whole test program, so it is sent only once the proxy is known to run.
  // With the default action it would end the test run instead of the proxy.
  ASSERT_EQ(::kill(::getpid(), SIGTERM), 0);
  ASSERT_EQ(exit.wait_for(kExitLimit), std::future_status::ready);
  EXPECT_EQ(exit.get(), 0);
  EXPECT_TRUE(lines_in_order(output(), {"[INFO] cri-proxy received SIGTERM", "[INFO] cri-proxy shutdown complete"}));
  EXPECT_FALSE(std::filesystem::exists(listen_path()));
}

TEST_F(CriProxyProcess, TheCredentialProviderConfigurationIsLoadedAtStartUp) {
  // Has to be in place before start_default(), as the configuration is read during start-up.
  tree_.holds("/etc/kpx/image-credential-provider/config.json",
              R"({"providers":[{"name":"plugin","matchImages":["*.example.com"]}]})");
  auto exit = start_default();
  ASSERT_TRUE(wait_for("[INFO] credential_provider: loaded 1 provider(s) from " +
                       host("/etc/kpx/image-credential-provider/config.json").string() + "\n"))
      << output();
  // wait_for searches all output so far, so this does not assert which of the two lines came
  // first.
  ASSERT_TRUE(wait_for("[INFO] cri-proxy listening on ")) << output();
  ASSERT_EQ(::kill(::getpid(), SIGTERM), 0);
  ASSERT_EQ(exit.wait_for(kExitLimit), std::future_status::ready);
  EXPECT_EQ(exit.get(), 0);
}

TEST_F(CriProxyProcess, AStaleFileIsReplacedAndAFailedListingLeavesTheRecordsEmpty) {
  std::filesystem::create_directories(listen_path().parent_path());
  // Set explicitly so that the umask has no say, and different from the 0700 that the first test
  // sees on a directory the proxy creates itself.
  std::filesystem::permissions(listen_path().parent_path(), std::filesystem::perms(0755));
  // A regular file, not a socket. Left in place it would make the bind fail, as the path would
  // already be in use.
  tree_.holds("/run/kelvo-sandbox/cri/cri-proxy.sock", "left by an earlier run");
  fakes::cri_server::MethodScript failing;
  failing.status = ::grpc::Status(::grpc::StatusCode::UNAVAILABLE, "not now");
  containerd_.script("/runtime.v1.RuntimeService/ListContainers", failing);
  auto exit = start_default();
  // After this warning the Version call must still succeed: a failed listing does not keep the
  // proxy from serving.
  ASSERT_TRUE(wait_for("[WARN] kelvo_containers: failed to list containers on startup: rpc status: ")) << output();
  const auto proxy = proxy_runtime();
  cri::VersionResponse version;
  const auto status = proxy->Version(bounded_context().get(), cri::VersionRequest(), &version);
  ASSERT_TRUE(status.ok()) << status.error_message();
  EXPECT_EQ(mode_of(listen_path()) , 0600);
  EXPECT_EQ(mode_of(listen_path().parent_path()), 0755);  // an existing directory is left as it is

  ASSERT_EQ(::kill(::getpid(), SIGINT), 0);
  ASSERT_EQ(exit.wait_for(kExitLimit), std::future_status::ready);
  EXPECT_EQ(exit.get(), 0);
  EXPECT_NE(output().find("[INFO] cri-proxy received SIGINT\n"), std::string::npos) << output();
  EXPECT_FALSE(std::filesystem::exists(listen_path()));
}

TEST_F(CriProxyProcess, ASlowCallInFlightFinishesBeforeTheExit) {
  fakes::cri_server::MethodScript slow;
  // Long enough for the signal to arrive while containerd is still holding the answer back.
  slow.delay = milliseconds(1500);
  containerd_.script("/runtime.v1.RuntimeService/ExecSync", slow);
  auto exit = start_default();
  ASSERT_TRUE(wait_for("kelvo_containers: rebuilt with")) << output();

  ::grpc::Status exec_status;
  // The blocking call needs a thread of its own, so that this one can send the signal. exec_status
  // is written there and read only after the join.
  std::thread exec([&] {
    cri::ExecSyncRequest request;
    request.set_container_id("c1");
    cri::ExecSyncResponse response;
    exec_status = proxy_runtime()->ExecSync(bounded_context().get(), request, &response);
  });
  // Waits until the call has passed through the proxy to containerd. A signal sent sooner could
  // meet a call that is not yet in flight.
  EXPECT_TRUE(containerd_.wait_for_request("/runtime.v1.RuntimeService/ExecSync", kExitLimit));
  ASSERT_EQ(::kill(::getpid(), SIGTERM), 0);
  exec.join();
  EXPECT_TRUE(exec_status.ok()) << exec_status.error_message();
  ASSERT_EQ(exit.wait_for(kExitLimit), std::future_status::ready);
  EXPECT_EQ(exit.get(), 0);
  EXPECT_NE(output().find("[INFO] cri-proxy shutdown complete\n"), std::string::npos) << output();
}

TEST_F(CriProxyProcess, AnOpenEventStreamDoesNotHoldTheExitPastTheGrace) {
  fakes::cri_server::MethodScript held;
  // Far longer than the other limits in this test, so the stream cannot end in time by itself.
  held.delay = std::chrono::minutes(5);
  containerd_.script("/runtime.v1.RuntimeService/GetContainerEvents", held);
  auto exit = start_default(milliseconds(300));
  ASSERT_TRUE(wait_for("kelvo_containers: rebuilt with")) << output();

  const auto proxy = proxy_runtime();
  auto context = bounded_context();
  auto stream = proxy->GetContainerEvents(context.get(), cri::GetEventsRequest());
  EXPECT_TRUE(containerd_.wait_for_request("/runtime.v1.RuntimeService/GetContainerEvents", kExitLimit));
  const auto signalled = std::chrono::steady_clock::now();
  ASSERT_EQ(::kill(::getpid(), SIGTERM), 0);
  ASSERT_EQ(exit.wait_for(kExitLimit), std::future_status::ready);
  EXPECT_EQ(exit.get(), 0);
  // Five seconds lie well above the grace of 300 ms and well below the client's deadline of 20
  // seconds, so a pass shows that the grace ended the stream and not the deadline.
  EXPECT_LT(std::chrono::steady_clock::now() - signalled, std::chrono::seconds(5));
  cri::ContainerEventResponse event;
  // The client gets no event, and the status shows that the stream was cut off rather than
  // completed.
  EXPECT_FALSE(stream->Read(&event));
  EXPECT_FALSE(stream->Finish().ok());
}

TEST_F(CriProxyProcess, ASignalDuringAStatisticsPassWhoseShimHangsEndsTheProxyAtOnce) {
  // Time stands still: no limit of the pass's exchange ever ends it.
  clock_ = &still_clock_;
  // Must come before the start: the shim socket and its address file have to exist when the proxy
  // first looks for sandboxes.
  list_one_sandbox();
  auto exit = start_default();
  // Keeps the connection open and unanswered, so the statistics pass is waiting on it when the
  // signal is sent.
  const auto held = hold_shim_call();
  ASSERT_TRUE(held) << "the statistics pass never called the shim\n" << output();

  ASSERT_EQ(::kill(::getpid(), SIGTERM), 0);
  ASSERT_EQ(exit.wait_for(kExitLimit), std::future_status::ready) << output();
  EXPECT_EQ(exit.get(), 0);
  EXPECT_TRUE(lines_in_order(output(), {"[INFO] cri-proxy received SIGTERM", "[INFO] cri-proxy shutdown complete"}));
  EXPECT_FALSE(std::filesystem::exists(listen_path()));
  // The connection outlives the proxy's return, so the exit did not wait for the pass. `held`
  // closes at the end of this body, and TearDown then checks that the pass has ended too.
  EXPECT_TRUE(still_open(held.get())) << "the proxy returned only once the pass had let go of the shim";
}

TEST_F(CriProxyProcess, AFailedSecondContainerdConnectionRemovesTheSocketAndCancelsTheTasks) {
  // containerd's socket goes after the first connection, as the CRI socket is bound.
  bind_ = [this](const boost::asio::any_io_executor& executor, const std::string& path) {
    // Removing the path leaves an established connection working but makes a new connect fail, so
    // the first connection succeeds and the second does not.
    std::filesystem::remove(containerd_socket());
    return bind_listener(executor, path);
  };
  auto exit = start_default();
  ASSERT_EQ(exit.wait_for(kExitLimit), std::future_status::ready);
  EXPECT_EQ(exit.get(), 1);
  const std::string lines = output();
  // Compares positions because the error line is known only up to the socket path; lines_in_order
  // would need the whole line.
  const auto listening = lines.find("[INFO] cri-proxy listening on " + listen_path().string() + "\n");
  const auto failed =
      lines.find("[ERROR] failed to connect to containerd: connect to containerd at " + containerd_socket().string());
  ASSERT_NE(listening, std::string::npos) << lines;
  ASSERT_NE(failed, std::string::npos) << lines;
  EXPECT_LT(listening, failed) << lines;
  EXPECT_EQ(lines.find("shutdown complete"), std::string::npos) << lines;
  EXPECT_FALSE(std::filesystem::exists(listen_path()));
  // The signal task and the device plugin would wait for ever on an uncancelled token.
  EXPECT_TRUE(tasks_ended());
}

TEST_F(CriProxyProcess, AFailedAcceptEndsWithTheServerErrorAndStatusOne) {
  // The socket is bound as usual, but what the server accepts on is a
  // socket that does not listen: its first accept fails for good.
  bind_ = [](const boost::asio::any_io_executor& executor, const std::string& path) {
    auto acceptor = bind_listener(executor, path);
    // Closing the acceptor leaves the socket file at its path. The newly opened socket is neither
    // bound nor listening, so accept fails with EINVAL, the "Invalid argument" expected below. A
    // failed bind is passed on unchanged.
    if (acceptor) {
      boost::system::error_code ignored;
      acceptor->close(ignored);
      acceptor->open(boost::asio::local::stream_protocol(), ignored);
    }
    return acceptor;
  };
  auto exit = start_default();
  ASSERT_EQ(exit.wait_for(kExitLimit), std::future_status::ready);
  EXPECT_EQ(exit.get(), 1);
  // Nothing is scripted for the listings, so both counts are 0. The order shows that the accept
  // error is reported only after the rebuild.
  EXPECT_TRUE(lines_in_order(output(), {"[INFO] kelvo_containers: rebuilt with 0 containers (0 total on node)",
                                        "[ERROR] gRPC server error: accept: Invalid argument"}));
  EXPECT_EQ(output().find("shutdown complete"), std::string::npos) << output();
  // The file must go even though the acceptor no longer holds the socket that was bound to it.
  EXPECT_FALSE(std::filesystem::exists(listen_path()));
}

TEST_F(CriProxyProcess, StartUpFailuresExitWithOneAndBindNothing) {
  const std::string missing = host("/run/containerd/containerd.sock").string();
  struct Case {
    std::string containerd;
    std::string kubeconfig;  // empty: the fixture's
    bool directory_at_listen_path;
    std::string line;
  };
  // A directory cannot be replaced the way a stale file is, hence error 21 (EISDIR). The last
  // expected line stops before the position, which is left to the YAML parser.
  const Case cases[] = {
      {missing, "", false, "[ERROR] containerd socket not found: " + missing + "\n"},
      {containerd_socket().string(), "", true,
       "[ERROR] failed to bind " + listen_path().string() + ": Is a directory (os error 21)\n"},
      {containerd_socket().string(), "current-context: node\nusers:\n- name: u\n  user: {token: t0ps3cret}\n  - [\n",
       false,
       "[ERROR] failed to build kubernetes client from /var/lib/kubelet/kubeconfig: read kubeconfig " +
           host("/var/lib/kubelet/kubeconfig").string() + ": invalid YAML at line "},
  };
  for (const auto& c : cases) {
    // The changed kubeconfig stays in the tree for later passes, so a case that needs the
    // fixture's own has to come before the one that replaces it.
    if (!c.kubeconfig.empty()) tree_.holds("/var/lib/kubelet/kubeconfig", c.kubeconfig);
    if (c.directory_at_listen_path) std::filesystem::create_directories(listen_path());
    auto exit = start({"--listen", listen_path().string(), "--containerd", c.containerd});
    ASSERT_EQ(exit.wait_for(kExitLimit), std::future_status::ready);
    EXPECT_EQ(exit.get(), 1);
    // One fixture serves all the cases, so the output adds up: the expected line may stand
    // anywhere in it, and the two negative checks below cover the earlier cases as well.
    EXPECT_NE(output().find(c.line), std::string::npos) << output();
    // The token stands in the broken YAML itself, so a parse error that quoted its input would
    // leak it into the log.
    EXPECT_EQ(output().find("t0ps3cret"), std::string::npos) << output();
    EXPECT_EQ(output().find("listening"), std::string::npos) << output();
    // Only the directory made by the case itself may be there; in the others the path must not
    // have been created.
    EXPECT_EQ(std::filesystem::exists(listen_path()), c.directory_at_listen_path);
    // Removes the empty directory so that the next case finds the path free. Where nothing exists,
    // remove() just returns false.
    std::filesystem::remove(listen_path());
  }
}

}  // namespace
}  // namespace kelvo::cri_proxy::process::testing
