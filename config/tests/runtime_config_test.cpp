/*
 * Checks how configuration text becomes a record and which values stand in for unset keys. The
 * first test feeds a table of documents to parse and compares whole records, so a field wrongly
 * kept from a rejected document shows up. The second calls the accessors on an empty record and on
 * one with two keys set. The last two go through load with a private host tree, covering the
 * file's location and the fallback when it cannot be read.
 */
#include "config/runtime_config.hpp"

#include <filesystem>
#include <string_view>

#include <gtest/gtest.h>

#include "platform/testing/host_tree.hpp"

namespace kelvo::config {
namespace {

// Starts from the defaults, so an expected record names just the fields that differ from them.
RuntimeConfig with(auto change) {
  RuntimeConfig config;
  change(config);
  return config;
}

TEST(RuntimeConfig, DocumentsDecodeToTheExpectedRecord) {
  // `what` is printed when a case fails, since the documents themselves are hard to tell apart in
  // the output.
  struct Case {
    const char* what;
    std::string text;
    RuntimeConfig expected;
  };
  const RuntimeConfig all_default;
  const Case cases[] = {
      {"empty", "", all_default},
      {"every key",
       "kernel_path = \"/k\"\nkubeconfig_path = \"/kc\"\ncredential_provider_config_path = \"/c/p.json\"\n"
       "credential_provider_bin_dir = \"/bin\"\ncpu_overcommit = false\ncpu_accounting = true\npcie_slots = 0\n"
       "json_logging = true\ndata_base_dir = \"/d\"\nformat_overlay = true\ndebug = true\n",
       with([](RuntimeConfig& c) {
         c.kernel_path = "/k";
         c.kubeconfig_path = "/kc";
         c.credential_provider_config_path = "/c/p.json";
         c.credential_provider_bin_dir = "/bin";
         // Set to the opposite of what its accessor gives for an unset key, so a value that was
         // dropped cannot pass unnoticed.
         c.cpu_overcommit = false;
         c.cpu_accounting = true;
         // Zero is a valid setting and must stay distinct from an unset key, for which the
         // accessor gives 32.
         c.pcie_slots = 0;
         c.json_logging = true;
         c.data_base_dir = "/d";
         c.format_overlay = true;
         c.debug = true;
       })},
      {"negative slots discard the whole file", "json_logging = true\npcie_slots = -1\n", all_default},
      {"a quoted boolean discards the whole file", "json_logging = true\ndebug = \"true\"\n", all_default},
      {"a number where text belongs", "kernel_path = 7\n", all_default},
      {"a float slot count", "pcie_slots = 32.0\n", all_default},
      {"a boolean given as a number", "cpu_overcommit = 0\n", all_default},
      {"a repeated key", "debug = true\ndebug = true\n", all_default},
      {"not TOML", "debug = \n", all_default},
      {"unknown keys and tables are skipped",
       "json_logging = true\nsomething_else = [1, 2]\n[extra]\nkey = \"x\"\n",
       with([](RuntimeConfig& c) { c.json_logging = true; })},
      {"keys under a section header are not top-level", "[shim]\ndebug = true\nkernel_path = \"/k\"\n", all_default},
      {"key names are case-sensitive", "Debug = true\n", all_default},
      {"a byte-order mark is skipped", "\xEF\xBB\xBFpcie_slots = 64\n",
       with([](RuntimeConfig& c) { c.pcie_slots = 64; })},
      {"not UTF-8", "kernel_path = \"/k\xFF\"\n", all_default},
  };
  // The comparison covers every field, and an optional holding its default value is not equal to
  // an unset one.
  for (const auto& c : cases) EXPECT_EQ(RuntimeConfig::parse(c.text), c.expected) << c.what;
}

TEST(RuntimeConfig, UnsetKeysTakeTheirReadersDefaults) {
  const RuntimeConfig unset;
  EXPECT_EQ(unset.kernel_path_or_default(), "/usr/share/kelvo-sandbox/vmlinux");
  EXPECT_EQ(unset.data_base_dir_or_default(), "/var/lib/kelvo-sandbox");
  EXPECT_EQ(unset.kubeconfig_path_or_default(), "/var/lib/kubelet/kubeconfig");
  EXPECT_EQ(unset.credential_provider_config_path_or_default(), "/etc/kpx/image-credential-provider/config.json");
  // Derived from the configuration path checked just above: its directory, without "config.json".
  EXPECT_EQ(unset.credential_provider_bin_dir_or_default(), "/etc/kpx/image-credential-provider");
  EXPECT_EQ(unset.pcie_slots_or_default(), 32u);
  EXPECT_TRUE(unset.cpu_overcommit_or_default());
  EXPECT_FALSE(unset.cpu_accounting_or_default());
  EXPECT_FALSE(unset.format_overlay_or_default());

  // An explicit false must win over the default of true. The bare file name has no directory part,
  // so the binary directory comes out empty instead of falling back to the one under /etc.
  const auto set = RuntimeConfig::parse("cpu_overcommit = false\ncredential_provider_config_path = \"plain.json\"\n");
  EXPECT_FALSE(set.cpu_overcommit_or_default());
  EXPECT_EQ(set.credential_provider_bin_dir_or_default(), "");
}

// Written out rather than taken from kRuntimeConfigPath, so that a change to that constant makes
// these tests fail.
constexpr std::string_view kConfigFile = "/etc/containerd/kelvo-sandbox.toml";

TEST(RuntimeConfigFile, IsReadFromItsHostPath) {
  const platform::testing::HostTree host;
  host.holds(kConfigFile, "data_base_dir = \"/srv/kelvo\"\n");
  // Goes through the host tree's paths, so the machine's own configuration plays no part in the
  // result.
  EXPECT_EQ(RuntimeConfig::load(host.paths()).data_base_dir, "/srv/kelvo");
}

TEST(RuntimeConfigFile, MissingOrUnreadableGivesTheDefaults) {
  const platform::testing::HostTree host;
  // Nothing has been put in the tree yet, so this is the case of the missing file.
  EXPECT_EQ(RuntimeConfig::load(host.paths()), RuntimeConfig{});
  // A directory where the file should be cannot be read as one.
  std::filesystem::create_directories(host.paths()(kConfigFile));
  EXPECT_EQ(RuntimeConfig::load(host.paths()), RuntimeConfig{});
}

}  // namespace
}  // namespace kelvo::config
