#include <future>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "cri-proxy/forward/pull_key.hpp"
#include "cri-proxy/forward/tests/forward_fixture.hpp"
#include "cri-proxy/forward/tests/recording_pod_services.hpp"
#include "platform/testing/log_capture.hpp"

namespace kelvo::cri_proxy::forward {
namespace {

namespace cri = runtime::v1;
using namespace std::chrono_literals;
using fakes::cri_server::MethodScript;
using platform::testing::LogCapture;
using testing::call_context;
using testing::calls_to;
using testing::ForwardFixture;
using testing::RecordingPodServices;
using Outcome = RecordingPodServices::PullOutcome;

const std::string kPull = "/runtime.v1.ImageService/PullImage";
const std::vector<std::string> kSecretMarkers = {"PASSWORD-MARKER", "AUTH-MARKER", "IDENTITY-MARKER",
                                                 "REGISTRY-MARKER"};

cri::AuthConfig credentials(const std::string& password) {
  cri::AuthConfig auth;
  auth.set_username("user");
  auth.set_password(password);
  auth.set_auth("AUTH-MARKER");
  auth.set_server_address("registry.example");
  auth.set_identity_token("IDENTITY-MARKER");
  auth.set_registry_token("REGISTRY-MARKER");
  return auth;
}

struct Pulled {
  ::grpc::Status status;
  cri::PullImageResponse response;
};

// One PullImage; `uid` empty: no sandbox_config at all.
cri::PullImageRequest request(const std::string& reference, const std::string& uid, const cri::AuthConfig& auth) {
  cri::PullImageRequest request;
  if (!reference.empty()) request.mutable_image()->set_image(reference);
  *request.mutable_auth() = auth;
  if (!uid.empty()) request.mutable_sandbox_config()->mutable_metadata()->set_uid(uid);
  return request;
}

class PullImage : public ::testing::Test {
 protected:
  PullImage() {
    fixture_.register_sandbox(std::string(64, 'a'), PodRef{"web", "default", "uid-1"});
    fixture_.register_sandbox(std::string(64, 'b'), PodRef{"db", "default", "uid-2"});
  }

  std::future<Pulled> pull(cri::PullImageRequest sent, ::grpc::ClientContext* context = nullptr) {
    return std::async(std::launch::async, [this, sent = std::move(sent), context] {
      auto own = call_context();
      Pulled pulled;
      pulled.status = fixture_.images().PullImage(context != nullptr ? context : own.get(), sent, &pulled.response);
      return pulled;
    });
  }

  // Waits until `count` sandbox pulls have logged their request line.
  void wait_for_sandbox_pulls(const LogCapture& capture, std::size_t count) {
    const auto limit = std::chrono::steady_clock::now() + 20s;
    for (;;) {
      std::size_t seen = 0;
      for (const auto& line : capture.lines()) seen += line.message.starts_with("pull_image ") ? 1 : 0;
      if (seen >= count) return;
      ASSERT_LT(std::chrono::steady_clock::now(), limit);
      std::this_thread::sleep_for(5ms);
    }
  }

