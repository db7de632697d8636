/*
 * Checks how ProviderConfig picks, loads, shares and prints the profile. Configs are built over an
 * in-memory file system and a fixed environment, so file contents, the home directory and the
 * number of reads are all under the test's control. A load's outcome is shared by the callers and
 * copies that use the same sources, and the tests prove this by comparing outcome pointers and
 * read counts. Captured log lines show who made the load and that a failure is reported once.
 */
#include "sdk/qiz-config/provider_config/provider_config.hpp"

#include <map>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <gtest/gtest.h>

#include "platform/testing/log_capture.hpp"
#include "platform/testing/run.hpp"
#include "sdk/qiz-runtime/fs_util/map_fs.hpp"

namespace qiz::config::provider_config {
namespace {

namespace asio = boost::asio;
using forgix::types::Env;
using runtime::env_config::ProfileFileKind;
using runtime::env_config::ProfileFileSource;
using runtime::fs_util::MapFs;
namespace testing = kelvo::platform::testing;

using Files = std::map<std::string, std::string>;

// A MapFs whose reads suspend, so that concurrent callers really overlap.
class YieldingFs final : public runtime::fs_util::Fs {
 public:
  explicit YieldingFs(Files files) : inner_(std::move(files)) {}
  std::string debug() const override { return "YieldingFs"; }
  kelvo::platform::Awaitable<kelvo::platform::Result<std::string>> read_to_end(std::string path) const override {
    // Posting to the executor and waiting for it sends the coroutine to the back of the queue, so
    // other callers run before the read goes on. Without this the first load could finish before a
    // second caller had started.
    co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    co_return co_await inner_.read_to_end(std::move(path));
  }
  // Gives access to the read count, which the wrapped file system keeps.
  const MapFs& inner() const { return inner_; }

 private:
  MapFs inner_;
};

// In the config file, profiles other than default need the "profile " prefix. Each region differs,
// so the region alone shows which section was used.
const Files kProfiles = {
    {"/h/.qiz/config", "[default]\nregion = a\n[profile dev]\nregion = b\n[profile prod]\nregion = c\n"},
    {"/h/.qiz/credentials", "[default]\nkey = k\n"}};

class QizConfigProviderConfig : public ::testing::Test {
 protected:
  std::string selected(const ProviderConfig& config) {
    const auto profile = testing::run(io_, config.profile({}));
    if (!profile) return "no profile";
    return profile->selected_profile + " region=" + std::string(profile->get("region").value_or("<none>"));
  }

