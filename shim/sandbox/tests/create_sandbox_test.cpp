/*
 * Sends CreateSandbox requests through a client to a shim and checks the status text or the record
 * the shim keeps. Requests are built from pod annotations, packed as a serialized pod config into
 * the request's options; create() sends one and created() then reads the shim's state. The shim's
 * state, its registry of limiters and the captured logs last for a whole test. A success is final
 * for that shim, so rejected requests have to come before the first good one.
 */
#include "shim/sandbox/create_sandbox.hpp"

#include <algorithm>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <gtest/gtest.h>

#include "shim/sandbox/sandbox_policy.hpp"
#include "shim/sandbox/tests/policy_encoding.hpp"
#include "shim/sandbox/tests/sandbox_harness.hpp"

namespace kelvo::shim::sandbox {
namespace {

namespace sandbox_api = protocol::sandbox_api;
using protocol::Context;
using AnnotationMap = std::map<std::string, std::string>;

constexpr std::string_view kPrefix = "kelvo-sandbox.io/";

// Annotation names are given without the prefix, which is added here. An empty map still gives
// options that are present, holding a config without annotations.
sandbox_api::CreateSandboxRequest create_request(const AnnotationMap& annotations) {
  runtime::v1::PodSandboxConfig config;
  for (const auto& [name, value] : annotations) (*config.mutable_annotations())[std::string(kPrefix) + name] = value;
  sandbox_api::CreateSandboxRequest request;
  request.set_sandbox_id(std::string(testing::kSandboxId));
  request.set_bundle_path("/run/bundle");
  request.set_netns_path("/var/run/netns/pod");
  request.mutable_options()->set_type_url("type.googleapis.com/runtime.v1.PodSandboxConfig");
  request.mutable_options()->set_value(config.SerializeAsString());
  return request;
}

class CreateSandbox : public testing::SandboxHarness {
 protected:
  // The status text containerd gets, or "" on success.
  std::string create(const sandbox_api::CreateSandboxRequest& request) {
    auto reply = run(client_->create_sandbox(Context(), request));
    if (reply) return "";
    const auto& error = reply.error();
    // A status from the shim becomes "CODE message". Other errors, such as a broken connection,
    // keep their own text, so they cannot be mistaken for an expected status.
    if (error.kind() == protocol::TtrpcError::Kind::RpcStatus) {
      return platform::ttrpc::code_name(error.status().code) + " " + error.status().message;
    }
    return error.to_string();
  }

