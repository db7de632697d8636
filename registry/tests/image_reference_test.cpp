/*
 * Checks how image names are split into registry, repository, tag and digest, including the
 * defaults that are filled in and the error texts for names that are refused. The first test calls
 * ImageReference::parse directly and compares through the describe() overloads; the second goes
 * through the parser object from standard_reference_parser and looks at its string form and error
 * message.
 */
#include "registry/image_reference.hpp"

#include <string>
#include <variant>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace kelvo::registry {
namespace {

const std::string kHex64(64, 'a');

struct ParseCase {
  std::string name;
  std::string text;
  // registry, repository, tag, digest; or the error's display text.
  std::variant<ImageReference, std::string> expected;
};

// A missing tag or digest prints as "-", so "app@sha256:..." visibly has no tag rather than a
// default one. The "error: " prefix keeps refusals apart from parsed forms.
std::string describe(const std::expected<ImageReference, ImageReferenceError>& parsed) {
  if (!parsed) return "error: " + to_string(parsed.error());
  return fmt::format("{} | {} | {} | {}", parsed->registry, parsed->repository, parsed->tag.value_or("-"),
                     parsed->digest.value_or("-"));
}

std::string describe(const std::variant<ImageReference, std::string>& expected) {
  if (const auto* error = std::get_if<std::string>(&expected)) return "error: " + *error;
  // Wrapping the expected value in std::expected sends it through the overload above, so both
  // sides of the comparison are formatted by the same code.
  return describe(std::expected<ImageReference, ImageReferenceError>(std::get<ImageReference>(expected)));
}

// Without a host the registry is docker.io, where a single component gains "library/";
// localhost/app gains nothing. "latest" is filled in only when there is neither tag nor digest.
// The 255-character limit leaves out the host but counts the prefix: 248 + 8 for "library/" is 256
// and is refused. A digest of 31 hex digits fails the general format, while 40 digits pass it and
// then fail the length for sha256. Upper-case hex is accepted here, although parse_digest refuses
// it.
TEST(ImageReference, ParsesNamesIntoRegistryRepositoryTagAndDigest) {
  const std::string digest = "sha256:" + kHex64;
  const std::vector<ParseCase> cases{
      {"one component", "busybox", ImageReference{"docker.io", "library/busybox", "latest", {}}},
      {"two components, no host", "team/app", ImageReference{"docker.io", "team/app", "latest", {}}},
      {"localhost", "localhost/app", ImageReference{"localhost", "app", "latest", {}}},
      {"localhost with a port", "localhost:5000/app:v1", ImageReference{"localhost:5000", "app", "v1", {}}},
      {"a dotted host", "registry.example/team/app:1.2", ImageReference{"registry.example", "team/app", "1.2", {}}},
      {"the default registry named", "docker.io/busybox", ImageReference{"docker.io", "library/busybox", "latest", {}}},
      {"the legacy name", "index.docker.io/team/app", ImageReference{"docker.io", "team/app", "latest", {}}},
      {"digest without tag", "app@" + digest, ImageReference{"docker.io", "library/app", {}, digest}},
      {"tag and digest", "app:v1@" + digest, ImageReference{"docker.io", "library/app", "v1", digest}},
      {"upper-case hex", "app@sha256:" + std::string(64, 'F'),
       ImageReference{"docker.io", "library/app", {}, "sha256:" + std::string(64, 'F')}},
      {"upper case in a first component that is not a registry", "Team/app",
       ImageReference{"docker.io", "Team/app", "latest", {}}},
      {"128-character tag", "app:" + std::string(128, 't'),
       ImageReference{"docker.io", "library/app", std::string(128, 't'), {}}},
      {"255-byte repository", "r.example/" + std::string(255, 'a'),
       ImageReference{"r.example", std::string(255, 'a'), "latest", {}}},
      {"empty", "", std::string("repository name must have at least one component")},
      {"upper case in the path", "team/App", std::string("invalid reference format")},
      {"129-character tag", "app:" + std::string(129, 't'), std::string("invalid reference format")},
      {"trailing newline", "app\n", std::string("invalid reference format")},
      {"trailing blank", "app ", std::string("invalid reference format")},
      {"31 hex digits", "app@sha256:" + std::string(31, 'a'), std::string("invalid reference format")},
      {"40 hex digits", "app@sha256:" + std::string(40, 'a'), std::string("invalid checksum digest length")},
      {"sha1", "app@sha1:" + std::string(40, 'a'), std::string("unsupported digest algorithm")},
      {"256-byte repository", "r.example/" + std::string(256, 'a'),
       std::string("repository name must not be more than 255 characters")},
      {"248 bytes become 256 with the official prefix", std::string(248, 'a'),
       std::string("repository name must not be more than 255 characters")},
      {"too long wins over a bad digest", "r.example/" + std::string(256, 'a') + "@sha1:" + std::string(40, 'a'),
       std::string("repository name must not be more than 255 characters")},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(describe(ImageReference::parse(c.text)), describe(c.expected)) << c.name;
  }
}

// The parser object must apply the same defaults as ImageReference::parse, so busybox:1.36 comes
// back with its registry and library/ written out. Its error message must be the display text
// alone, with nothing put in front.
TEST(ImageReference, TheStandardParserGivesTheSameFormsAndTheDisplayTexts) {
  const auto& parser = *standard_reference_parser();
  const auto parsed = parser.parse("busybox:1.36");
  // ASSERT ends the test here, because the next line dereferences the result.
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->to_string(), "docker.io/library/busybox:1.36");
  const auto refused = parser.parse("app@sha1:" + std::string(40, 'a'));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "unsupported digest algorithm");
}

}  // namespace
}  // namespace kelvo::registry
