/*
 * Tests CredentialProvider from its configuration file to its cache, using a scripted fake plugin
 * that runs as a real process. Each fixture test writes a script for the plugin, builds a provider
 * around it and looks up images. It then checks the credentials, the captured log lines and the
 * record file, to which the plugin adds one record per run, so that the number of records tells
 * whether a lookup ran it or was served from the cache. Time limits and expiry are counted on a
 * manual clock, which the tests advance instead of waiting.
 */
#include "registry/credential_provider/credential_provider.hpp"

#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "build_paths.hpp"
#include "fakes/recording/recorder.hpp"
#include "platform/async/clock.hpp"
#include "platform/testing/log_capture.hpp"
#include "platform/testing/run.hpp"
#include "registry/credential_provider/plugin.hpp"

namespace kelvo::registry {
namespace {

using namespace std::chrono_literals;
using credential_provider::EnvEntry;
using credential_provider::ProviderEntry;
namespace fs = std::filesystem;
namespace asio = boost::asio;

// A directory of its own for one test or one case, removed with all its content when the object
// goes out of scope.
class ScratchDir {
 public:
  ScratchDir() {
    // mkdtemp writes the final name over the X characters, so it needs a string it may change, and
    // `path_` is taken from it afterwards.
    std::string pattern = (fs::temp_directory_path() / "kelvo-credential-provider-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp");
    path_ = pattern;
  }
  ~ScratchDir() {
    // The overload with an error code does not throw on a failed removal, which matters in a
    // destructor.
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  const fs::path& path() const { return path_; }

  // The stream is a temporary and closes at the end of its statement, so the file is complete
  // before its path is returned. Binary mode keeps the bytes as given, and a file of the same name
  // is replaced.
  fs::path write(const std::string& name, const std::string& text) const {
    std::ofstream(path_ / name, std::ios::binary) << text;
    return path_ / name;
  }

 private:
  fs::path path_;
};

// Selects by target and not by level, so a line of any level that the provider logs under this
// target counts towards the expected number.
std::vector<std::string> warn_lines(const platform::testing::LogCapture& capture) {
  std::vector<std::string> lines;
  for (const auto& line : capture.lines()) {
    if (line.target == "kelvo_sandbox_registry::credential_provider") lines.push_back(line.message);
  }
  return lines;
}

TEST(CredentialProviderConfig, EachFileGivesExactlyOneLine) {
  // The case with unknown keys cuts the closing brace off this record, adds a key "x" and closes
  // it again. It expects one provider to load, so unknown keys must be tolerated at the top level
  // and inside a record.
  const std::string one = R"({"name":"p","matchImages":["*.example.com"]})";
  struct Case {
    const char* name;
    std::optional<std::string> content;  // none: no file
    std::string line;                     // its start
  };
  const Case cases[] = {
      {"missing", std::nullopt, "credential_provider: config not found at "},
      {"invalid UTF-8", std::string("{\"providers\":[]}\xff"), "credential_provider: failed to read "},
      {"empty", "", "credential_provider: failed to parse "},
      {"white space", " \n\t", "credential_provider: failed to parse "},
      {"a JSON string", "\"x\"", "credential_provider: failed to parse "},
      {"no providers", "{}", "credential_provider: failed to parse "},
      {"two providers keys", R"({"providers":[],"providers":[]})", "credential_provider: failed to parse "},
      {"no name", R"({"providers":[{"matchImages":[]}]})", "credential_provider: failed to parse "},
      {"no matchImages", R"({"providers":[{"name":"p"}]})", "credential_provider: failed to parse "},
      {"env without value", R"({"providers":[{"name":"p","matchImages":[],"env":[{"name":"A"}]}]})",
       "credential_provider: failed to parse "},
      {"an array-form record", R"({"providers":[["p",["*"]]]})", "credential_provider: failed to parse "},
      {"trailing text", R"({"providers":[]} x)", "credential_provider: failed to parse "},
      {"unknown keys", R"({"kind":"K","providers":[)" + one.substr(0, one.size() - 1) + R"(,"x":{"y":[1]}}],"z":null})",
       "credential_provider: loaded 1 provider(s) from "},
      {"no providers listed", R"({"providers":[]})", "credential_provider: loaded 0 provider(s) from "},
  };
  for (const auto& c : cases) {
    // A fresh directory per case keeps the file of one case from being found by the next, which
    // the case without a file depends on.
    ScratchDir dir;
    const auto path = dir.path() / "config.json";
    if (c.content) dir.write("config.json", *c.content);
    platform::testing::LogCapture capture;
    const auto provider = CredentialProvider::load(path.string(), dir.path().string());
    const auto lines = warn_lines(capture);
    ASSERT_EQ(lines.size(), 1u) << c.name;
    // The expected start ends in a space and the path follows it directly, so this also checks
    // that the line names the right file.
    EXPECT_TRUE(lines[0].starts_with(c.line + path.string())) << c.name << ": " << lines[0];
    // A provider is returned exactly when the line says "loaded". An empty provider list therefore
    // still gives an object, while a broken file gives null.
    EXPECT_EQ(provider != nullptr, c.line.find("loaded") != std::string::npos) << c.name;
  }
  // A directory given as the configuration file exists but cannot be read as one, so it must be
  // reported as a failed read and not as a missing file.
  ScratchDir dir;
  platform::testing::LogCapture capture;
  EXPECT_EQ(CredentialProvider::load(dir.path().string(), dir.path().string()), nullptr);
  ASSERT_EQ(warn_lines(capture).size(), 1u);
  EXPECT_TRUE(warn_lines(capture)[0].starts_with("credential_provider: failed to read " + dir.path().string()));
}

// A provider whose plugin is the stand-in, scripted per test.
class PluginFixture : public ::testing::Test {
 protected:
  ProviderEntry entry_for(const nlohmann::json& script, std::vector<std::string> match = {"*.example.com"}) {
    // The counter gives each script its own file, so two entries made in one test do not overwrite
    // each other's script.
    const auto script_path = dir_.write("script-" + std::to_string(scripts_++) + ".json", script.dump());
    ProviderEntry entry;
    entry.name = build_paths::kFakeCredentialPlugin;
    entry.match_images = std::move(match);
    entry.default_cache_duration = "12h";
    // All entries of a test share one record file, which lets a test see which of several
    // providers ran and how often.
    entry.env = {EnvEntry{"KELVO_FAKE_CREDENTIAL_PLUGIN_RECORD", record_.string()},
                 EnvEntry{"KELVO_FAKE_CREDENTIAL_PLUGIN_SCRIPT", script_path.string()}};
    return entry;
  }