  // Null unless the state is Created. The pointer leads into the shim's state and the lock is
  // released on return, so use it only as long as nothing replaces that state.
  const CreatedSandbox* created() {
    auto state = shim_->state->try_lock();
    const auto* record = std::get_if<Created>(&**state);
    return record != nullptr ? &record->sandbox : nullptr;
  }
};

TEST_F(CreateSandbox, RejectedPodsGetTheStatusTextAndLeaveNothingBehind) {
  struct Case {
    std::string label;
    sandbox_api::CreateSandboxRequest request;
    std::string status;
  };
  auto no_options = create_request({});
  // Removes the field itself, unlike Clear() further down, which leaves it present with no
  // content.
  no_options.clear_options();
  auto not_a_config = create_request({});
  // Both bytes announce a further byte that does not follow, so the config cannot be parsed.
  not_a_config.mutable_options()->set_value("\xff\xff");
  auto empty_options = create_request({});
  // Empty bytes are a valid config with no annotations. The request therefore passes decoding and
  // fails at the missing isolation mode.
  empty_options.mutable_options()->Clear();
  // The rows go through one shim in turn. The oversized policy is one byte above the limit once
  // decompressed, though its gzip form is small, so the limit must apply to the output. A policy
  // of 6 characters fails because base64 comes in groups of 4. A log bandwidth of 7 bits/sec is 7
  // / 8 = 0 whole bytes/sec, which is refused instead of being taken as no limit.
  const Case cases[] = {
      {"no options", no_options, "UNKNOWN ttrpc err: CreateSandbox: no options provided"},
      {"not a config", not_a_config,
       "UNKNOWN ttrpc err: CreateSandbox: decode sandbox config: failed to decode runtime.v1.PodSandboxConfig: "
       "malformed or "
       "not UTF-8"},
      {"empty options", empty_options,
       "UNKNOWN ttrpc err: CreateSandbox: kelvo-sandbox.io/isolation-mode annotation is required"},
      {"mode in capitals", create_request({{"isolation-mode", "Isolated"}}),
       "UNKNOWN ttrpc err: CreateSandbox: invalid kelvo-sandbox.io/isolation-mode annotation \"Isolated\", expected "
       "\"isolated\" or \"confidential\""},
      {"mode with a blank", create_request({{"isolation-mode", "isolated "}}),
       "UNKNOWN ttrpc err: CreateSandbox: invalid kelvo-sandbox.io/isolation-mode annotation \"isolated \", expected "
       "\"isolated\" or \"confidential\""},
      {"no guest memory",
       [] {
         // create_request sets nothing but annotations, so the config is unpacked, given Linux
         // resources and packed again.
         auto request = create_request({{"isolation-mode", "isolated"}, {"memory-request-bytes", "0"}});
         runtime::v1::PodSandboxConfig config;
         config.ParseFromString(request.options().value());
         config.mutable_linux()->mutable_resources()->set_cpu_shares(1024);
         request.mutable_options()->set_value(config.SerializeAsString());
         return request;
       }(),
       "UNKNOWN ttrpc err: CreateSandbox: guest memory is 0 MiB (0 unique images): "},
      {"confidential without a policy", create_request({{"isolation-mode", "confidential"}}),
       "UNKNOWN ttrpc err: CreateSandbox: resolve sandbox policy: Other: confidential-sandbox requires the "
       "kelvo-sandbox.io/policy annotation; a policy is required in confidential mode (default-deny is enforced)"},
      {"confidential with an empty policy", create_request({{"isolation-mode", "confidential"}, {"policy", ""}}),
       "UNKNOWN ttrpc err: CreateSandbox: resolve sandbox policy: Other: confidential-sandbox requires the "
       "kelvo-sandbox.io/policy annotation; a policy is required in confidential mode (default-deny is enforced)"},
      {"policy bomb",
       create_request(
           {{"isolation-mode", "isolated"}, {"policy", testing::base64(testing::gzip_of(kMaxPolicyBytes + 1, 'a'))}}),
       "UNKNOWN ttrpc err: CreateSandbox: resolve sandbox policy: Other: decompressed policy exceeds 4194304 bytes"},
      {"policy without padding", create_request({{"isolation-mode", "isolated"}, {"policy", "eHh4eA"}}),
       "UNKNOWN ttrpc err: CreateSandbox: resolve sandbox policy: Other: decode policy annotation: invalid input "
       "length 6"},
      {"conntrack disabled", create_request({{"isolation-mode", "isolated"}, {"conntrack-limit", "disabled"}}),
       "UNKNOWN ttrpc err: CreateSandbox: kelvo-sandbox.io/conntrack-limit cannot be \"disabled\"; use 64-65536 "
       "connections"},
      {"log bandwidth 7", create_request({{"isolation-mode", "isolated"}, {"log-bandwidth", "7"}}),
       "UNKNOWN ttrpc err: CreateSandbox: kelvo-sandbox.io/log-bandwidth value \"7\" resolves to 0 bytes/sec, which is "
       "not "
       "supported; use 8 or more bits/sec or \"disabled\" to install no limit"},
      // Rejected after the log limiter was made: it must not stay registered.
      {"network-isolated in capitals", create_request({{"isolation-mode", "isolated"}, {"network-isolated", "TRUE"}}),
       "UNKNOWN ttrpc err: CreateSandbox: invalid kelvo-sandbox.io/network-isolated annotation \"TRUE\", expected "
       "\"true\" or "
       "\"false\""},
  };
  for (const auto& c : cases) {
    const std::string status = create(c.request);
    // This status goes on after the colon, so only its start is compared.
    if (c.label == "no guest memory") {
      EXPECT_TRUE(status.starts_with(c.status)) << c.label << ": " << status;
    } else {
      EXPECT_EQ(status, c.status) << c.label;
    }
    // Checked after each row, because a state left behind would make the next row fail for another
    // reason.
    EXPECT_TRUE(std::holds_alternative<NotCreated>(**shim_->state->try_lock())) << c.label;
  }
  // Covers the last row, which fails after its limiter was registered.
  EXPECT_TRUE(shim_->host.throttle->limiter_names().empty());
  // A failure is no retry state: the next good request succeeds.
  EXPECT_EQ(create(create_request({{"isolation-mode", "isolated"}})), "");
  // Without a log-bandwidth annotation a log limiter is made, so a successful request leaves
  // exactly this entry.
  EXPECT_EQ(shim_->host.throttle->limiter_names(), std::vector<std::string>{"log"});
}

TEST_F(CreateSandbox, ARequestedZeroEphemeralStorageIsLoggedAndGivesTheDefaultOverlay) {
  ASSERT_EQ(create(create_request({{"isolation-mode", "isolated"}, {"ephemeral-storage-bytes", "0"}})), "");
  const auto* record = created();
  ASSERT_NE(record, nullptr);
  // An explicit 0 is treated like a missing value: the default of 10240 MiB, which is 10 GiB, is
  // used and the request is not refused.
  EXPECT_EQ(record->overlay_mib, 10240u);
  EXPECT_TRUE(logs_.contains("CreateSandbox: ephemeral storage 0 bytes"));
  EXPECT_TRUE(logs_.contains("CreateSandbox: VM sized to 1 vCPUs, 1024 MiB, overlay 10240 MiB"));
}

TEST_F(CreateSandbox, KeepsEverythingStartSandboxNeeds) {
  // Most values differ from the defaults, so a field that was not carried over shows up below.
  auto request = create_request({{"isolation-mode", "confidential"},
                                 {"policy", "cGFja2FnZSBhZ2VudA=="},
                                 {"network-isolated", "true"},
                                 {"image-count", "3"},
                                 {"ephemeral-storage-bytes", "1048576000"},
                                 {"log-bandwidth", "disabled"},
                                 {"ingress-bandwidth", "100M"},
                                 {"dns-packets-per-second", "1k"}});
  runtime::v1::PodSandboxConfig config;
  // DNS settings are no annotations, so they are added to the unpacked config.
  config.ParseFromString(request.options().value());
  config.mutable_dns_config()->add_servers("10.0.0.10");
  config.mutable_dns_config()->add_searches("svc.local");
  request.mutable_options()->set_value(config.SerializeAsString());
  request.mutable_options()->set_type_url("");  // the type URL is not checked

  ASSERT_EQ(create(request), "");
  const auto* record = created();
  ASSERT_NE(record, nullptr);
  // The annotation here is base64 of the plain text, so a policy does not have to be compressed.
  EXPECT_EQ(record->policy, "package agent");
  EXPECT_EQ(record->netns_path, "/var/run/netns/pod");
  EXPECT_TRUE(record->confidential);
  EXPECT_TRUE(record->network_isolated);
  EXPECT_EQ(record->image_count, 3u);
  // 1048576000 bytes / 1048576 = 1000 MiB.
  EXPECT_EQ(record->overlay_mib, 1000u);
  EXPECT_EQ(record->mem_size_mib, 1024u);
  EXPECT_EQ(record->vcpu_count, 1u);
  // 100M is in bits per second: 100000000 / 8 = 12500000 bytes per second.
  EXPECT_EQ(record->throttles.ingress_bandwidth, 12500000u);
  // 1k does not stay 1000: the stored value is 512, the largest power of two that is not above it.
  EXPECT_EQ(record->throttles.dns_packets_per_second, 512u);
  // Not set in the request, so this is the default.
  EXPECT_EQ(record->throttles.conntrack_limit, 4096u);
  // "disabled" is stored as 0, and no limiter is made for it.
  EXPECT_EQ(record->throttles.log_bandwidth, 0u);
  EXPECT_FALSE(record->log_limiter);
  EXPECT_FALSE(record->overlay_throttled->load());
  EXPECT_EQ(record->config.dns_config().servers(0), "10.0.0.10");
  EXPECT_TRUE(shim_->host.throttle->limiter_names().empty());  // no log limiter, no entry
  // Fragments of log lines: value_len is given without its number, so the test does not depend on
  // the size of the serialized config.
  for (const char* line : {"CreateSandbox: id=0123456789abcdef netns=/var/run/netns/pod bundle_path=/run/bundle",
                           "CreateSandbox options: type_url= value_len=",
                           "CreateSandbox: DNS servers=[\"10.0.0.10\"] searches=[\"svc.local\"] options=[]",
                           "CreateSandbox: image count 3", "CreateSandbox: isolation_mode=confidential",
                           "CreateSandbox: VM sized to 1 vCPUs, 1024 MiB, overlay 1000 MiB",
                           "CreateSandbox: kelvo-sandbox.io/network-isolated annotation set, will skip host-side "
                           "network setup"}) {
    EXPECT_TRUE(logs_.contains(line)) << line;
  }

  // Every later call is refused and leaves the record as it was.
  EXPECT_EQ(create(create_request({{"isolation-mode", "isolated"}})), "UNKNOWN ttrpc err: Sandbox already created");
  // The same address shows that the record was not replaced, and the flag below that it was not
  // overwritten by the isolated request.
  EXPECT_EQ(created(), record);
  EXPECT_TRUE(created()->confidential);
}

TEST_F(CreateSandbox, TwoConcurrentCallsAreServedOneAfterTheOther) {
  const auto request = create_request({{"isolation-mode", "isolated"}});
  // The failed call's status message, or "" for the one that succeeded.
  auto both = [this, request]() -> platform::Awaitable<std::vector<std::string>> {
    using namespace boost::asio::experimental::awaitable_operators;
    // The operator starts both calls and waits for both. A refused call comes back as an error
    // value, not as an exception, so it does not cancel the other one.
    auto [first, second] =
        co_await (client_->create_sandbox(Context(), request) && client_->create_sandbox(Context(), request));
    co_return std::vector<std::string>{first ? "" : first.error().status().message,
                                       second ? "" : second.error().status().message};
  };
  auto outcomes = run(both());
  // Which call wins is left open. Sorting puts the empty text of the winner first.
  std::ranges::sort(outcomes);
  EXPECT_EQ(outcomes, (std::vector<std::string>{"", "ttrpc err: Sandbox already created"}));
  EXPECT_TRUE(logs_.contains("CreateSandbox: no DNS config in PodSandboxConfig"));
  ASSERT_NE(created(), nullptr);
  ASSERT_TRUE(created()->log_limiter);
  // The refused call must not have added a limiter of its own or removed the winner's.
  EXPECT_EQ(shim_->host.throttle->limiter_names(), std::vector<std::string>{"log"});
}

}  // namespace
}  // namespace kelvo::shim::sandbox
