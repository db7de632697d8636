/*
 * A table of error values and the exact text each one prints, covering the RegistryError
 * alternatives one after another. Other code and tests can compare these strings, so a wording
 * change has to be made here too.
 */
#include <gtest/gtest.h>

#include "registry/registry_error.hpp"

namespace kelvo::registry {
namespace {

TEST(RegistryError, EveryVariantDisplaysItsText) {
  using E = RegistryError;
  // Some rows fix edge cases. A line break in an image ID is printed as an escape, a wrapped cause
  // follows its context after ": ", a status without a known name gets a placeholder, and an empty
  // body still leaves the trailing ": " in place.
  const std::vector<std::pair<RegistryError, std::string>> cases{
      {E::InvalidReference{"x"}, "invalid image reference: x"},
      {E::ImageIdReference{"sha256:0\n"},
       "image reference \"sha256:0\\n\" is an image ID, which names no repository; reference the image by "
       "repository, for example repo@sha256:<manifest digest>"},
      {E::Http{platform::Error("connect", platform::Error("refused"))}, "connect: refused"},
      {E::Status{404, "https://r.example/v2/x/manifests/y", "{\"errors\":[]}"},
       "registry returned 404 Not Found for https://r.example/v2/x/manifests/y: {\"errors\":[]}"},
      {E::Status{599, "https://r.example/v2/", "gone"},
       "registry returned 599 <unknown status code> for https://r.example/v2/: gone"},
      {E::Status{401, "u", ""}, "registry returned 401 Unauthorized for u: "},
      {E::Auth{"no token"}, "token exchange failed: no token"},
      {E::Parse{"eof"}, "parse error: eof"},
      {E::PlatformNotFound{"arm64"}, "no linux/arm64 platform in index"},
      {E::DigestMismatch{"sha256:a", "sha256:b"}, "digest mismatch: expected sha256:a, got sha256:b"},
      {E::SizeMismatch{10, 12}, "size mismatch: expected 10 bytes, got 12"},
      {E::BodyTooLarge{4194304, "u"}, "registry body exceeded 4194304-byte cap for u"},
      {E::Ingest{"write"}, "ingest blob: write"},
  };
  for (const auto& [error, text] : cases) EXPECT_EQ(error.to_string(), text);
}

}  // namespace
}  // namespace kelvo::registry