  // The answer is itself JSON but goes into the script as a string, which the fake plugin writes
  // to its standard output. Without `duration` the "cacheDuration" field is left out altogether,
  // which is a different case from an empty one.
  static nlohmann::json answer(const std::string& key, const std::string& username, const std::string& password,
                               std::optional<std::string> duration = std::nullopt) {
    nlohmann::json response = {{"auth", {{key, {{"username", username}, {"password", password}}}}}};
    if (duration) response["cacheDuration"] = *duration;
    return {{"stdout", response.dump()}};
  }

  std::optional<PluginCredentials> lookup(CredentialProvider& provider, const std::string& image) {
    return platform::testing::run(io_, provider.get_credentials(image));
  }

  std::vector<nlohmann::json> records() const { return fakes::read_records(record_); }

  // Must stay ahead of `record_`, whose initializer calls dir_.path(): members are initialized in
  // the order they are declared.
  ScratchDir dir_;
  fs::path record_ = dir_.path() / "record.jsonl";
  int scripts_ = 0;
  asio::io_context io_;
  // Shared by the providers of a test. It moves only through advance(), so hours of cache life
  // pass at once.
  platform::async::ManualClock clock_;
};

using CredentialProviderPlugin = PluginFixture;
using CredentialProviderCache = PluginFixture;

TEST_F(CredentialProviderPlugin, TheRequestArgumentsAndEnvironmentArriveAsConfigured) {
  auto entry = entry_for(answer("r.example.com", "user", "secret"));
  entry.api_version = "credentialprovider.kubelet.k8s.io/v1";
  entry.args = {"--b", "a b", "--a"};
  entry.env.push_back({"KELVO_TEST_TWICE", "first"});
  entry.env.push_back({"KELVO_TEST_TWICE", "second"});
  // The directory for plugins does not exist, so the lookup can succeed only if the entry's name,
  // a path of its own, is used without it.
  CredentialProvider provider({entry}, "/nonexistent-bin-dir", clock_);
  platform::testing::LogCapture capture;
  const auto credentials = lookup(provider, "r.example.com/app:1");
  ASSERT_TRUE(credentials);
  EXPECT_EQ(credentials->username, "user");
  EXPECT_EQ(credentials->password, "secret");
  const auto lines = records();
  ASSERT_EQ(lines.size(), 1u);
  // The text is compared byte for byte, which fixes the order of the fields as well as their
  // values.
  EXPECT_EQ(lines[0]["stdin"],
            R"({"apiVersion":"credentialprovider.kubelet.k8s.io/v1","kind":"CredentialProviderRequest","image":"r.example.com/app:1"})");
  EXPECT_EQ(lines[0]["argv"], nlohmann::json({"--b", "a b", "--a"}));
  EXPECT_EQ(lines[0]["env"]["KELVO_TEST_TWICE"], "second");
  // Looks at the captured lines of every target, because the password must not appear in any of
  // them.
  for (const auto& line : capture.lines()) EXPECT_EQ(line.message.find("secret"), std::string::npos) << line.message;
}

TEST_F(CredentialProviderPlugin, FailuresAreOneWarnLineAndNoCredentials) {
  const std::string plugin = build_paths::kFakeCredentialPlugin;
  struct Case {
    const char* name;
    nlohmann::json script;
    std::string line;
  };
  // The start shared by all cases names the plugin and the image. After it, a failed run reads
  // "token exchange failed" and an unusable answer reads "parse error".
  const std::string failed = "credential_provider: " + plugin + " failed for r.example.com/app:1: ";
  // Lines are compared by their start, so a case can stop before wording it does not fix, as the
  // one with empty output does. The expected 1048576 bytes are kPluginOutputCap, 1024 * 1024,
  // which 100 MiB of output far exceeds.
  const Case cases[] = {
      {"exit 1", {{"stderr", "  no such registry\n"}, {"exit", 1}},
       failed + "token exchange failed: " + plugin + " exited exit status: 1: no such registry"},
      {"killed", {{"signal", 9}}, failed + "token exchange failed: " + plugin + " exited signal: 9 (SIGKILL): "},
      {"empty output", nlohmann::json::object(), failed + "parse error: credential provider response: "},
      {"numeric cacheDuration", {{"stdout", R"({"cacheDuration":5,"auth":{}})"}},
       failed + "parse error: credential provider response: invalid type for field `cacheDuration`"},
      {"auth null", {{"stdout", R"({"auth":null})"}}, failed + "parse error: credential provider response: invalid type"},
      {"100 MiB of output", {{"stdout_mib", 100}},
       failed + "token exchange failed: " + plugin + " wrote more than 1048576 bytes to standard output"},
      {"non-UTF-8 stderr", {{"stderr_bytes", {'b', 'a', 'd', ' ', 0xff, '\n'}}, {"exit", 2}},
       failed + "token exchange failed: " + plugin + " exited exit status: 2: bad \uFFFD"},
  };
  for (const auto& c : cases) {
    // A new provider for each case means that no cached answer or other state carries over from
    // the case before.
    CredentialProvider provider({entry_for(c.script)}, "", clock_);
    platform::testing::LogCapture capture;
    EXPECT_FALSE(lookup(provider, "r.example.com/app:1")) << c.name;
    const auto lines = warn_lines(capture);
    ASSERT_EQ(lines.size(), 1u) << c.name;
    EXPECT_TRUE(lines[0].starts_with(c.line)) << c.name << ": " << lines[0];
  }
}

TEST_F(CredentialProviderPlugin, AMissingBinaryIsNamedByItsFullPathOnEveryLookup) {
  auto entry = entry_for(nlohmann::json::object());
  // A bare name, unlike the path used by the other tests, is looked up in the directory given to
  // the provider.
  entry.name = "absent-plugin";
  CredentialProvider provider({entry}, dir_.path().string(), clock_);
  platform::testing::LogCapture capture;
  EXPECT_FALSE(lookup(provider, "r.example.com/app:1"));
  EXPECT_FALSE(lookup(provider, "r.example.com/app:1"));
  const auto line = "credential_provider: binary not found: " + (dir_.path() / "absent-plugin").string();
  // Two lookups must give two equal lines: the failure is neither remembered nor logged just once.
  EXPECT_EQ(warn_lines(capture), std::vector<std::string>({line, line}));
}

TEST_F(CredentialProviderPlugin, OnlyTheFirstMatchingProviderRunsEvenWhenItFails) {
  // Both entries match "*.example.com" and the second would answer. The single record with the
  // argument "first" shows that a failure does not pass the lookup on to it.
  auto failing = entry_for({{"exit", 1}, {"stderr", "first"}});
  failing.args = {"first"};
  auto second = entry_for(answer("r.example.com", "u", "p"));
  second.args = {"second"};
  CredentialProvider provider({failing, second}, "", clock_);
  EXPECT_FALSE(lookup(provider, "r.example.com/app:1"));
  const auto lines = records();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0]["argv"], nlohmann::json({"first"}));
}

TEST_F(CredentialProviderPlugin, OnlyTheKeyThatCoversTheImageGivesItsCredentials) {
  const nlohmann::json response = {
      {"auth", {{"one.example.com", {{"username", "u1"}, {"password", "p1"}}},
                {"two.example.com", {{"username", "u2"}, {"password", "p2"}}}}}};
  // Both keys have 15 characters and no wildcard, so "one.example.com" is tried first by its text.
  // Getting "u2" shows that a key is passed over when it does not cover the image.
  CredentialProvider provider({entry_for({{"stdout", response.dump()}})}, "", clock_);
  const auto credentials = lookup(provider, "two.example.com/app:1");
  ASSERT_TRUE(credentials);
  EXPECT_EQ(credentials->username, "u2");
  platform::testing::LogCapture capture;
  // This host matches the provider's pattern, so the plugin does run, but neither key in its
  // answer covers the image. That gives a warning and no credentials.
  EXPECT_FALSE(lookup(provider, "three.example.com/app:1"));
  const auto lines = warn_lines(capture);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "credential_provider: " + std::string(build_paths::kFakeCredentialPlugin) +
                          " answered no credentials that cover three.example.com/app:1");
}

