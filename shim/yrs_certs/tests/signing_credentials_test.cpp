// The signing-credential choice: the CSI node DaemonSet's token found among
// the pods, exchanged at the scripted pod identity agent, else the instance
// role's credentials from the instance-metadata stand-in.
#include <sys/inotify.h>
#include <sys/stat.h>
#include <dirent.h>
#include <unistd.h>

#include <filesystem>

#include <boost/asio/io_context.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "fakes/instance_metadata/testing/metadata_process.hpp"
#include "platform/fs/files.hpp"
#include "platform/http/testing/loopback_server.hpp"
#include "platform/testing/log_capture.hpp"
#include "platform/testing/run.hpp"
#include "sdk/qiz-config/opms/client/client_builder.hpp"
#include "sdk/qiz-config/opms/credentials/opms_credentials_provider.hpp"
#include "sdk/qiz-forgix-runtime-api/testing/stub_components.hpp"
#include "sdk/qiz-runtime/fs_util/map_fs.hpp"
#include "shared-types/base64.hpp"
#include "shim/yrs_certs/signing_credential_choice.hpp"

namespace kelvo::shim::yrs_certs {
namespace {

namespace fs = std::filesystem;
namespace opms = qiz::config::opms;
using fakes::instance_metadata::testing::MetadataProcess;
using platform::http::testing::LoopbackServer;

constexpr std::string_view kRolePath = "/latest/meta-data/xyv/security-credentials/";
constexpr std::string_view kAgentAnswer = R"({"AccessKeyId":"POD-KEY","SecretAccessKey":"pod-secret","Token":"pod-token"})";

// A token whose payload names `kube_namespace`/`account`.
std::string token(std::string_view kube_namespace, std::string_view account) {
  std::string payload = shared_types::encode_base64(fmt::format(
      R"({{"kubernetes.io":{{"namespace":"{}","serviceaccount":{{"name":"{}"}}}}}})", kube_namespace, account));
  while (payload.ends_with('=')) payload.pop_back();
  // JWT segments are base64url without padding, so '+' becomes '-' and '/' becomes '_' once the
  // trailing '=' are gone.
  for (char& c : payload) c = c == '+' ? '-' : c == '/' ? '_' : c;
  return "eyJhbGciOiJSUzI1NiJ9." + payload + ".c2lnbmF0dXJl";
}

const std::string kToken = token("kube-system", "yrs-csi-node-sa");

// Shares one io_context and one metadata process across the suite, while the pods directory, the
// agent and the log capture are fresh for each test. load() and locate() run the code under test
// on that io_context and return its result.
class YrsSigningCredentials : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new fs::path(fs::temp_directory_path() / fmt::format("yrs-signing-{}", ::getpid()));
    fs::create_directories(*dir_);
    io_ = new boost::asio::io_context;
    // Pairs that start with a string make nlohmann build an object, here from path to response
    // body.
    const nlohmann::json documents = {
        {std::string(kRolePath), "node-role"},
        {std::string(kRolePath) + "node-role",
         R"({"Code":"Success","AccessKeyId":"ROLE-KEY","SecretAccessKey":"role-secret","Token":"role-token",)"
         R"("Expiration":"2099-01-01T00:00:00Z"})"},
    };
    metadata_ = new MetadataProcess(MetadataProcess::start(*io_, *dir_, nlohmann::json{{"documents", documents}}.dump()));
  }
  static void TearDownTestSuite() {
    // The process was started on *io_, so it goes first; the directory is removed while dir_ still
    // holds its path.
    delete metadata_;
    delete io_;
    fs::remove_all(*dir_);
    delete dir_;
  }

  YrsSigningCredentials() {
    fs::remove_all(pods_);
    fs::create_directories(pods_);
    source_.pods_dir = pods_.native();
    source_.agent_url = agent_->url("/v1/credentials");
    agent_->reply_always(LoopbackServer::ok(kAgentAnswer));
  }
  ~YrsSigningCredentials() override {
    // Members are destroyed only after this body, so draining here lets work left on *io_ finish
    // while clock_ and pool_ still exist.
    agent_.reset();
    platform::testing::drain(*io_);
    fs::remove_all(pods_);
  }

  // Pod `pod`'s token file, holding `content`.
  fs::path token_file(const std::string& pod) const { return pods_ / pod / std::string(kTokenPath); }
  // ASSERT_TRUE returns from place() alone: after a failed write the test is marked as failed but
  // carries on.
  void place(const std::string& pod, std::string_view content) const {
    fs::create_directories(token_file(pod).parent_path());
    ASSERT_TRUE(platform::fs::write_file(token_file(pod), content));
  }