  std::shared_ptr<RecordingPodServices> services_ = std::make_shared<RecordingPodServices>();
  ForwardFixture fixture_{"", PodServices(services_, services_, services_)};
};

TEST_F(PullImage, SandboxPullsWithOneReferenceAndCredentialsShareOneCheck) {
  for (const Outcome& outcome :
       {Outcome("sha256:1234"), Outcome(std::unexpected(platform::Error("layer 3: denied")))}) {
    SCOPED_TRACE(outcome ? *outcome : outcome.error().to_string());
    auto services = std::make_shared<RecordingPodServices>();
    ForwardFixture fixture("", PodServices(services, services, services));
    fixture.register_sandbox(std::string(64, 'a'), PodRef{"web", "default", "uid-1"});
    fixture.register_sandbox(std::string(64, 'b'), PodRef{"db", "default", "uid-2"});
    LogCapture capture("info");
    const auto call = [&fixture](cri::PullImageRequest sent) {
      return std::async(std::launch::async, [&fixture, sent] {
        Pulled pulled;
        pulled.status = fixture.images().PullImage(call_context().get(), sent, &pulled.response);
        return pulled;
      });
    };
    auto first = call(request("nginx:1", "uid-1", credentials("PASSWORD-MARKER")));
    wait_for_sandbox_pulls(capture, 1);
    auto second = call(request("nginx:1", "uid-2", credentials("PASSWORD-MARKER")));
    wait_for_sandbox_pulls(capture, 2);
    services->release_pulls(outcome);
    const auto results = {first.get(), second.get()};
    for (const auto& pulled : results) {
      if (outcome) {
        EXPECT_TRUE(pulled.status.ok());
        EXPECT_EQ(pulled.response.image_ref(), *outcome);
      } else {
        EXPECT_EQ(pulled.status.error_code(), ::grpc::StatusCode::INTERNAL);
        EXPECT_EQ(pulled.status.error_message(), outcome.error().to_string());
      }
    }
    const auto pulls = services->pulls();
    ASSERT_EQ(pulls.size(), 1u);
    EXPECT_EQ(pulls[0].reference, "nginx:1");
    EXPECT_EQ(pulls[0].request.sandbox_config().metadata().uid(), "uid-1") << "the first caller's request";
    EXPECT_EQ(pulls[0].auth.password(), "PASSWORD-MARKER");
    EXPECT_TRUE(calls_to(fixture.containerd(), kPull).empty());
    // Each caller: its request line and its result line, at info.
    const auto lines = capture.lines();
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[0].message, "pull_image nginx:1");
    EXPECT_THAT(lines[3].message, ::testing::StartsWith(outcome ? "pull_image ok elapsed=" : "pull_image err="));
  }
}

TEST_F(PullImage, OnlyTheSameReferenceWithTheSameCredentialsIsMerged) {
  LogCapture capture("info");
  const std::vector<cri::PullImageRequest> requests = {
      request("nginx:1", "uid-1", credentials("one")),
      request("nginx:1", "uid-2", credentials("two")),
      request("docker.io/library/nginx:1", "uid-2", credentials("one")),
      request("", "uid-1", credentials("one")),
      request("", "uid-2", credentials("one")),
  };
  std::vector<std::future<Pulled>> pulls;
  for (const auto& sent : requests) {
    pulls.push_back(pull(sent));
    wait_for_sandbox_pulls(capture, pulls.size());
  }
  services_->release_pulls(Outcome("sha256:5678"));
  for (auto& pulled : pulls) EXPECT_EQ(pulled.get().response.image_ref(), "sha256:5678");
  std::vector<std::string> references;
  for (const auto& run : services_->pulls()) references.push_back(run.reference);
  EXPECT_THAT(references, ::testing::UnorderedElementsAre("nginx:1", "nginx:1", "docker.io/library/nginx:1", ""))
      << "the two pulls without a reference and the same credentials share a run";
}

TEST_F(PullImage, OrdinaryPullsAreForwardedUnderTheCallLogAndNeverMerged) {
  LogCapture capture("trace");
  // A sandbox pull of the same reference is held meanwhile.
  auto held = pull(request("nginx:1", "uid-1", credentials("PASSWORD-MARKER")));
  wait_for_sandbox_pulls(capture, 1);
  MethodScript not_found;
  not_found.status = ::grpc::Status(::grpc::StatusCode::NOT_FOUND, "image not found");
  struct Case {
    std::string name;
    cri::PullImageRequest sent;
    ::grpc::StatusCode code;
  };
  auto empty_uid = request("nginx:1", "", credentials("PASSWORD-MARKER"));
  empty_uid.mutable_sandbox_config()->mutable_metadata()->set_name("web");
  const Case cases[] = {
      {"no sandbox_config", request("nginx:1", "", credentials("PASSWORD-MARKER")), ::grpc::StatusCode::OK},
      {"empty uid", empty_uid, ::grpc::StatusCode::OK},
      {"a pod of another runtime", request("nginx:1", "uid-other", credentials("PASSWORD-MARKER")),
       ::grpc::StatusCode::NOT_FOUND},
  };
  std::size_t forwarded = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.code != ::grpc::StatusCode::OK) fixture_.containerd().script(kPull, not_found);
    const auto pulled = pull(c.sent).get();
    EXPECT_EQ(pulled.status.error_code(), c.code);
    if (c.code != ::grpc::StatusCode::OK) {
      EXPECT_EQ(pulled.status.error_message(), "image not found");
    }
    ASSERT_TRUE(fixture_.containerd().wait_for_calls(++forwarded, 5s));
  }
  EXPECT_EQ(services_->pulls().size(), 1u) << "only the sandbox pull reached the check";
  services_->release_pulls(Outcome("sha256:1"));
  EXPECT_TRUE(held.get().status.ok());

  std::size_t request_lines = 0;
  for (const auto& line : capture.lines()) {
    request_lines += line.message.starts_with("pull_image PullImageRequest {") ? 1 : 0;
    for (const auto& marker : kSecretMarkers) {
      EXPECT_EQ(line.message.find(marker), std::string::npos) << line.message;
    }
  }
  EXPECT_EQ(request_lines, 3u);
}

