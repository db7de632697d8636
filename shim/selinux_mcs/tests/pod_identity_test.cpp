#include "shim/selinux_mcs/pod_identity.hpp"

#include <gtest/gtest.h>

#include "shim/csi/volume_paths.hpp"

namespace kelvo::shim::selinux_mcs {
namespace {

constexpr std::string_view kUid = "0123456789abcdef";

oci::Spec annotated(std::optional<std::string> uid) {
  oci::Spec spec;
  spec.annotations.emplace();
  if (uid) (*spec.annotations)[std::string(csi::kSandboxUidAnnotation)] = *uid;
  return spec;
}

TEST(PodIdentity, ASpecWithoutThePodUidIsRefused) {
  const auto refused = require_pod_identity(csi::pod_uid_from_spec(annotated(std::nullopt)));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().to_string(), kNoPodIdentity);
  EXPECT_EQ(kNoPodIdentity.size(), 150u);
  EXPECT_FALSE(require_pod_identity(csi::pod_uid_from_spec(oci::Spec{})));
}

TEST(PodIdentity, AnInvalidPodUidFailsWithItsValidationCause) {
  const auto refused = require_pod_identity(csi::pod_uid_from_spec(annotated("abc")));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().to_string(),
            "Create: invalid io.kubernetes.cri.sandbox-uid annotation: abc: sandbox id must be at least 12 bytes (got 3)");
  const platform::Error* inner = refused.error().cause();
  ASSERT_NE(inner, nullptr);
  EXPECT_EQ(inner->message(), "invalid io.kubernetes.cri.sandbox-uid annotation: abc");
  ASSERT_NE(inner->cause(), nullptr);
  EXPECT_EQ(inner->cause()->message(), "sandbox id must be at least 12 bytes (got 3)");

  const auto accepted = require_pod_identity(csi::pod_uid_from_spec(annotated(std::string(kUid))));
  ASSERT_TRUE(accepted) << accepted.error().to_string();
  EXPECT_EQ(accepted->full(), kUid);
}

TEST(PodIdentity, PodRootIsTheKubeletPodDirectoryOfPrintableUidsOnly) {
  const std::pair<std::string, std::string> cases[] = {
      {std::string(kUid), "/var/lib/kubelet/pods/0123456789abcdef/"},
      {"a\x01" "b", "pod_root contains non-ASCII or control characters: \"/var/lib/kubelet/pods/a\\u{1}b/\""},
      {"..", "pod_root contains path traversal: \"/var/lib/kubelet/pods/../\""},
      {"a/../../etc", "pod_root contains path traversal: \"/var/lib/kubelet/pods/a/../../etc/\""},
  };
  for (const auto& [uid, expected] : cases) {
    const auto root = pod_root(uid);
    EXPECT_EQ(root ? (*root)->path() : root.error().to_string(), expected) << uid;
  }
}

}  // namespace
}  // namespace kelvo::shim::selinux_mcs
