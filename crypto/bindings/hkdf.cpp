/*
 * Derives output keying material in stages, where the salt, key and output objects only gather and
 * check inputs. The work happens in fill, which joins the info pieces and makes one library call.
 * The key's form decides whether that call extracts and expands or only expands.
 */
#include "crypto/bindings/hkdf.hpp"

#include <algorithm>

#include <qiz-lc/hkdf.h>
#include <qiz-lc/mem.h>

namespace kelvo::crypto::bindings {
namespace {

// Info of up to this many bytes is joined on the stack.
constexpr std::size_t kInlineInfo = 80;

// HKDF numbers its blocks with one byte starting at 1, so SHA-256 can give at most 255 * 32 = 8160
// bytes.
constexpr std::size_t kMaxBlocks = 255;

// The joined buffer lives only until call returns, so call must not keep the pointer. A total of
// 80 bytes stays on the stack and 81 goes to the heap; no pieces give length 0.
template <typename Call>
int with_joined_info(HkdfInfo info, Call call) {
  std::size_t total = 0;
  for (const auto piece : info) {
    total += piece.size();
  }
  std::array<std::uint8_t, kInlineInfo> inline_info;
  std::vector<std::uint8_t> heap_info;
  std::uint8_t* joined = inline_info.data();
  if (total > kInlineInfo) {
    heap_info.resize(total);
    joined = heap_info.data();
  }
  std::uint8_t* at = joined;
  for (const auto piece : info) {
    at = std::copy(piece.begin(), piece.end(), at);
  }
  return call(joined, total);
}

}  // namespace

HkdfSalt::HkdfSalt(const DigestAlgorithm& algorithm, std::span<const std::uint8_t> salt)
    : algorithm_(&algorithm), salt_(std::make_shared<const std::vector<std::uint8_t>>(salt.begin(), salt.end())) {}

HkdfPrk HkdfSalt::extract(std::span<const std::uint8_t> secret, std::pmr::memory_resource* resource) const {
  return HkdfPrk(*algorithm_, HkdfPrk::Deferred{std::make_shared<const SecretBytes>(secret, resource), salt_});
}

// Each copy holds its own key bytes and wipes them, including the local one in from_bytes.
// OPENSSL_cleanse is used because a compiler may drop a plain memset on a dying object.
HkdfPrk::ExpandOnly::~ExpandOnly() { OPENSSL_cleanse(key.data(), key.size()); }

std::expected<HkdfPrk, Unspecified> HkdfPrk::from_bytes(const DigestAlgorithm& algorithm,
                                                        std::span<const std::uint8_t> prk) {
  ExpandOnly form;
  if (prk.size() > form.key.size()) {
    return std::unexpected(Unspecified{});
  }
  std::copy(prk.begin(), prk.end(), form.key.begin());
  form.len = prk.size();
  return HkdfPrk(algorithm, form);
}

std::expected<HkdfOkm, Unspecified> HkdfPrk::expand(HkdfInfo info, std::size_t len) const {
  if (len > kMaxBlocks * algorithm_->output_len) {
    return std::unexpected(Unspecified{});
  }
  return HkdfOkm(*this, info, len);
}

std::expected<void, Unspecified> HkdfOkm::fill(std::span<std::uint8_t> out) const {
  if (out.size() != len_) {
    return std::unexpected(Unspecified{});
  }
  const EVP_MD* md = digest::evp_md_for(prk_.algorithm());
  const int result = with_joined_info(info_, [&](const std::uint8_t* info, std::size_t info_len) {
    // A deferred key repeats the extraction on each fill. An expand-only key passes just its first
    // len bytes, not the whole array.
    if (const auto* deferred = std::get_if<HkdfPrk::Deferred>(&prk_.form_)) {
      const auto secret = deferred->secret->bytes();
      return HKDF(out.data(), out.size(), md, secret.data(), secret.size(), deferred->salt->data(),
                  deferred->salt->size(), info, info_len);
    }
    const auto& expand_only = std::get<HkdfPrk::ExpandOnly>(prk_.form_);
    return HKDF_expand(out.data(), out.size(), md, expand_only.key.data(), expand_only.len, info, info_len);
  });
  if (result != 1) {
    return std::unexpected(Unspecified{});
  }
  return {};
}

}  // namespace kelvo::crypto::bindings
