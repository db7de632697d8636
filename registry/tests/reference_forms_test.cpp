/*
 * These tests check how an image reference is turned into its normal form and into a form pinned
 * to a given digest, and which media types count as an index. The table test supplies a parser
 * with fixed answers, so its expectations do not depend on real parsing rules, while a second test
 * runs the same two functions with the standard parser. Both functions return either text or an
 * error, and the tests compare the error's text as well.
 */
#include "registry/reference_forms.hpp"

#include <gtest/gtest.h>

#include "registry/tests/table_parser.hpp"

namespace kelvo::registry {
namespace {

// kDigest appears inside inputs and kOtherDigest is the digest to pin to. They differ so that a
// pinned result shows which of the two was used.
const std::string kDigest = "sha256:" + std::string(64, 'a');
const std::string kOtherDigest = "sha256:" + std::string(64, 'b');

// Built on first use and then shared by reference. Each row maps an input to a parsed reference or
// to an error message. The quoted input in the test below has no row, and the message expected for
// it is "invalid reference format".
const testing::TableParser& parser() {
  static const testing::TableParser table({
      {"busybox", ImageReference{"registry.example", "library/busybox", "latest", std::nullopt}},
      {"busybox:1.36", ImageReference{"registry.example", "library/busybox", "1.36", std::nullopt}},
      {"busybox:1.36@" + kDigest, ImageReference{"registry.example", "library/busybox", "1.36", kDigest}},
      {"busybox@" + kDigest, ImageReference{"registry.example", "library/busybox", std::nullopt, kDigest}},
      {"Upper/Case", std::string("repository name must be lowercase")},
  });
  return table;
}

struct FormCase {
  std::string name;
  std::string input;
  std::string normal;  // what normalize_image_reference gives, or its error text
  std::string pinned;  // what pinned_image_reference(input, kOtherDigest) gives, or its error text
};

TEST(ImageReferenceForms, NormalAndPinnedFormsFollowTheTable) {
  // With "busybox:1.36@" and kDigest, the normal form drops the tag and keeps kDigest, while the
  // pinned form drops both and ends in kOtherDigest. A bare digest is an image ID: normalizing
  // returns it untouched, but pinning must fail because there is no repository to attach a digest
  // to.
  const std::vector<FormCase> cases{
      {"tag only, defaults filled in", "busybox", "registry.example/library/busybox:latest",
       "registry.example/library/busybox@" + kOtherDigest},
      {"explicit tag kept", "busybox:1.36", "registry.example/library/busybox:1.36",
       "registry.example/library/busybox@" + kOtherDigest},
      {"tag and digest: the tag goes", "busybox:1.36@" + kDigest, "registry.example/library/busybox@" + kDigest,
       "registry.example/library/busybox@" + kOtherDigest},
      {"digest only", "busybox@" + kDigest, "registry.example/library/busybox@" + kDigest,
       "registry.example/library/busybox@" + kOtherDigest},
      {"image id: unchanged, never parsed, never pinned", kDigest, kDigest,
       "image reference \"" + kDigest +
           "\" is an image ID, which names no repository; reference the image by repository, for example "
           "repo@sha256:<manifest digest>"},
      {"parse error names the input and the parser's message", "Upper/Case",
       "invalid image reference: \"Upper/Case\": repository name must be lowercase",
       "invalid image reference: \"Upper/Case\": repository name must be lowercase"},
      {"a quote in the input is escaped", "bad\"ref",
       "invalid image reference: \"bad\\\"ref\": invalid reference format",
       "invalid image reference: \"bad\\\"ref\": invalid reference format"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto normal = normalize_image_reference(parser(), c.input);
    // Value and error text go through one string, so a row can expect success or failure without a
    // separate flag, and an unexpected error prints its message.
    EXPECT_EQ(normal ? *normal : normal.error().to_string(), c.normal);
    const auto pinned = pinned_image_reference(parser(), c.input, kOtherDigest);
    EXPECT_EQ(pinned ? *pinned : pinned.error().to_string(), c.pinned);
  }
}

// Here docker.io takes the place of the table's registry.example. The same bad input also gives a
// more general message than the table's, because the text after the quoted input comes from the
// parser.
TEST(ImageReferenceForms, TheStandardParserFillsInTheDefaultRegistry) {
  const auto& standard = *standard_reference_parser();
  // A result that holds an error never equals a string, so this comparison also checks for
  // success.
  EXPECT_EQ(normalize_image_reference(standard, "busybox"), "docker.io/library/busybox:latest");
  EXPECT_EQ(pinned_image_reference(standard, "busybox:1.36", kOtherDigest),
            "docker.io/library/busybox@" + kOtherDigest);
  EXPECT_EQ(normalize_image_reference(standard, kDigest), kDigest);
  const auto refused = normalize_image_reference(standard, "Upper/Case");
  ASSERT_FALSE(refused);
  EXPECT_TRUE(std::holds_alternative<RegistryError::InvalidReference>(refused.error().value));
  EXPECT_EQ(refused.error().to_string(), "invalid image reference: \"Upper/Case\": invalid reference format");
}

// Both index types, OCI and Docker, are paired with the single-manifest type of the same family,
// which must not match; an empty media type is not an index either.
TEST(ImageReferenceForms, IndexMediaTypes) {
  const std::vector<std::pair<std::string, bool>> cases{
      {"application/vnd.oci.image.index.v1+json", true},
      {"application/vnd.docker.distribution.manifest.list.v2+json", true},
      {"application/vnd.oci.image.manifest.v1+json", false},
      {"application/vnd.docker.distribution.manifest.v2+json", false},
      {"", false},
  };
  for (const auto& [media_type, index] : cases) EXPECT_EQ(is_index_media_type(media_type), index) << media_type;
}

}  // namespace
}  // namespace kelvo::registry