// Reads the process state from /proc, where a missing or unreadable file counts as gone. The name
// in parentheses may itself contain ")", so the last one is searched for, and the state letter
// stands two bytes after it: in "812 (plugin) Z 1" the ")" is at 11 and the "Z" at 13.
bool gone(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text;
  if (!std::getline(stat, text)) return true;
  // A zombie is dead; its parent (init, for a process the plugin left) reaps it.
  const auto close = text.rfind(')');
  return close != std::string::npos && text.size() > close + 2 && text[close + 2] == 'Z';
}

// The limit is counted on the clock: the test moves it once the plugin has told its pids.
TEST_F(CredentialProviderPlugin, APluginOverTheLimitIsKilledWithAllItStartedAndReaped) {
  // Each script keeps the run from finishing in another way: by hanging, by leaving a child, by
  // ignoring SIGTERM or by not reading its input. All of them must end in the same timeout.
  const nlohmann::json scripts[] = {
      {{"hang", true}},
      {{"hang", true}, {"leave_child", true}},
      {{"hang", true}, {"ignore_sigterm", true}},
      {{"hang", true}, {"skip_stdin", true}},
      // Exits at once, but what it left holds the pipes.
      {{"leave_child", true}},
  };
  for (const auto& script : scripts) {
    // Old records would make the wait below end before this run's plugin has written its pids.
    fs::remove(record_);
    CredentialProvider provider({entry_for(script)}, "", clock_);
    platform::testing::LogCapture capture;
    auto future = asio::co_spawn(io_, provider.get_credentials("r.example.com/app:1"), asio::use_future);
    // An io_context that has run out of work stays stopped, and run_one_for would return at once
    // without this call.
    io_.restart();
    // This limit is real time, apart from the manual clock, and only keeps a broken run from
    // blocking the test forever.
    const auto limit = std::chrono::steady_clock::now() + 20s;
    // Both conditions are needed before the clock moves: the record supplies the pids to check,
    // and a sleeper shows that the timeout is already waiting. Moving the clock earlier would
    // leave nothing to wake.
    while ((records().empty() || clock_.sleepers() == 0) && std::chrono::steady_clock::now() < limit) {
      io_.run_one_for(10ms);
    }
    ASSERT_EQ(records().size(), 1u) << script;
    clock_.advance(credential_provider::kPluginTimeout);
    while (future.wait_for(0s) != std::future_status::ready && std::chrono::steady_clock::now() < limit) {
      io_.run_one_for(10ms);
    }
    ASSERT_EQ(future.wait_for(0s), std::future_status::ready) << script;
    EXPECT_FALSE(future.get()) << script;
    const auto lines = warn_lines(capture);
    ASSERT_EQ(lines.size(), 1u) << script;
    EXPECT_TRUE(lines[0].ends_with(" timed out after 30s")) << lines[0];
    const auto record = records().at(0);
    const pid_t plugin = record["pid"].get<pid_t>();
    // With WNOHANG a running child would give 0 and an unreaped one its pid. Only a child that has
    // already been reaped gives -1 with ECHILD.
    EXPECT_EQ(::waitpid(plugin, nullptr, WNOHANG), -1) << script;
    EXPECT_EQ(errno, ECHILD) << script;
    // A pid of 0 means the script left no child. A child that was left is not the test's own, so
    // waitpid cannot watch it and its state is polled instead.
    if (const pid_t child = record["child"].get<pid_t>(); child != 0) {
      while (!gone(child) && std::chrono::steady_clock::now() < limit) std::this_thread::yield();
      EXPECT_TRUE(gone(child)) << script;
    }
  }
}

