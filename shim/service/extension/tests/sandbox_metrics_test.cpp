// GetSandboxMetrics: the plausibility rules on the guest's reply.
#include <iterator>
#include <sstream>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "protocol/timestamp.hpp"
#include "shim/service/extension/metrics_check.hpp"
#include "shim/service/extension/tests/extension_fixture.hpp"

namespace kelvo::shim::service::extension {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using platform::log::Level;
using platform::ttrpc::Code;
using platform::ttrpc::Status;
using testing::request_context;

using SandboxMetrics = testing::ExtensionFixture;

// The names "memory.stat" reports that the shim lets through, written out
// independently of the shim's own table.
std::vector<std::string> known_keys() {
  std::istringstream words(
      "anon file kernel_stack slab sock shmem file_mapped file_dirty file_writeback anon_thp inactive_anon "
      "active_anon inactive_file active_file unevictable slab_reclaimable slab_unreclaimable pgfault pgmajfault "
      "workingset_refault workingset_activate workingset_nodereclaim pgrefill pgscan pgsteal pgactivate "
      "pgdeactivate pglazyfree pglazyfreed thp_fault_alloc thp_collapse_alloc");
  return {std::istream_iterator<std::string>(words), std::istream_iterator<std::string>()};
}

sr::GetSandboxMetricsRequest metrics_request(std::string cgroup_path = "/kubepods/pod1") {
  sr::GetSandboxMetricsRequest request;
  request.set_field_1("sb1");
  request.mutable_request()->set_field_1(std::move(cgroup_path));
  return request;
}

json interface_named(std::string name) { return {{"interfaces", {{{"name", std::move(name)}}}}}; }

json memory(json fields) { return {{"cgroup", {{"memory", std::move(fields)}}}}; }

json known_stats(std::size_t count) {
  const auto keys = known_keys();
  json stats = json::object();
  for (std::size_t i = 0; i < count; ++i) stats[keys.at(i)] = i;
  return stats;
}

json summary(std::uint64_t total, std::uint64_t available, std::uint32_t cpus) {
  return {{"system", {{"memory_total_bytes", total}, {"memory_available_bytes", available}, {"cpu_count", cpus}}}};
}

TEST_F(SandboxMetrics, RefusesImplausibleRepliesWhole) {
  const std::string forty = "abcdefghij/klmnopqrstuvwxyz0123456789ABC";
  json over_count = known_stats(31);
  over_count["extra"] = 1;
  struct Case {
    json reply;
    std::string reason;  // empty: passes
  };
  const Case cases[] = {
      {json::object(), ""},
      {interface_named("eth0"), ""},
      {interface_named("abcdefghijklmno"), ""},
      {interface_named("abcdefghijklmnop"),
       "NetworkInterfaceStat.name exceeds 15 bytes: got 16 bytes for interface 'abcdefghijklmnop'"},
      {interface_named(""), "NetworkInterfaceStat.name is empty"},
      {interface_named("veth/0123456789abcdef"),
       "NetworkInterfaceStat.name contains invalid characters: interface 'veth?0123456789abcdef' may only contain "
       "ASCII alphanumeric, hyphens, underscores, and dots"},
      {interface_named("eth 0"),
       "NetworkInterfaceStat.name contains invalid characters: interface 'eth?0' may only contain ASCII "
       "alphanumeric, hyphens, underscores, and dots"},
      {interface_named(forty),
       "NetworkInterfaceStat.name contains invalid characters: interface 'abcdefghij?klmnopqrstuvwxyz01234' may "
       "only contain ASCII alphanumeric, hyphens, underscores, and dots"},
      {memory({{"stats", known_stats(31)}}), ""},
      {memory({{"stats", over_count}}), "MemoryMetrics.stats contains 32 entries, exceeding the maximum of 31"},
      {memory({{"stats", {{"anon", 1}, {"nr_bogus", 2}}}}),
       "MemoryMetrics.stats contains unrecognized key: 'nr_bogus'"},
      {memory({{"usage", 10}, {"limit", 0}}), ""},
      {memory({{"usage", 10}, {"limit", 5}}), "MemoryMetrics.usage (10) exceeds limit (5)"},
      {summary(8, 8, 1), ""},
      {summary(8, 4, 1024), ""},
      {summary(8, 9, 2), "memory_available_bytes (9) exceeds memory_total_bytes (8)"},
      {summary(8, 4, 0), "cpu_count (0) is outside the valid range 1..=1024"},
      {summary(8, 4, 1025), "cpu_count (1025) is outside the valid range 1..=1024"},
  };
  json steps = json::array();
  for (const auto& c : cases) steps.push_back({{"reply", c.reply}});
  run_sandbox(json{{"AgentGetSandboxMetrics", steps}}.dump());

  for (const auto& c : cases) {
    auto reply = run(extension_->get_sandbox_metrics(request_context(), metrics_request()));
    if (c.reason.empty()) {
      ASSERT_TRUE(reply) << c.reply.dump() << ": " << reply.error().to_string();
      EXPECT_TRUE(reply->has_timestamp());
      EXPECT_EQ(reply->metrics().interfaces_size(), c.reply.contains("interfaces") ? 1 : 0);
    } else {
      ASSERT_FALSE(reply) << c.reply.dump();
      EXPECT_EQ(reply.error().status(), Status(Code::Internal, "response validation failed: " + c.reason));
    }
  }
  EXPECT_TRUE(logged(Level::Info, "GetSandboxMetrics: sandbox_id=sb1 cgroup_path=/kubepods/pod1"));
}

TEST_F(SandboxMetrics, StampsAPassingReplyAndPassesItThrough) {
  run_sandbox(json{{"AgentGetSandboxMetrics",
                    {{"reply",
                      {{"cgroup", {{"cpu", {{"usage_usec", 77}}}, {"memory", {{"usage", 5}}}}},
                       {"system", {{"memory_total_bytes", 8}, {"cpu_count", 2}, {"field_18", 9}}}}}}}}
                  .dump());
  auto reply = run(extension_->get_sandbox_metrics(request_context(30s), metrics_request()));
  ASSERT_TRUE(reply) << reply.error().to_string();
  EXPECT_EQ(reply->metrics().cgroup().cpu().usage_usec(), 77u);
  EXPECT_EQ(reply->metrics().system().field_18(), 9u);
  // The service's clock, which this test alone moves.
  const auto now = protocol::timestamp_of(clock_.system_now());
  EXPECT_EQ(reply->timestamp().seconds(), now.seconds());
  EXPECT_EQ(reply->timestamp().nanos(), now.nanos());

  const auto calls = agent_calls("AgentGetSandboxMetrics");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0]["timeout_ns"], 5'000'000'000LL);
  EXPECT_EQ(calls[0]["request"]["field_1"], "/kubepods/pod1");
}

