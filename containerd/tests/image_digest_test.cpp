/*
 * Checks the digest helpers on fixed inputs, without a containerd. Chain ids are tested first from
 * lists of diff ids, then through image configurations whose JSON supplies such a list, so both
 * tables share the expected values defined at the top. The remaining tests cover the comparison of
 * a digest as text and the label rules that mark an image as a placeholder. Error texts are
 * compared in full almost throughout, so rewording one breaks a row here.
 */
#include "containerd/image_digest.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "annotations/keys.hpp"

namespace kelvo::containerd {
namespace {

const std::string kA = "sha256:" + std::string(64, 'a');
const std::string kB = "sha256:" + std::string(64, 'b');
const std::string kC = "sha256:" + std::string(64, 'c');
// sha256 of "<kA> <kB>", and of that digest, a blank and kC (Python's hashlib).
const std::string kAB = "sha256:ccd722928bd92476ba1745586fed6e45a102504185ad88cd89e01ff116fd146c";
// Each step hashes the chain id so far together with the next diff id, so this value builds on kAB
// and not on kA and kB directly.
const std::string kABC = "sha256:c1377126441fb2f5ec2c21ae2a60255331d639e830f0ee1b40a36e52d4c40588";
// sha256 of "md5:00 <kB>".
const std::string kBadBottomB = "sha256:13417987fdb56c86f8ad79453ad2933dfd80d6df1b2281f8b691d4b423ef39b2";
const std::string kEmptyDigest = "sha256:e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

TEST(ImageDigest, Sha256DigestOfKnownInputs) {
  EXPECT_EQ(sha256_digest(std::string_view()), kEmptyDigest);
  EXPECT_EQ(sha256_digest(std::string_view("abc")),
            "sha256:ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(ImageDigest, ChainIds) {
  // Ends in a colon and a blank; each row appends the refused id exactly as it was given.
  const std::string algorithm_error = R"(invalid chain_id: algorithm must be one of ["sha256", "sha384", "sha512"]: )";
  struct Case {
    std::vector<std::string> diff_ids;
    std::string text;   // the chain id's text form when accepted
    std::string error;  // the error otherwise
  };
  const std::string upper_hex = "sha256:" + std::string(64, 'F');
  // A single diff id is its own chain id and is not hashed: kA gives kA, while kA and kB give kAB.
  // The algorithm name is matched with its case, so "SHA256" is refused. The hex may be of any
  // length above zero, as "sha512:abc" shows, but must consist of hex digits.
  const Case cases[] = {
      {{kA}, kA, ""},
      {{kA, kB}, kAB, ""},
      {{kA, kB, kC}, kABC, ""},
      {{std::string(64, 'd')}, "sha256:" + std::string(64, 'd'), ""},
      {{"sha512:abc"}, "sha512:abc", ""},
      {{upper_hex}, upper_hex, ""},
      {{"md5:0123456789abcdef"}, "", algorithm_error + "md5:0123456789abcdef"},
      {{"SHA256:" + std::string(64, 'a')}, "", algorithm_error + "SHA256:" + std::string(64, 'a')},
      {{":" + std::string(64, 'a')}, "", algorithm_error + ":" + std::string(64, 'a')},
      {{"sha256:"}, "", "invalid chain_id: empty hex portion"},
      {{"sha256:xyz"}, "", "invalid chain_id: hex portion contains non-hex characters: sha256:xyz"},
      // Only the final value is checked: a bad bottom diff id is hashed unchanged.
      {{"md5:00", kB}, kBadBottomB, ""},
      {{}, "", "diff_ids must not be empty"},
  };
  for (const auto& c : cases) {
    const std::string label = testing::PrintToString(c.diff_ids);
    auto id = compute_chain_ids(c.diff_ids);
    // An empty error text marks a row that must succeed.
    if (!c.error.empty()) {
      ASSERT_FALSE(id) << label;
      EXPECT_EQ(id.error().to_string(), c.error) << label;
    } else {
      ASSERT_TRUE(id) << label << ": " << id.error().to_string();
      EXPECT_EQ(id->to_string(), c.text) << label;
    }
  }
  auto upper = compute_chain_ids(std::vector{upper_hex});
  ASSERT_TRUE(upper);
  // The case of the hex is kept in the field as well, not just in the text form.
  EXPECT_EQ(upper->hex, std::string(64, 'F'));
}

// Puts the given members after a valid architecture and os, so a row can leave out, add or repeat
// fields. Passing another "os" yields the duplicate field case.
std::string config_with(const std::string& members) {
  return R"({"architecture": "arm64", "os": "linux", )" + members + "}";
}

TEST(ImageDigest, ImageConfigurationGivesTheTopChainId) {
  struct Case {
    std::string config;
    std::string result;  // chain id text, or the whole error
  };
  const std::string rootfs = R"("rootfs": {"type": "layers", "diff_ids": [")" + kA + R"(", ")" + kB + R"("]})";
  // Members that the chain id does not need, even unknown ones or a null history, must not disturb
  // the result. A known member of the wrong type is still refused, as the "config" row with an
  // array shows.
  const Case cases[] = {
      {config_with(rootfs), kAB},
      {config_with(R"("created": "2024-01-01T00:00:00Z", "config": {"Env": ["A=1"]}, "history": [{"created_by": "x"}],)"
                   R"( "unknown": {"deep": [1, 2]}, )" +
                   rootfs),
       kAB},
      {config_with(R"("history": null, )" + rootfs), kAB},
      {R"({"architecture": "arm64", "os": "linux"})", "parse OCI image configuration: missing field `rootfs`"},
      {R"({"os": "linux", )" + rootfs + "}", "parse OCI image configuration: missing field `architecture`"},
      {config_with(R"("rootfs": {"type": "layers"})"), "parse OCI image configuration: missing field `diff_ids`"},
      {config_with(R"("rootfs": {"type": "layers", "diff_ids": []})"), "diff_ids must not be empty"},
      {config_with(R"("os": "linux", )" + rootfs), "parse OCI image configuration: duplicate field `os`"},
      {config_with(rootfs) + R"( {"a": 1})", ""},
      {config_with(R"("config": [], )" + rootfs),
       "parse OCI image configuration: invalid type for field `config`: expected an object"},
  };
  for (const auto& c : cases) {
    auto id = parse_image_configuration(c.config);
    // The result text picks the check: a digest means success, an empty text means input left over
    // after the object, and anything else is the complete error.
    if (c.result.starts_with("sha256:")) {
      ASSERT_TRUE(id) << c.config << ": " << id.error().to_string();
      EXPECT_EQ(id->to_string(), c.result);
    } else if (c.result.empty()) {
      ASSERT_FALSE(id) << c.config;
      // For leftover input only the outer message and the ending of the full text are fixed; what
      // stands between them is left open.
      EXPECT_EQ(id.error().message(), "parse OCI image configuration");
      EXPECT_TRUE(id.error().to_string().ends_with("expected end of input")) << id.error().to_string();
      ASSERT_NE(id.error().cause(), nullptr);
    } else {
      ASSERT_FALSE(id) << c.config;
      EXPECT_EQ(id.error().to_string(), c.result);
    }
  }
}

TEST(ImageDigest, VerifyDigestComparesTheExactText) {
  // The empty input matches its own digest, so it is treated like any other content.
  EXPECT_TRUE(verify_digest("", kEmptyDigest));
  std::string upper = kEmptyDigest;
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // The loop raised the prefix too. Putting it back leaves the case of the hex letters as the sole
  // difference, and that must be enough for a mismatch.
  upper.replace(0, 7, "sha256:");
  auto mismatch = verify_digest("", upper);
  ASSERT_FALSE(mismatch);
  EXPECT_EQ(mismatch.error().to_string(), "digest mismatch: expected " + upper + ", got " + kEmptyDigest);
  EXPECT_FALSE(verify_digest("x", kEmptyDigest));
}

TEST(ImageDigest, EncryptedPullPlaceholderNeedsBothLabelsAndAMatchingTarget) {
  const std::string original_key = annotations::annotation_key("original-manifest");
  const std::string synthetic_key = annotations::annotation_key("synthetic-manifest");
  struct Case {
    bool original;
    bool synthetic;
    std::optional<std::string> target;
    bool placeholder;
  };
  // Only the first row qualifies: both labels are present and the target equals the synthetic
  // label's digest, kB. The others lack a label, lack a target, or point at kC although both
  // labels are there.
  const Case cases[] = {
      {true, true, kB, true},  {false, true, kB, false}, {true, false, kB, false}, {true, true, std::nullopt, false},
      {true, true, kC, false},
  };
  for (const auto& c : cases) {
    ::containerd::services::images::v1::Image image;
    image.set_name("registry.example/app:1");
    if (c.original) (*image.mutable_labels())[original_key] = kA;
    if (c.synthetic) (*image.mutable_labels())[synthetic_key] = kB;
    if (c.target) image.mutable_target()->set_digest(*c.target);
    // A placeholder yields the digest from its original label, not the one it points at.
    EXPECT_EQ(original_manifest_for(image), c.placeholder ? std::optional(kA) : std::nullopt);
    EXPECT_EQ(is_synthetic_of(image, kA), c.placeholder);
    // Asking with the synthetic digest itself is false in each row, even for a true placeholder:
    // the argument is compared with the original, not with the target.
    EXPECT_FALSE(is_synthetic_of(image, kB));
  }
}

}  // namespace
}  // namespace kelvo::containerd