TEST_F(PullImage, ACancelledRunnerDropsItsWaitersAndTheNextPullRunsAgain) {
  LogCapture capture("info");
  auto runner_context = call_context();
  auto runner = pull(request("nginx:1", "uid-1", credentials("one")), runner_context.get());
  wait_for_sandbox_pulls(capture, 1);
  auto waiter = pull(request("nginx:1", "uid-2", credentials("one")));
  wait_for_sandbox_pulls(capture, 2);
  runner_context->TryCancel();
  EXPECT_EQ(runner.get().status.error_code(), ::grpc::StatusCode::CANCELLED);
  const auto dropped = waiter.get();
  EXPECT_EQ(dropped.status.error_code(), ::grpc::StatusCode::INTERNAL);
  EXPECT_EQ(dropped.status.error_message(), "inflight sender dropped");
  ASSERT_EQ(services_->pulls().size(), 1u);
  EXPECT_FALSE(services_->pulls()[0].ended) << "the check was abandoned";

  auto third = pull(request("nginx:1", "uid-2", credentials("one")));
  wait_for_sandbox_pulls(capture, 3);
  services_->release_pulls(Outcome("sha256:9"));
  EXPECT_EQ(third.get().response.image_ref(), "sha256:9");
  EXPECT_EQ(services_->pulls().size(), 2u) << "a new run";
}

TEST_F(PullImage, ContainerdsRefusalOnTheSandboxPathIsInternalWithItsMessage) {
  MethodScript not_found;
  not_found.status = ::grpc::Status(::grpc::StatusCode::NOT_FOUND, "pull access denied for nginx:1");
  fixture_.containerd().script(kPull, not_found);
  // The check hands the pull to containerd and passes its refusal on as text.
  auto containerd = cri::ImageService::NewStub(
      ::grpc::CreateChannel("unix:" + fixture_.containerd_socket().string(), ::grpc::InsecureChannelCredentials()));
  services_->pull_answer = [&containerd](const cri::PullImageRequest& sent) -> Outcome {
    cri::PullImageResponse response;
    const auto status = containerd->PullImage(call_context().get(), sent, &response);
    if (!status.ok()) return std::unexpected(platform::Error(status.error_message()));
    return response.image_ref();
  };
  const auto pulled = pull(request("nginx:1", "uid-1", credentials("one"))).get();
  EXPECT_EQ(pulled.status.error_code(), ::grpc::StatusCode::INTERNAL);
  EXPECT_EQ(pulled.status.error_message(), "pull access denied for nginx:1");
}

TEST_F(PullImage, AtErrorOnlyAFailedOrdinaryPullIsLogged) {
  services_->release_pulls(Outcome(std::unexpected(platform::Error("denied"))));
  MethodScript not_found;
  not_found.status = ::grpc::Status(::grpc::StatusCode::NOT_FOUND, "image not found");
  fixture_.containerd().script(kPull, not_found);
  LogCapture capture("error");
  EXPECT_EQ(pull(request("nginx:1", "uid-1", credentials("one"))).get().status.error_code(),
            ::grpc::StatusCode::INTERNAL);
  EXPECT_TRUE(capture.lines().empty());
  EXPECT_EQ(pull(request("nginx:1", "", credentials("one"))).get().status.error_code(), ::grpc::StatusCode::NOT_FOUND);
  ASSERT_EQ(capture.lines().size(), 1u);
  EXPECT_THAT(capture.lines()[0].message, ::testing::StartsWith("pull_image err=status: NotFound"));
}

TEST(PullImageKey, OnlyTheSameReferenceAndTheSameSixFieldsGiveTheSameKey) {
  const auto base = credentials("secret");
  EXPECT_EQ(pull_key("nginx:1", base), pull_key("nginx:1", credentials("secret")));
  EXPECT_NE(pull_key("nginx:1", base), pull_key("nginx:2", base));
  EXPECT_NE(pull_key("nginx:1", base), pull_key("nginx:1", cri::AuthConfig())) << "no credentials";
  // Each field counts, and a byte moved across a field boundary is another key.
  using Setter = void (cri::AuthConfig::*)(const std::string&);
  for (Setter set : {static_cast<Setter>(&cri::AuthConfig::set_username), static_cast<Setter>(&cri::AuthConfig::set_password),
                     static_cast<Setter>(&cri::AuthConfig::set_auth), static_cast<Setter>(&cri::AuthConfig::set_server_address),
                     static_cast<Setter>(&cri::AuthConfig::set_identity_token),
                     static_cast<Setter>(&cri::AuthConfig::set_registry_token)}) {
    auto changed = base;
    (changed.*set)("changed");
    EXPECT_NE(pull_key("nginx:1", base), pull_key("nginx:1", changed));
  }
  cri::AuthConfig left, right;
  left.set_username("ab");
  left.set_password("c");
  right.set_username("a");
  right.set_password("bc");
  EXPECT_NE(pull_key("nginx:1", left), pull_key("nginx:1", right));
}

}  // namespace
}  // namespace kelvo::cri_proxy::forward