  asio::io_context io_;
};

TEST_F(QizConfigProviderConfig, SelectedProfile) {
  // The name comes from the override first, then QIZ_PROFILE, then "default". With QIZ_PROFILE at
  // dev and the override at prod, the result is prod with region c. A name that no file defines is
  // not an error: the name is kept and the region is simply absent.
  const struct {
    std::string_view name;
    std::map<std::string, std::string> env;
    std::optional<std::string> name_override;
    std::string expected;
  } cases[] = {
      {"default", {{"HOME", "/h"}}, std::nullopt, "default region=a"},
      {"QIZ_PROFILE", {{"HOME", "/h"}, {"QIZ_PROFILE", "dev"}}, std::nullopt, "dev region=b"},
      {"the override wins over QIZ_PROFILE", {{"HOME", "/h"}, {"QIZ_PROFILE", "dev"}}, "prod", "prod region=c"},
      {"a profile no file has", {{"HOME", "/h"}, {"QIZ_PROFILE", "none"}}, std::nullopt, "none region=<none>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ProviderConfig config(Env::from_map(c.env), std::make_shared<const MapFs>(kProfiles));
    // The with_ methods return a changed copy and leave the original as it was, so the result has
    // to be assigned back.
    if (c.name_override) config = config.with_profile_name_override(*c.name_override);
    EXPECT_EQ(selected(config), c.expected);
  }
}

TEST_F(QizConfigProviderConfig, FailedLoadIsKeptAndLoggedOnce) {
  // Both cases use the same file system, which holds just /h/.qiz/config. In the first, its second
  // line is "region" without an equals sign. In the second, the config source points to
  // /etc/missing instead. The default credentials file is absent too, yet the error names the
  // explicit file: a missing default is tolerated, a missing explicit file is not.
  const struct {
    std::string_view name;
    std::vector<ProfileFileSource> sources;
    std::string error;
    std::string logged;
  } cases[] = {
      {"a grammar fault", runtime::env_config::default_profile_sources(), "could not parse profile file",
       "could not parse profile file: error parsing /h/.qiz/config on line 2:\n  Expected an '=' sign defining a "
       "property"},
      {"an explicit file that is missing",
       {{ProfileFileSource::Default{ProfileFileKind::Credentials}},
        {ProfileFileSource::FilePath{ProfileFileKind::Config, "/etc/missing"}}},
       "could not read file `/etc/missing`",
       "could not read file `/etc/missing`: No such file or directory (os error 2)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Capturing from warn upwards leaves out the debug lines of the load, so the failure can be
    // expected as the one line.
    testing::LogCapture log("warn");
    auto fs = std::make_shared<const MapFs>(Files{{"/h/.qiz/config", "[default]\nregion\n"}});
    const auto config = ProviderConfig(Env::from_map({{"HOME", "/h"}}), fs).with_profile_sources(c.sources);

    const auto outcome = testing::run(io_, config.try_profile({}));
    ASSERT_FALSE(outcome->has_value());
    EXPECT_EQ(outcome->error().to_string(), c.error);
    ASSERT_NE(outcome->error().source(), nullptr);
    // Taken after the first attempt, so that the later calls can be shown to add no reads.
    const std::size_t reads = fs->reads();

    const ProviderConfig copy = config;
    // Equal pointers mean that the copy got the very same outcome, failure included, and that
    // nothing was loaded again. profile() turns that failure into null.
    EXPECT_EQ(testing::run(io_, copy.try_profile({})).get(), outcome.get());
    EXPECT_EQ(testing::run(io_, copy.profile({})), nullptr);
    EXPECT_EQ(fs->reads(), reads);

    const auto lines = log.lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].target, "qiz_config::provider_config");
    EXPECT_EQ(lines[0].message, "failed to parse profile");
    ASSERT_EQ(lines[0].fields.size(), 1u);
    // The value goes on in parentheses after the expected text; that remainder is not compared.
    EXPECT_TRUE(lines[0].fields[0].value.starts_with(c.logged + " (")) << lines[0].fields[0].value;
  }
}

// The load writes in the span of the caller that made it, each file in a span
// of its own inside; the callers that waited for it write nothing.
TEST_F(QizConfigProviderConfig, ConcurrentFirstCallersShareOneLoadMadeInTheFirstCallersSpan) {
  // The files carry two faults that do not stop the load: a section without the "profile " prefix,
  // which is ignored, and credentials that are not UTF-8. Each leaves a log line whose span can be
  // checked.
  auto fs = std::make_shared<const YieldingFs>(
      Files{{"/h/.qiz/config", "[default]\nregion = a\n[dev]\nregion = b\n"}, {"/h/.qiz/credentials", "\xff"}});
  const ProviderConfig config(Env::from_map({{"HOME", "/h"}}), fs);
  testing::LogCapture logs("trace");
  std::vector<std::shared_ptr<const ProfileOutcome>> outcomes;
  for (int i = 0; i < 8; ++i) {
    kelvo::platform::log::Span span(kelvo::platform::log::Level::Debug, "test", "caller " + std::to_string(i));
    // Captures copies, because span belongs to the loop's pass and is gone by the time io_.run()
    // starts the coroutine.
    auto caller = [config, span]() { return config.try_profile(span); };
    asio::co_spawn(io_, std::move(caller),
                   [&](std::exception_ptr failure, std::shared_ptr<const ProfileOutcome> outcome) {
                     EXPECT_FALSE(failure);
                     outcomes.push_back(std::move(outcome));
                   });
  }
  // Nothing spawned above runs before this, so all eight callers are queued when the first one
  // begins the load.
  io_.run();
  ASSERT_EQ(outcomes.size(), 8u);
  for (const auto& outcome : outcomes) EXPECT_EQ(outcome.get(), outcomes.front().get());
  // One read for each of the two files. Eight separate loads would make sixteen.
  EXPECT_EQ(fs->inner().reads(), 2u);

  std::map<std::string, std::vector<std::string>> spans_of;
  // Keyed by message, so lines with the same message collapse and the last one's spans remain. A
  // message written again in another caller's span would replace "caller 0" and fail the
  // comparison.
  for (const auto& line : logs.lines()) spans_of[line.message] = line.span_names();
  const std::vector<std::string> caller{"caller 0"};
  const std::vector<std::string> file{"caller 0", "load_config_file"};
  const std::map<std::string, std::vector<std::string>> expected{
      {"loaded home directory", caller},
      {"performing home directory substitution", file},
      {"home directory expanded", file},
      {"config file loaded", file},
      {"config file did not contain utf-8 encoded data", file},
      {"profile [dev] ignored; sections in the QIZ config file (other than [default]) must have a prefix i.e. "
       "[profile my-profile]",
       caller},
  };
  EXPECT_EQ(spans_of, expected);
}

TEST_F(QizConfigProviderConfig, CopiesShareTheProfileUntilItsSourceChanges) {
  auto fs = std::make_shared<const MapFs>(kProfiles);
  const ProviderConfig config(Env::from_map({{"HOME", "/h"}}), fs);
  EXPECT_EQ(selected(config), "default region=a");
  // The FIPS setting has no bearing on where the profile comes from, so the copy keeps the loaded
  // one and the count stays at two, one read per file.
  const ProviderConfig copy = config.with_use_fips(true);
  EXPECT_EQ(selected(copy), "default region=a");
  EXPECT_EQ(fs->reads(), 2u);
  // A new environment, profile name or file system can change what is loaded, so each of these
  // copies makes its own load. The last check shows that the original still has its first profile.
  EXPECT_EQ(selected(config.with_env(Env::from_map({{"HOME", "/h"}, {"QIZ_PROFILE", "dev"}}))), "dev region=b");
  EXPECT_EQ(selected(config.with_profile_name_override("prod")), "prod region=c");
  EXPECT_EQ(selected(config.with_fs(std::make_shared<const MapFs>(Files{}))), "default region=<none>");
  EXPECT_EQ(selected(config), "default region=a");
}

TEST_F(QizConfigProviderConfig, DebugFormLeavesOutTheProfile) {
  const auto config = ProviderConfig(Env::from_map({}), std::make_shared<const MapFs>(Files{}))
                          .with_profile_name_override("dev")
                          .with_use_dual_stack(false)
                          .with_region(Region("eu-west-3"));
  // Compares the whole text, so a field added to the debug form, such as the profile, would fail
  // here. A setting never given prints as None, while an explicit false prints as Some(false),
  // which keeps the two apart.
  EXPECT_EQ(debug_text(config),
            "ProviderConfig { env: Env, fs: MapFs, time_source: SharedTimeSource(SystemTimeSource), http_client: None, "
            "retry_config: None, timeout_config: None, sleep_impl: Some(SharedAsyncSleep(RuntimeSleep)), region: "
            "Some(Region(\"eu-west-3\")), use_fips: None, use_dual_stack: Some(false), profile_name_override: "
            "Some(\"dev\") }");
  EXPECT_EQ(config.region(), Region("eu-west-3"));
  // Passing nullopt clears a region set before, in the copy alone.
  EXPECT_EQ(config.with_region(std::nullopt).region(), std::nullopt);
  forgix::runtime_api::RetryConfig four_attempts;
  four_attempts.max_attempts = 4;
  const auto with_settings =
      config.with_retry_config(four_attempts).with_timeout_config(forgix::runtime_api::TimeoutConfig::disabled());
  EXPECT_EQ(with_settings.retry_config(), four_attempts);
  // Looks just for the beginning of the printed retry settings, so the fields after max_attempts
  // can change without breaking the test.
  EXPECT_NE(debug_text(with_settings).find("retry_config: Some(RetryConfig { mode: Standard, max_attempts: 4, "),
            std::string::npos);
  EXPECT_NE(debug_text(with_settings).find("timeout_config: Some(TimeoutConfig { connect_timeout: Disabled, "),
            std::string::npos);
}

}  // namespace
}  // namespace qiz::config::provider_config
