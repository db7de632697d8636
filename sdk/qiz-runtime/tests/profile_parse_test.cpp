/*
 * Feeds config and credentials file contents to ConfigSections::parse and compares the outcome as
 * plain text. The main test is a table: render flattens the parsed sections, or the error, into
 * one string, and records does the same for the captured log, so a row states both what is kept
 * and what is reported as dropped. Both helpers sort, since hash order would otherwise make the
 * results vary. The remaining tests cover key lookup, log fields, the merging of headers that name
 * one section, and a large input.
 */
#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "platform/log/level.hpp"
#include "platform/testing/log_capture.hpp"
#include "sdk/qiz-runtime/env_config/config_sections.hpp"

namespace qiz::runtime::env_config {
namespace {

// The kind decides which header rules apply, and the path appears in error messages, so the
// expected texts below repeat it.
LoadedProfileFile config(std::string contents) {
  return {ProfileFileKind::Config, "/home/u/.qiz/config", std::move(contents)};
}
LoadedProfileFile credentials(std::string contents) {
  return {ProfileFileKind::Credentials, "/home/u/.qiz/credentials", std::move(contents)};
}

// One sorted line per property and sub-property, or the error's display form.
std::string render(const std::expected<ConfigSections, EnvConfigParseError>& parsed) {
  // An error replaces the whole result: sections read before the faulty line, or from an earlier
  // file, do not show up.
  if (!parsed) return parsed.error().to_string();
  std::vector<std::string> lines;
  const auto add_sections = [&](std::string_view kind, const auto& sections) {
    for (const auto& [name, section] : sections) {
      for (const auto& [key, property] : section.properties()) {
        // Prints the key held in the property, not the map's key, so the table can see in which
        // case it was stored.
        lines.push_back(fmt::format("{} {}: {}={}", kind, name, property.key, property.value));
      }
    }
  };
  add_sections("profile", parsed->profiles);
  add_sections("sso-session", parsed->sso_sessions);
  // Sections of other kinds are kept flat, with section, property and sub-property joined in the
  // key, as in "[plugins p1].svc.url".
  for (const auto& [key, value] : parsed->other_sections.entries()) lines.push_back(key.to_string() + "=" + value);
  std::ranges::sort(lines);
  std::string text;
  // Ends each entry with a bar because values can contain newlines themselves, as a continued
  // property does.
  for (const auto& line : lines) text += line + "|";
  return text;
}

// Sorted: the properties of one section are visited in hash order.
std::vector<std::string> records(const kelvo::platform::testing::LogCapture& log) {
  std::vector<std::string> texts;
  for (const auto& line : log.lines()) {
    // Includes level and target, so a row also pins down which part of the parser reported the
    // problem.
    texts.push_back(fmt::format("{} {}: {}", kelvo::platform::log::level_name(line.level), line.target, line.message));
  }
  std::ranges::sort(texts);
  return texts;
}

// Leaving records out is a check too: such a row demands that nothing at all is logged.
struct ParseCase {
  std::string_view name;
  std::vector<LoadedProfileFile> files;
  std::string expected;
  std::vector<std::string> records = {};
};

// Log target of the normalising step, where sections and keys with unusable names are dropped with
// a warning instead of an error.
constexpr std::string_view kNormalize = "qiz_runtime::env_config::normalize";

std::string warning(std::string_view message) { return fmt::format("WARN {}: {}", kNormalize, message); }

TEST(QizRuntimeProfileParse, EdgeCases) {
  const ParseCase cases[] = {
      {"property before any header, counting comment and empty lines",
       {config("# note\n\n; note\nregion = a\n[default]\n")},
       "error parsing /home/u/.qiz/config on line 4:\n  Expected a profile definition"},
      {"header without a bracket",
       {config("[default]\nregion = a\n[profile b\n")},
       "error parsing /home/u/.qiz/config on line 3:\n  Profile definition must end with ']'"},
      {"hash inside the brackets",
       {config("[profile a#b]\n")},
       "error parsing /home/u/.qiz/config on line 1:\n  Profile definition must end with ']'"},
      {"comment after a header",
       {config("[default] # note\nregion = a\n[profile b];x\nregion = b")},
       "profile b: region=b|profile default: region=a|"},
      {"indented comment after a property is appended",
       {config("[default]\nregion = a\n  # note\n")},
       "profile default: region=a\n# note|"},
      {"indented comment after a header",
       {config("[default]\n  # note\n")},
       "error parsing /home/u/.qiz/config on line 2:\n  Expected a property definition, found continuation"},
      {"comments in values need white space before them",
       {config("[default]\na = a#2\nb = x ;note\nc = y\xC2\xA0#note\nd = # note\ne = 1=2\n")},
       "profile default: a=a#2|profile default: b=x|profile default: c=y\xC2\xA0|profile default: d=|"
       "profile default: e=1=2|"},
      {"upper-case key stored lower-case", {config("[default]\nRegion = a\n")}, "profile default: region=a|"},
      {"config file: the prefixed default wins",
       {config("[default]\nregion = a\n[profile default]\nregion = b\n")},
       "profile default: region=b|",
       {warning("profile `[default]` ignored because `[profile default]` was found which takes priority")}},
      {"credentials file: the unprefixed default wins",
       {credentials("[default]\nregion = a\n[profile default]\nregion = b\n")},
       "profile default: region=a|",
       {warning("profile `default` ignored because credential profiles must NOT begin with `profile`")}},
      {"config file: an unprefixed non-default profile is dropped",
       {config("[foo]\nregion = a\n")},
       "",
       {warning("profile [foo] ignored; sections in the QIZ config file (other than [default]) must have a prefix "
                "i.e. [profile my-profile]")}},
      {"credentials file: an unprefixed non-default profile counts",
       {credentials("[foo]\nregion = a\n")},
       "profile foo: region=a|"},
      {"credentials file: other prefixes are dropped",
       {credentials("[sso-session s]\nregion = a\n")},
       "",
       {warning("section [sso-session s] ignored; config must be in the QIZ config file rather than the credentials "
                "file")}},
      {"credentials file: a name that is not an identifier",
       {credentials("[a$b]\nregion = a\n")},
       "",
       {warning("profile [a$b] ignored because `a$b` is not a valid identifier")}},
      {"header name with an inner blank",
       {config("[profile my name]\nregion = a\n")},
       "",
       {warning("section [profile my name] ignored; `my name` is not a valid identifier")}},
      {"key that is not an identifier",
       {config("[default]\nre$gion = a\n")},
       "",
       {warning("key ignored because `re$gion` was not a valid identifier")}},
      {"sso-session section", {config("[sso-session s]\nstart = a\n")}, "sso-session s: start=a|"},
      {"sub-properties",
       {config("[plugins p1]\nsvc =\n  url = x\n  url = y\nother = bad\n")},
       "[plugins p1].svc.url=y|",
       {"TRACE qiz_runtime::env_config::property: overwriting [plugins p1].svc.url: was x, now y",
        warning("`bad` ignored because it is not a valid sub-property")}},
      {"sub-property without an equals sign",
       {config("[plugins p1]\nsvc =\n  bad\n")},
       "error parsing /home/u/.qiz/config on line 3:\n  Expected an '=' sign defining a sub-property"},
      {"sub-property without a name",
       {config("[plugins p1]\nsvc =\n  = x\n")},
       "error parsing /home/u/.qiz/config on line 3:\n  Sub-property did not have a name"},
      {"property without an equals sign",
       {config("[default]\nregion\n")},
       "error parsing /home/u/.qiz/config on line 2:\n  Expected an '=' sign defining a property"},
      {"property without a name",
       {config("[default]\n = a\n")},
       "error parsing /home/u/.qiz/config on line 2:\n  Expected a property definition, found continuation"},
      {"property without a name, unindented",
       {config("[default]\n= a\n")},
       "error parsing /home/u/.qiz/config on line 2:\n  Property did not have a name"},
      {"file without a path",
       {{ProfileFileKind::Config, std::nullopt, "region = a"}},
       "error parsing  on line 1:\n  Expected a profile definition"},
      {"CRLF removed, a last lone carriage return kept",
       {config("[default]\r\na = 1\r\nb = 2\r")},
       "profile default: a=1|profile default: b=2\r|"},
      {"byte-order mark",
       {config("\xEF\xBB\xBF[default]\nregion = a\n")},
       "error parsing /home/u/.qiz/config on line 1:\n  Expected a profile definition"},
      {"the credentials file wins key by key",
       {config("[default]\nregion = a\nout = x\n"), credentials("[default]\nregion = b\n")},
       "profile default: out=x|profile default: region=b|"},
      {"an error in the second file loses the first",
       {config("[default]\nregion = a\n"), credentials("x")},
       "error parsing /home/u/.qiz/credentials on line 1:\n  Expected a profile definition"},
  };
  for (const auto& c : cases) {
    // One capture per row, so records cannot leak into the next. The level must be trace because
    // overwriting a sub-property is logged only there.
    kelvo::platform::testing::LogCapture log("qiz_runtime=trace");
    // The files are merged in the order given, so in the rows with two files the credentials
    // values replace config values key by key.
    EXPECT_EQ(render(ConfigSections::parse(c.files, "default", {})), c.expected) << c.name;
    EXPECT_EQ(records(log), c.records) << c.name;
  }
}

TEST(QizRuntimeProfileParse, KeysAreFoundInAnyCase) {
  // The second argument selects the profile that get on the whole result reads from; profiles.at
  // reaches one by name.
  const auto parsed = ConfigSections::parse(std::vector{config("[profile dev]\nRegion = a\n")}, "dev", {});
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->get("REGION"), "a");
  EXPECT_EQ(parsed->get("region"), "a");
  EXPECT_EQ(parsed->profiles.at("dev").get("rEgIoN"), "a");
  EXPECT_EQ(parsed->get("other"), std::nullopt);
  // Selecting a profile that no file defines is not a parse error; its lookups just find nothing.
  EXPECT_EQ(ConfigSections::parse(std::vector{config("[profile dev]\nRegion = a\n")}, "prod", {})->get("region"),
            std::nullopt);
}

// The message text names only the key, so the profile has to come from the record's fields, whose
// order is fixed here as well.
TEST(QizRuntimeProfileParse, InvalidKeyRecordNamesProfileAndKey) {
  kelvo::platform::testing::LogCapture log("warn");
  // The parse still succeeds, since a bad key is dropped on its own.
  ASSERT_TRUE(ConfigSections::parse(std::vector{config("[profile dev]\nre$gion = a\n")}, "dev", {}));
  const auto lines = log.lines();
  // The sizes are asserted first because the lines below index into both lists.
  ASSERT_EQ(lines.size(), 1u);
  ASSERT_EQ(lines[0].fields.size(), 2u);
  EXPECT_EQ(lines[0].fields[0].name + "=" + lines[0].fields[0].value, "profile=dev");
  EXPECT_EQ(lines[0].fields[1].name + "=" + lines[0].fields[1].value, "key=re$gion");
}

// Headers that name one section merge in the order of their first line, so
// the later line wins whatever the hash order of the headers.
TEST(QizRuntimeProfileParse, HeadersOfOneSectionMergeInFileOrder) {
  std::string contents;
  // Each header has its own run of 1 to 24 blanks, spaces for odd counts and tabs for even ones.
  // The raw texts therefore all differ, yet every one names profile a. The last section in the
  // file sets region to 24, and that value must survive the merge.
  for (int blanks = 1; blanks <= 24; ++blanks) {
    contents += fmt::format("[profile{}a]\nregion = {}\n", std::string(blanks, blanks % 2 ? ' ' : '\t'), blanks);
  }
  const auto parsed = ConfigSections::parse(std::vector{config(contents)}, "a", {});
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->get("region"), "24");
}

TEST(QizRuntimeProfileParse, TenThousandSections) {
  std::string contents;
  // Every section has its own name and value, so the count shows that none was lost or merged, and
  // reading p9999 shows that the last one kept its own region.
  for (int i = 0; i < 10'000; ++i) contents += fmt::format("[profile p{}]\nregion = r{}\n", i, i);
  const auto parsed = ConfigSections::parse(std::vector{config(contents)}, "p9999", {});
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->profiles.size(), 10'000u);
  EXPECT_EQ(parsed->get("region"), "r9999");
}

}  // namespace
}  // namespace qiz::runtime::env_config