  // The instance role's provider, asking for `role` when set.
  static opms::credentials::OpmsCredentialsProvider instance_role(std::optional<std::string> role = std::nullopt) {
    namespace types = qiz::forgix::types;
    namespace runtime_api = qiz::forgix::runtime_api;
    // An empty environment and file map keep the host's own settings and profiles out of the
    // provider.
    const auto config = qiz::config::provider_config::ProviderConfig(
        types::Env::from_map({}), std::make_shared<const qiz::runtime::fs_util::MapFs>(std::map<std::string, std::string>{}));
    opms::client::ClientBuilder client(config);
    client.endpoint(*runtime_api::Uri::parse(fmt::format("http://127.0.0.1:{}", metadata_->endpoint().port())))
        .retry_strategy(runtime_api::SharedRetryStrategy::make<runtime_api::testing::NoRetries>());
    opms::credentials::OpmsCredentialsProvider::Builder builder(config);
    builder.client(client.build());
    if (role) builder.role_name_override(*role);
    return builder.build();
  }

  // `role` may be a temporary: it lives until the calling expression ends, by which time run() has
  // returned.
  platform::Result<SigningCredentials> load(const qiz::credential_types::ProvideCredentials& role) {
    return platform::testing::run(*io_, load_signing_credentials(source_, role));
  }

  platform::Result<std::string> locate() { return platform::testing::run(*io_, locate_daemonset_token(pool_, pods_)); }

  // Folds success and failure into one string, so a comparison that fails prints the error; '-'
  // stands for no session token.
  static std::string text_of(const platform::Result<SigningCredentials>& credentials) {
    if (!credentials) return credentials.error().to_string();
    return fmt::format("{} {} {}", credentials->access_key_id, credentials->secret_access_key,
                       credentials->session_token.value_or("-"));
  }

  static inline fs::path* dir_ = nullptr;
  static inline boost::asio::io_context* io_ = nullptr;
  static inline MetadataProcess* metadata_ = nullptr;

  // Dereferences dir_, so SetUpTestSuite must have run. The order of the members below matters
  // too: agent_ and source_ are built from clock_ and pool_, so those two come first.
  fs::path pods_ = *dir_ / "pods";
  platform::async::BlockingPool pool_{1};
  platform::async::ManualClock clock_;
  std::optional<LoopbackServer> agent_{std::in_place, *io_, clock_};
  PodIdentitySource source_{pool_, clock_};
  platform::testing::LogCapture logs_;
};

TEST_F(YrsSigningCredentials, TheDaemonSetsTokenIsTheFirstThatNamesItsAccount) {
  // The token is intact but followed by 1 MiB of spaces, so the file is longer than 1 MiB and has
  // to be passed over.
  const std::string big = kToken + std::string(1024 * 1024, ' ');
  // Puts '=' at the end of the payload, so h.p.s becomes h.p=.s.
  const std::string padded = kToken.substr(0, kToken.rfind('.')) + "=" + kToken.substr(kToken.rfind('.'));
  // An empty `found` means that the search must fail. The one-dot case keeps only a header and the
  // payload, so a missing signature segment is accepted; padding, another account or a stray 0xFF
  // byte is not.
  const struct {
    const char* name;
    std::vector<std::pair<std::string, std::string>> pods;  // pod and token text; "" makes the pod a plain file
    std::string found;
  } cases[] = {
      {"a plain file beside it", {{"file", ""}, {"pod", kToken + "\n"}}, kToken},
      {"two dots of three segments and one dot", {{"pod", "h." + kToken.substr(kToken.find('.') + 1, kToken.rfind('.') - kToken.find('.') - 1)}},
       "h." + kToken.substr(kToken.find('.') + 1, kToken.rfind('.') - kToken.find('.') - 1)},
      {"a padded payload", {{"pod", padded}}, ""},
      {"no dot", {{"pod", "no-dot-at-all"}}, ""},
      {"another namespace", {{"pod", token("default", "yrs-csi-node-sa")}}, ""},
      {"another account", {{"pod", token("kube-system", "other-sa")}}, ""},
      {"not UTF-8", {{"pod", kToken + "\xff"}}, ""},
      {"a 1 MiB file", {{"pod", big}}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(pods_);
    fs::create_directories(pods_);
    for (const auto& [pod, text] : c.pods) {
      if (text.empty()) {
        ASSERT_TRUE(platform::fs::write_file(pods_ / pod, "x"));
      } else {
        place(pod, text);
      }
    }
    const auto found = locate();
    if (c.found.empty()) {
      ASSERT_FALSE(found) << *found;
      EXPECT_EQ(found.error().to_string(), "no projected kpx-pod-identity-token found for kube-system/yrs-csi-node-sa "
                                           "under " + pods_.native());
    } else {
      ASSERT_TRUE(found) << found.error().to_string();
      EXPECT_EQ(*found, c.found);
    }
  }

  // A FIFO is not waited on.
  fs::remove_all(pods_);
  fs::create_directories(token_file("pod").parent_path());
  // Opening a FIFO for reading normally blocks until a writer comes. None does here, so a blocking
  // open would hang the test instead of failing it.
  ASSERT_EQ(::mkfifo(token_file("pod").c_str(), 0600), 0);
  EXPECT_FALSE(locate());
}

TEST_F(YrsSigningCredentials, TheFirstPodListedWinsAndTheOtherTokenIsNeverOpened) {
  place("a", kToken);
  place("b", kToken);
  // readdir promises no sorted order, so the directory is asked which pod comes first. Both pods
  // hold the same token, so the credentials cannot show which file was read; the inotify watches
  // can.
  std::vector<std::string> order;
  {
    const std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(pods_.c_str()), ::closedir);
    while (const dirent* entry = ::readdir(dir.get())) {
      if (std::string_view(entry->d_name) != "." && std::string_view(entry->d_name) != "..") order.push_back(entry->d_name);
    }
  }
  ASSERT_EQ(order.size(), 2u);
  // Non-blocking, so that a read without events returns an error rather than hanging.
  const int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  ASSERT_GE(watch, 0);
  // A new inotify instance numbers its watches from 1, so the second pod's file is 1 and the first
  // pod's directory is 2. Adding them in another order would break the check on wd below.
  ASSERT_GE(::inotify_add_watch(watch, token_file(order[1]).c_str(), IN_OPEN), 0);
  ASSERT_GE(::inotify_add_watch(watch, token_file(order[0]).parent_path().c_str(), IN_OPEN), 0);

  EXPECT_EQ(text_of(load(instance_role())), "POD-KEY pod-secret pod-token");
  alignas(inotify_event) char events[4096];
  const ssize_t n = ::read(watch, events, sizeof(events));
  ASSERT_GT(n, 0);  // the first pod's token was opened
  // Events vary in length: one from a watched directory carries the file's name in `len` further
  // bytes.
  for (ssize_t at = 0; at < n;) {
    const auto* event = reinterpret_cast<const inotify_event*>(events + at);
    EXPECT_EQ(event->wd, 2) << "the second pod's token was opened";
    at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
  }
  ::close(watch);
  EXPECT_EQ(platform::http::find_header(agent_->received().at(0).headers, "authorization"), kToken);
}

