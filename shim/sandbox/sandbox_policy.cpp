/*
 * Turns the policy annotation into the text of the sandbox's policy. The value passes through
 * base64 decoding, gzip inflation if the magic bytes are there, and a UTF-8 check, in that order,
 * and the first failure ends the call. A confidential sandbox is refused both when the annotation
 * is absent and when the final text is empty, since an annotation can decode or inflate to
 * nothing.
 */
#include "shim/sandbox/sandbox_policy.hpp"

#include <zlib.h>

#include <array>
#include <optional>

#include <fmt/format.h>

#include "platform/log/logger.hpp"
#include "annotations/keys.hpp"
#include "shared-types/base64.hpp"
#include "shared-types/unicode.hpp"
#include "shim/sandbox/log_target.hpp"

namespace kelvo::shim::sandbox {

namespace {

constexpr std::size_t kInflateChunk = 32 * 1024;
// zlib reads only the gzip format with this window setting.
constexpr int kGzipWindowBits = 16 + MAX_WBITS;

// Ends an initialised inflate stream on every path.
class InflateStream {
 public:
  InflateStream() = default;
  // A copy would make two destructors end the same zlib state.
  InflateStream(const InflateStream&) = delete;
  InflateStream& operator=(const InflateStream&) = delete;
  ~InflateStream() {
    if (initialised_) inflateEnd(&stream_);
  }

  bool init() { return initialised_ = inflateInit2(&stream_, kGzipWindowBits) == Z_OK; }
  z_stream* operator->() { return &stream_; }
  z_stream* get() { return &stream_; }

 private:
  z_stream stream_{};
  bool initialised_ = false;
};

// zlib does not set a message for every failure. The caller always leaves output room, so a buffer
// error here means that the input ran out in the middle of a member.
std::string zlib_message(const z_stream& stream, int code) {
  if (stream.msg != nullptr) return stream.msg;
  if (code == Z_BUF_ERROR) return "unexpected end of file";
  return fmt::format("zlib error {}", code);
}

// The gzip members of `compressed`, inflated; at most kMaxPolicyBytes + 1
// bytes are ever produced, so a bomb costs no more than that.
SandboxResult<std::string> gunzip(const std::string& compressed) {
  InflateStream stream;
  if (!stream.init()) return std::unexpected(SandboxError::other("decompress policy annotation: out of memory"));
  // zlib's input pointer is not const by default, but inflate only reads through it.
  stream->next_in = reinterpret_cast<Bytef*>(const_cast<char*>(compressed.data()));
  stream->avail_in = static_cast<uInt>(compressed.size());
  std::string out;
  out.reserve(kMaxPolicyBytes + 1);
  std::array<char, kInflateChunk> chunk;
  for (;;) {
    stream->next_out = reinterpret_cast<Bytef*>(chunk.data());
    // Room for one byte past the limit tells a policy of exactly 4194304 bytes, which is accepted,
    // from a longer one. The room is never zero, because a larger `out` has already returned.
    stream->avail_out = static_cast<uInt>(std::min(chunk.size(), kMaxPolicyBytes + 1 - out.size()));
    const int code = inflate(stream.get(), Z_NO_FLUSH);
    // The output is kept before the code is looked at, since the last bytes of a member can arrive
    // together with Z_STREAM_END.
    out.append(chunk.data(), static_cast<std::size_t>(reinterpret_cast<char*>(stream->next_out) - chunk.data()));
    if (out.size() > kMaxPolicyBytes) {
      return std::unexpected(SandboxError::other(fmt::format("decompressed policy exceeds {} bytes", kMaxPolicyBytes)));
    }
    if (code == Z_STREAM_END) {
      if (stream->avail_in == 0) break;
      // The reset leaves the input position alone and `out` keeps growing, so the size limit
      // covers all members together. Trailing bytes that do not form a gzip member fail the whole
      // policy.
      inflateReset(stream.get());  // another member follows
      continue;
    }
    if (code != Z_OK) {
      return std::unexpected(SandboxError::other("decompress policy annotation: " + zlib_message(*stream.get(), code)));
    }
  }
  out.shrink_to_fit();
  return out;
}

// Where the first invalid UTF-8 sequence starts, in the standard wording.
std::optional<std::string> utf8_error(std::string_view text) {
  for (std::size_t at = 0; at < text.size();) {
    const auto c = shared_types::decode_utf8(text.substr(at));
    if (!c.valid) {
      const auto lead = static_cast<std::uint8_t>(text[at]);
      // A sequence cut off by the end of the text is reported as incomplete, provided its first
      // byte can start a multi-byte character. For "a" followed by a lone 0xE2, `at` is 1 and 1 +
      // 1 equals the size, so the message names index 1.
      if (at + c.size == text.size() && lead >= 0xC2 && lead <= 0xF4) {
        return fmt::format("incomplete utf-8 byte sequence from index {}", at);
      }
      return fmt::format("invalid utf-8 sequence of {} bytes from index {}", c.size, at);
    }
    at += c.size;
  }
  return std::nullopt;
}

}  // namespace

SandboxResult<std::string> resolve_sandbox_policy(const google::protobuf::Map<std::string, std::string>& annotations,
                                                  bool confidential) {
  const std::string key = annotations::annotation_key("policy");
  const auto confidential_needs_policy = [&] {
    return SandboxError::other(fmt::format(
        "confidential-sandbox requires the {} annotation; a policy is required in confidential mode (default-deny "
        "is enforced)",
        key));
  };
  const auto found = annotations.find(key);
  if (found == annotations.end()) {
    if (confidential) return std::unexpected(confidential_needs_policy());
    platform::log::info(kShimLogTarget, "CreateSandbox: no policy annotation, agent will use permit-all default");
    return std::string();
  }
  auto decoded = shared_types::decode_base64_strict(found->second);
  if (!decoded) return std::unexpected(SandboxError::other("decode policy annotation: " + decoded.error().to_string()));
  std::string policy = std::move(*decoded);
  // No valid UTF-8 text starts with these two bytes, as 0x8b cannot follow 0x1f there, so an
  // uncompressed policy is never mistaken for gzip.
  if (policy.size() >= 2 && policy[0] == '\x1f' && policy[1] == '\x8b') {
    auto inflated = gunzip(policy);
    if (!inflated) return std::unexpected(std::move(inflated.error()));
    policy = std::move(*inflated);
  }
  if (auto invalid = utf8_error(policy)) {
    return std::unexpected(SandboxError::other("policy envelope is not valid UTF-8: " + *invalid));
  }
  // An empty policy is the agent's permit-all default: never for a confidential sandbox.
  if (policy.empty() && confidential) return std::unexpected(confidential_needs_policy());
  return policy;
}

}  // namespace kelvo::shim::sandbox
