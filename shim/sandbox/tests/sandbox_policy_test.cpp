/*
 * Checks how a pod's policy annotation becomes the policy text for the guest agent. The value is
 * decoded as strict base64, decompressed when it begins with the gzip magic, held to a size cap
 * and required to be UTF-8; a confidential pod must also end up with a non-empty policy. A table
 * covers what is accepted and the exact error of each refusal, and two further tests cover the cap
 * itself and the memory spent on input that expands far beyond it.
 */
#include "shim/sandbox/sandbox_policy.hpp"

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "platform/testing/log_capture.hpp"
#include "shim/sandbox/tests/policy_encoding.hpp"

namespace kelvo::shim::sandbox {
namespace {

using Annotations = google::protobuf::Map<std::string, std::string>;
using testing::base64;
using testing::gzip_of;

// Expected for a missing annotation, an empty one and one that decompresses to nothing alike.
constexpr std::string_view kConfidentialNeedsPolicy =
    "confidential-sandbox requires the kelvo-sandbox.io/policy annotation; a policy is required in confidential mode "
    "(default-deny is enforced)";

// nullopt leaves the annotation out, while an empty string sets it to an empty value. The resolver
// treats the two differently in what it logs.
Annotations with_policy(std::optional<std::string> value) {
  Annotations annotations;
  if (value) annotations["kelvo-sandbox.io/policy"] = *value;
  return annotations;
}

TEST(SandboxPolicy, ResolvesOrRefusesTheAnnotation) {
  struct Case {
    std::string label;
    std::optional<std::string> value;
    bool confidential;
    std::string policy;  // when accepted
    std::string error;   // the other-kind text, when refused
  };
  const std::string text = "package agent\ndefault allow := false\n";
  // In the base64 refusals the length is checked first: "eHh4\neHg=" has 9 characters, no multiple
  // of 4, while "eHh\neHg=" has 8 and so gets as far as the newline, byte 10 at offset 3. In
  // "eHl=" the three symbols carry 18 bits for two bytes; 'l' is symbol 37, binary 100101, and its
  // last two bits should be zero.
  const Case cases[] = {
      {"absent, isolated", std::nullopt, false, "", ""},
      {"absent, confidential", std::nullopt, true, "", std::string(kConfidentialNeedsPolicy)},
      {"plain base64", base64(text), true, text, ""},
      {"gzip", base64(gzip_of(3, 'x')), false, "xxx", ""},
      {"two gzip members", base64(gzip_of(2, 'a') + gzip_of(1, 'b')), false, "aab", ""},
      {"empty, isolated", "", false, "", ""},
      // An empty policy is the agent's permit-all default: never for a confidential pod.
      {"empty, confidential", "", true, "", std::string(kConfidentialNeedsPolicy)},
      {"empty gzip, confidential", base64(gzip_of(0, 'x')), true, "", std::string(kConfidentialNeedsPolicy)},
      {"one magic byte is no gzip", base64("\x1f"), false, "\x1f", ""},
      {"no padding", "eHh4eA", false, "", "decode policy annotation: invalid input length 6"},
      {"embedded newline", "eHh4\neHg=", false, "", "decode policy annotation: invalid input length 9"},
      {"newline in a quantum", "eHh\neHg=", false, "", "decode policy annotation: invalid byte 10, offset 3"},
      {"non-zero trailing bits", "eHl=", false, "", "decode policy annotation: invalid last symbol 108, offset 2"},
      {"url alphabet", "-_8=", false, "", "decode policy annotation: invalid byte 45, offset 0"},
      {"magic without a gzip stream", base64("\x1f\x8bnot gzip"), false, "",
       "decompress policy annotation: unknown compression method"},
      {"truncated gzip", base64(gzip_of(100, 'x').substr(0, 15)), false, "",
       "decompress policy annotation: unexpected end of file"},
      {"gzip with trailing junk", base64(gzip_of(1, 'x') + "junk"), false, "",
       "decompress policy annotation: incorrect header check"},
      {"invalid UTF-8", base64("ok\xff"), false, "",
       "policy envelope is not valid UTF-8: invalid utf-8 sequence of 1 bytes from index 2"},
      {"truncated UTF-8", base64("ok\xe2\x82"), false, "",
       "policy envelope is not valid UTF-8: incomplete utf-8 byte sequence from index 2"},
  };
  for (const auto& c : cases) {
    // A capture for each case, so that the permit-all line of one cannot be counted for another.
    platform::testing::LogCapture logs;
    const auto resolved = resolve_sandbox_policy(with_policy(c.value), c.confidential);
    // An empty error text marks a case that has to be accepted.
    if (c.error.empty()) {
      ASSERT_TRUE(resolved) << c.label << ": " << resolved.error().to_string();
      EXPECT_EQ(*resolved, c.policy) << c.label;
    } else {
      ASSERT_FALSE(resolved) << c.label;
      EXPECT_EQ(resolved.error(), SandboxError::other(c.error)) << c.label << ": " << resolved.error().text();
    }
    // The line belongs to a missing annotation on a pod that is not confidential. An annotation
    // that is present but empty resolves to the same empty policy without it.
    EXPECT_EQ(logs.contains("CreateSandbox: no policy annotation, agent will use permit-all default"),
              !c.value && !c.confidential)
        << c.label;
  }
}

// The cap is inclusive: 4194304 bytes pass and 4194305 are refused. It applies to the decompressed
// size; the compressed annotation is far smaller in both cases.
TEST(SandboxPolicy, DecompressesUpToExactlyFourMebibytes) {
  const auto at_cap = resolve_sandbox_policy(with_policy(base64(gzip_of(kMaxPolicyBytes, 'p'))), true);
  ASSERT_TRUE(at_cap) << at_cap.error().to_string();
  EXPECT_EQ(at_cap->size(), kMaxPolicyBytes);

  const auto over = resolve_sandbox_policy(with_policy(base64(gzip_of(kMaxPolicyBytes + 1, 'p'))), true);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().to_string(), "Other: decompressed policy exceeds 4194304 bytes");
}

TEST(SandboxPolicy, AGigabyteBombIsRefusedWithinABoundedMemory) {
  // Built before the fork, so that the memory used in making it does not raise the child's peak
  // between the two readings.
  const auto annotations = with_policy(base64(gzip_of(std::uint64_t(1) << 30, '\0')));
  // Peak memory is per process: measure in a child of its own.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // A failed assertion in the child would not reach the parent, so the result travels as an exit
  // code: 2 when the input was not refused for its size, 3 when the peak grew too much, 0
  // otherwise. _exit keeps the child from going on with the remaining tests.
  if (child == 0) {
    rusage before{};
    ::getrusage(RUSAGE_SELF, &before);
    const auto resolved = resolve_sandbox_policy(annotations, false);
    rusage after{};
    ::getrusage(RUSAGE_SELF, &after);
    // ru_maxrss is a high-water mark in KiB on Linux, so the difference is how far the call raised
    // the peak, even if the memory was freed again. The limit of 16 * 1024 KiB is 16 MiB, four
    // times the policy cap.
    const long growth_kib = after.ru_maxrss - before.ru_maxrss;
    const bool refused = !resolved && resolved.error().text() == "decompressed policy exceeds 4194304 bytes";
    ::_exit(!refused ? 2 : growth_kib >= 16 * 1024 ? 3 : 0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // A child killed by a signal, for instance for running out of memory, has no exit code and fails
  // here.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_NE(WEXITSTATUS(status), 2) << "the bomb was not refused for its size";
  EXPECT_NE(WEXITSTATUS(status), 3) << "peak memory grew by 16 MiB or more";
  // Catches an exit code other than the two named above.
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace kelvo::shim::sandbox