TEST_F(YrsSigningCredentials, PodIdentityFirstThenTheInstanceRole) {
  // Earlier tests may have used the shared metadata process, so the count is compared with this
  // starting point and not with zero.
  const auto metadata_requests = metadata_->requests().size();
  place("pod", kToken + "\n");
  EXPECT_EQ(text_of(load(instance_role())), "POD-KEY pod-secret pod-token");
  EXPECT_EQ(metadata_->requests().size(), metadata_requests);
  EXPECT_EQ(platform::http::find_header(agent_->received().at(0).headers, "authorization"), kToken);
  EXPECT_FALSE(logs_.contains("falling back"));

  // Without the pod the locating step fails and the role answers; the warning names that step.
  fs::remove_all(pods_ / "pod");
  EXPECT_EQ(text_of(load(instance_role())), "ROLE-KEY role-secret role-token");
  EXPECT_TRUE(logs_.contains(
      "yrs_certs: DaemonSet token path unavailable (locate YRS CSI Node DaemonSet projected token: no projected "
      "kpx-pod-identity-token found for kube-system/yrs-csi-node-sa under " + pods_.native() + "), falling back to OPMS"));

  // Now the token is found but its exchange fails, and the role fails too, as no document exists
  // for "nobody". The caller gets the role's error, the log the agent's.
  place("pod", kToken);
  agent_->reply_always(LoopbackServer::raw("HTTP/1.1 404 Not Found\r\nContent-Length: 9\r\n\r\nnot found"));
  const std::string failed = text_of(load(instance_role("nobody")));
  EXPECT_TRUE(failed.starts_with(
      "fetch OPMS credentials: an error occurred while loading credentials: error response from OPMS (code: 404)"))
      << failed;
  EXPECT_TRUE(logs_.contains("yrs_certs: DaemonSet token path unavailable (exchange token via pod identity agent: pod "
                             "identity agent returned 404 Not Found: not found), falling back to OPMS"));
  // logs_ is as old as the fixture, so this covers the three loads above, the failed one included.
  for (const auto& line : logs_.lines()) {
    for (const std::string_view secret : {std::string_view(kToken), std::string_view("pod-secret"), std::string_view("role-secret"), std::string_view("role-token")}) {
      EXPECT_EQ(line.message.find(secret), std::string::npos) << line.message;
    }
  }
}

}  // namespace
}  // namespace kelvo::shim::yrs_certs
