#include "build_paths.hpp"
#include "shim/entry/start_action.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>

#include <boost/asio/thread_pool.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include "containerd/runtime/bootstrap/v1/bootstrap.pb.h"
#include "platform/fs/files.hpp"
#include "platform/fs/unique_fd.hpp"
#include "platform/process/child.hpp"
#include "platform/process/read.hpp"
#include "platform/testing/read_caps.hpp"
#include "platform/testing/run.hpp"
#include "platform/ttrpc/server.hpp"
#include "shim/entry/bundle.hpp"

namespace kelvo::shim::entry {
namespace {

namespace bootstrap = containerd::runtime::bootstrap::v1;
using platform::testing::run_on;

ShimFlags containerd_flags() {
  ShimFlags flags;
  flags.namespace_name = "k8s.io";
  flags.id = "flag-id";
  flags.address = "/run/containerd/containerd.sock";
  return flags;
}

TEST(StartParameters, PlainFormIgnoresThePayload) {
  for (const std::string& payload : {std::string(), std::string("\xff\xff not protobuf"),
                                     bootstrap::BootstrapParams().SerializeAsString()}) {
    const auto p = resolve_start_parameters(containerd_flags(), payload, "/run/containerd/containerd.sock.ttrpc");
    EXPECT_FALSE(p.bootstrap_form);
    EXPECT_EQ(p.id, "flag-id");
    EXPECT_EQ(p.ttrpc_address, "/run/containerd/containerd.sock.ttrpc");
    EXPECT_FALSE(p.socket_dir);
  }
}

TEST(StartParameters, BootstrapFieldsOverrideTheFlagsWhenSet) {
  bootstrap::BootstrapParams params;
  params.set_containerd_version("2.0.0");
  params.set_instance_id("payload-id");
  params.set_containerd_ttrpc_address("/ttrpc");
  params.set_socket_dir("/var/run/shims");
  params.set_log_level(bootstrap::LOG_LEVEL_DEBUG);
  const auto p = resolve_start_parameters(containerd_flags(), params.SerializeAsString(), "/env-ttrpc");
  EXPECT_TRUE(p.bootstrap_form);
  EXPECT_EQ(p.id, "payload-id");
  EXPECT_EQ(p.namespace_name, "k8s.io");  // empty in the payload: the flag stays
  EXPECT_EQ(p.ttrpc_address, "/ttrpc");
  EXPECT_EQ(p.socket_dir, "/var/run/shims");
  EXPECT_TRUE(p.debug);

  params.set_socket_dir("");
  params.set_log_level(bootstrap::LOG_LEVEL_INFO);
  auto flags = containerd_flags();
  flags.debug = true;
  const auto q = resolve_start_parameters(flags, params.SerializeAsString(), std::nullopt);
  EXPECT_FALSE(q.socket_dir);
  EXPECT_TRUE(q.debug);  // -debug still counts
}

TEST(StartParameters, TtrpcAddressFromTheEnvironmentUnlessPayloadOverridesIt) {
  bootstrap::BootstrapParams overriding;
  overriding.set_containerd_version("2.0.0");
  overriding.set_containerd_ttrpc_address("/payload-ttrpc");
  struct Case {
    std::optional<std::string> env;
    std::string payload;
    std::optional<std::string> expected;
  };
  const Case cases[] = {
      {"/env-ttrpc", "", "/env-ttrpc"},
      {std::nullopt, "", std::nullopt},
      {std::string("/run/\xff\xfe.ttrpc"), "", std::nullopt},  // not UTF-8: as if unset
      {std::string("/run/\xc3\xa9.ttrpc"), "", std::string("/run/\xc3\xa9.ttrpc")},
      {std::string("\xc0\xaf"), overriding.SerializeAsString(), "/payload-ttrpc"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(resolve_start_parameters(containerd_flags(), c.payload, c.env).ttrpc_address, c.expected)
        << c.env.value_or("(unset)");
  }
}

TEST(StartAddress, IsTheHashOfAddressNamespaceAndGroupingId) {
  auto p = resolve_start_parameters(containerd_flags(), "", std::nullopt);
  EXPECT_EQ(shim_socket_address(p, "5a1d0c7e9b3f"),
            "unix:///run/containerd/s/e98c48c07de25ad643f0e009434b8627f13cb80e73b895f44b1258a5573f1aa5");
  p.socket_dir = "/var/run/shims";
  EXPECT_EQ(shim_socket_address(p, "5a1d0c7e9b3f"),
            "unix:///var/run/shims/e98c48c07de25ad643f0e009434b8627f13cb80e73b895f44b1258a5573f1aa5");
  // An absolute namespace part replaces what came before it, as path joining does.
  p.namespace_name = "/custom/k8s.io";
  p.socket_dir.reset();
  EXPECT_EQ(shim_socket_address(p, "pod-1"),
            "unix:///run/containerd/s/cdaac0c31f1442320d0ef2724321d7830dae7fe50d6af7775fe3471cf69dd6e0");
}

TEST(StartReply, PlainIsTheBareAddressBootstrapIsAResult) {
  StartParameters plain;
  EXPECT_EQ(start_reply(plain, "unix:///run/containerd/s/ab"), "unix:///run/containerd/s/ab");
  StartParameters modern;
  modern.bootstrap_form = true;
  bootstrap::BootstrapResult result;
  ASSERT_TRUE(result.ParseFromString(start_reply(modern, "unix:///s/ab")));
  EXPECT_EQ(result.version(), 2);
  EXPECT_EQ(result.address(), "unix:///s/ab");
  EXPECT_EQ(result.protocol(), "ttrpc");
  EXPECT_TRUE(result.metadata().empty());
}

TEST(BundleAnnotations, FallBackToNothing) {
  struct Case {
    const char* json;
    std::optional<std::string> value;
  };
  const Case cases[] = {
      {R"({"annotations":{"io.kubernetes.cri.sandbox-id":"pod"}})", "pod"},
      {R"({"annotations":{}})", std::nullopt},
      {R"({"annotations":{"io.kubernetes.cri.sandbox-id":7}})", std::nullopt},
      {R"({"process":{}})", std::nullopt},
      {R"({"annotations":)", std::nullopt},
      {"[]", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(read_annotations(c.json, "io.kubernetes.cri.sandbox-id"), c.value) << c.json;
}

// `start` run as containerd runs it, in a bundle directory, with a bootstrap
// payload that puts the socket in a directory of the test's own.
class StartAction : public ::testing::Test {
 protected:
  StartAction() {
    std::filesystem::create_directories(bundle_);
    std::ofstream(bundle_ / "config.json") << R"({"annotations":{"io.kubernetes.cri.sandbox-id":"pod-sandbox-1"}})";
    events_.register_service(platform::ttrpc::Service("containerd.services.events.ttrpc.v1.Events"));
    events_.start(platform::ttrpc::Acceptor(pool_.get_executor(),
                                            boost::asio::local::stream_protocol::endpoint(events_path())));
  }
  ~StartAction() override {
    for (pid_t pid : servers_) ::kill(pid, SIGTERM);
    std::filesystem::remove_all(dir_);
  }

  std::string events_path() const { return (dir_ / "events.sock").string(); }

  // The process serving at `address`, from the peer credentials of a connection to it.
  static pid_t server_pid(const std::string& address) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const std::string path = address.substr(7);
    path.copy(addr.sun_path, sizeof(addr.sun_path) - 1);
    ucred peer{};
    socklen_t size = sizeof(peer);
    const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0 &&
                    ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &size) == 0;
    ::close(fd);
    return ok ? peer.pid : -1;
  }

  struct Ran {
    bool succeeded = false;
    std::string out;
    std::string err;
  };

  // Runs `start` for container `id` of the pod, with the events address in
  // the payload unless `ttrpc_address` is false; the environment never has one.
  // Its standard output is `out_fd` when one is given, else a pipe read here.
  Ran run_start(const std::string& id, bool ttrpc_address = true, int out_fd = -1) {
    bootstrap::BootstrapParams params;
    params.set_containerd_version("1.6.20");
    params.set_instance_id(id);
    params.set_namespace_("k8s.io");
    if (ttrpc_address) params.set_containerd_ttrpc_address(events_path());
    params.set_socket_dir((dir_ / "s").string());
    platform::process::Command command({build_paths::kShimExecutable, "-namespace", "k8s.io", "-address",
                                        "/run/containerd/containerd.sock", "-publish-binary", "/usr/bin/containerd",
                                        "-id", id, "start"});
    command.cwd = bundle_;
    command.env["TTRPC_ADDRESS"] = std::nullopt;
    command.in = platform::process::Stdio::pipe();
    command.out = out_fd >= 0 ? platform::process::Stdio::fd(out_fd) : platform::process::Stdio::pipe();
    command.err = platform::process::Stdio::pipe();
    auto child = platform::process::spawn(pool_.get_executor(), command);
    if (!child) throw std::runtime_error(child.error().to_string());
    auto in = child->take_stdin();
    boost::asio::write(*in, boost::asio::buffer(params.SerializeAsString()));
    in->close();
    auto err = child->take_stderr();
    // Read as containerd does: to the end of both, which needs every holder gone.
    std::string reply;
    if (out_fd < 0) {
      auto out = child->take_stdout();
      reply = run_on(pool_.get_executor(),
                     platform::process::read_to_end(*out, platform::testing::kCommandOutputMaxBytes))
                  .value_or("");
    }
    auto errors =
        run_on(pool_.get_executor(), platform::process::read_to_end(*err, platform::testing::kCommandOutputMaxBytes));
    auto status = run_on(pool_.get_executor(), child->wait());
    return Ran{status && status->success(), std::move(reply), errors.value_or("")};
  }

  // Runs `start` for container `id` of the pod and returns its reply.
  bootstrap::BootstrapResult start(const std::string& id) {
    const auto ran = run_start(id);
    EXPECT_TRUE(ran.succeeded) << ran.err;
    bootstrap::BootstrapResult result;
    EXPECT_TRUE(result.ParseFromString(ran.out));
    return result;
  }

  std::string bundle_address() const {
    return platform::fs::read_file(bundle_ / "address", platform::testing::kFileMaxBytes).value_or("");
  }

  std::filesystem::path dir_ = std::filesystem::path("/tmp") / ("kstart-" + std::to_string(::getpid()));
  std::filesystem::path bundle_ = dir_ / "bundle";
  boost::asio::thread_pool pool_{2};
  platform::ttrpc::Server events_{pool_.get_executor()};
  std::vector<pid_t> servers_;
};

TEST_F(StartAction, ContainersOfOnePodShareOneServer) {
  const auto first = start("5a1d0c7e9b3f4a6c8d2e0f1a3b5c7d9e1f2a4b6c8d0e2f4a6b8c0d2e4f6a8b0c");
  EXPECT_EQ(first.version(), 2);
  EXPECT_EQ(first.protocol(), "ttrpc");
  // The pod's sandbox id from config.json decides the address.
  EXPECT_TRUE(first.address().starts_with("unix://" + (dir_ / "s").string() + "/")) << first.address();
  EXPECT_TRUE(std::filesystem::is_socket(first.address().substr(7)));
  // containerd routes the pod's container tasks, and reconnects after its own
  // restart, by the address in the bundle.
  EXPECT_EQ(bundle_address(), first.address());
  EXPECT_EQ(std::filesystem::status(bundle_ / "address").permissions(), std::filesystem::perms(0600));

  const pid_t server = server_pid(first.address());
  ASSERT_GT(server, 0);
  servers_.push_back(server);

  const auto second = start("7b2e1d8f0c4a5b7d9e3f1a2b4c6d8e0f2a3b5c7d9e1f3a5b7c9d1e3f5a7b9c1d");
  EXPECT_EQ(second.address(), first.address());
  EXPECT_EQ(server_pid(second.address()), server);  // the same server answers
  EXPECT_EQ(bundle_address(), second.address());
}

TEST_F(StartAction, AServerThatCannotServeSaysWhyInTheLogAndToContainerd) {
  // containerd's log FIFO in the bundle, with its reader.
  ASSERT_EQ(::mkfifo((bundle_ / "log").c_str(), 0600), 0);
  const int log_reader = ::open((bundle_ / "log").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(log_reader, 0);

  const auto ran = run_start("5a1d0c7e9b3f4a6c8d2e0f1a3b5c7d9e1f2a4b6c8d0e2f4a6b8c0d2e4f6a8b0c", false);

  std::string logged;
  char buffer[4096];
  for (ssize_t n; (n = ::read(log_reader, buffer, sizeof(buffer))) > 0;) logged.append(buffer, std::size_t(n));
  ::close(log_reader);
  EXPECT_FALSE(ran.succeeded);
  EXPECT_NE(logged.find("TTRPC_ADDRESS not set"), std::string::npos) << logged;
  EXPECT_NE(ran.err.find("TTRPC_ADDRESS not set\n"), std::string::npos) << ran.err;
  EXPECT_NE(ran.err.find("start failed: shim server is not serving at "), std::string::npos) << ran.err;
  EXPECT_FALSE(std::filesystem::exists(bundle_ / "address"));
}

TEST_F(StartAction, AReplyThatCannotBeWrittenTakesTheAddressBackAndWroteThroughNoLink) {
  // Planted where a fixed temporary name for the address would be.
  std::ofstream(dir_ / "victim") << "untouched";
  std::filesystem::create_symlink(dir_ / "victim", bundle_ / "address.tmp");
  const platform::fs::UniqueFd read_only(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(read_only);

  const auto ran = run_start("5a1d0c7e9b3f4a6c8d2e0f1a3b5c7d9e1f2a4b6c8d0e2f4a6b8c0d2e4f6a8b0c", true, read_only.get());

  EXPECT_FALSE(ran.succeeded);
  EXPECT_NE(ran.err.find("start failed: write reply to stdout: Bad file descriptor"), std::string::npos) << ran.err;
  std::set<std::string> left;
  for (const auto& entry : std::filesystem::directory_iterator(bundle_)) left.insert(entry.path().filename());
  EXPECT_EQ(left, (std::set<std::string>{"address.tmp", "config.json"}));
  EXPECT_EQ(platform::fs::read_file(dir_ / "victim", 64).value_or(""), "untouched");
}

}  // namespace
}  // namespace kelvo::shim::entry