// The cache goes by the whole image reference, tag included, so "app:1" and "app:2" each need a
// run of their own.
TEST_F(CredentialProviderCache, AnswersAreCachedPerImageUntilTheyExpire) {
  CredentialProvider provider({entry_for(answer("r.example.com", "u", "p", "10s"))}, "", clock_);
  ASSERT_TRUE(lookup(provider, "r.example.com/app:1"));
  ASSERT_TRUE(lookup(provider, "r.example.com/app:1"));
  EXPECT_EQ(records().size(), 1u) << "a hit spawns nothing";
  ASSERT_TRUE(lookup(provider, "r.example.com/app:2"));
  EXPECT_EQ(records().size(), 2u) << "another tag misses";
  // Moves the clock by exactly the 10 s the answer allows. The entry must already count as expired
  // when the time equals its end, which makes this the third run.
  clock_.advance(10s);
  ASSERT_TRUE(lookup(provider, "r.example.com/app:1"));
  EXPECT_EQ(records().size(), 3u) << "an entry expires at the equal instant";
}

TEST_F(CredentialProviderCache, TheDurationComesFromTheAnswerThenTheDefault) {
  struct Case {
    const char* name;
    nlohmann::json script;
    bool cached;
  };
  // An unusable duration falls back to the 12h default, but "0s" is a valid one and turns caching
  // off. The last case is 3.6e21 ns, more than 2^64 - 1, and must act as a very long life and not
  // wrap round to a moment already past.
  const Case cases[] = {
      {"0s against a 12h default", answer("r.example.com", "u", "p", "0s"), false},
      {"empty duration: the default", answer("r.example.com", "u", "p", ""), true},
      {"invalid duration: the default", answer("r.example.com", "u", "p", "soon"), true},
      {"no duration: the default", answer("r.example.com", "u", "p"), true},
      {"password only", answer("r.example.com", "", "p"), true},
      {"beyond the clock's range", answer("r.example.com", "u", "p", "1000000000h"), true},
  };
  for (const auto& c : cases) {
    fs::remove(record_);
    CredentialProvider provider({entry_for(c.script)}, "", clock_);
    ASSERT_TRUE(lookup(provider, "r.example.com/app:1")) << c.name;
    // 11 hours lie within the 12h default, so a cached answer is still good and the plugin has run
    // once. An answer that was not cached needs a second run.
    clock_.advance(11h);
    ASSERT_TRUE(lookup(provider, "r.example.com/app:1")) << c.name;
    EXPECT_EQ(records().size(), c.cached ? 1u : 2u) << c.name;
  }
}

// An answer with both fields empty counts as no credentials, yet not as a failure, so nothing is
// logged. The two records show that it is not cached either, despite the 12h default.
TEST_F(CredentialProviderCache, EmptyCredentialsReturnNothingAndLogNothing) {
  CredentialProvider provider({entry_for(answer("r.example.com", "", ""))}, "", clock_);
  platform::testing::LogCapture capture;
  EXPECT_FALSE(lookup(provider, "r.example.com/app:1"));
  EXPECT_FALSE(lookup(provider, "r.example.com/app:1"));
  EXPECT_TRUE(warn_lines(capture).empty());
  EXPECT_EQ(records().size(), 2u);
}

}  // namespace
}  // namespace kelvo::registry