TEST_F(SandboxMetrics, RefusesARequestWithoutItsInnerRequest) {
  run_sandbox();
  sr::GetSandboxMetricsRequest request;
  request.set_field_1("sb1");
  auto reply = run(extension_->get_sandbox_metrics(request_context(), request));
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error().status(), Status(Code::InvalidArgument, "inner request is required"));

  shim_->signals.guest_dead.cancel();
  reply = run(extension_->get_sandbox_metrics(request_context(), metrics_request()));
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error().status(), testing::kUnreachable);
  EXPECT_TRUE(agent_records().empty());
}

TEST_F(SandboxMetrics, DisplaySafeShowsAtMost32SafeCharacters) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"eth0", "eth0"},
      {"a-b_c.d", "a-b_c.d"},
      {"", ""},
      {"ab/cd ef", "ab?cd?ef"},
      {"\xC3\xA9th\xE2\x82\xAC", "?th?"},  // one '?' per character, not per byte
      {"0123456789012345678901234567890123456789", "01234567890123456789012345678901"},
      {"\xF0\x9F\x98\x80", "?"},
      {"\x80\x80.", "??."},  // stray continuation bytes are characters of their own
  };
  for (const auto& [text, shown] : cases) EXPECT_EQ(display_safe(text), shown) << text;
}

TEST_F(SandboxMetrics, TimesTheCallOnTheServicesClock) {
  run_sandbox(json{{"AgentGetSandboxMetrics",
                    {{"delay_ms", 200}, {"reply", {{"system", {{"memory_total_bytes", 8}, {"cpu_count", 2}}}}}}}}
                  .dump());
  std::optional<TtrpcResult<sr::GetSandboxMetricsResponse>> reply;
  auto call = [&]() -> Awaitable<void> {
    reply = co_await extension_->get_sandbox_metrics(request_context(), metrics_request());
  };
  boost::asio::co_spawn(io_, std::move(call), boost::asio::detached);
  io_.restart();
  io_.poll();
  // While the guest takes its time.
  clock_.advance(1500ms);
  run_until([&] { return reply.has_value(); });
  ASSERT_TRUE(*reply) << reply->error().to_string();
  EXPECT_TRUE(logged(Level::Info, "GetSandboxMetrics: sandbox_id=sb1 completed in 1.50s success=true"));
}

}  // namespace
}  // namespace kelvo::shim::service::extension
