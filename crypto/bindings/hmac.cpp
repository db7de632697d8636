/*
 * Keys an HMAC context once and computes each tag on a copy. sign builds a HmacContext from the
 * key, feeds it the message and finishes it, leaving the keyed state ready for the next message.
 */
#include "crypto/bindings/hmac.hpp"

#include <utility>

#include "crypto/bindings/fatal.hpp"

namespace kelvo::crypto::bindings {

LcHmacCtx::LcHmacCtx(const LcHmacCtx& other) {
  // The copy call expects an initialised destination.
  HMAC_CTX_init(&ctx_);
  if (HMAC_CTX_copy_ex(&ctx_, &other.ctx_) != 1) {
    fatal("Unable to clone LcHmacCtx");
  }
}

HmacKey::HmacKey(const DigestAlgorithm& algorithm, std::span<const std::uint8_t> key) : algorithm_(&algorithm) {
  if (HMAC_Init_ex(ctx_.get(), key.data(), key.size(), digest::evp_md_for(algorithm), nullptr) != 1) {
    fatal("Unable to create HmacContext");
  }
}

HmacTag HmacKey::sign(std::span<const std::uint8_t> message) const {
  HmacContext ctx(*this);
  ctx.update(message);
  return std::move(ctx).finish();
}

void HmacContext::update(std::span<const std::uint8_t> data) {
  if (HMAC_Update(ctx_.get(), data.data(), data.size()) != 1) {
    fatal("HMAC_Update failed");
  }
}

HmacTag HmacContext::finish() && {
  std::array<std::uint8_t, kMaxDigestLen> value{};
  unsigned out_len = 0;
  // The output length is tested first so that HMAC_Final never runs for a digest larger than the
  // 64-byte buffer.
  if (algorithm_->output_len > value.size() || HMAC_Final(ctx_.get(), value.data(), &out_len) != 1 ||
      out_len > value.size()) {
    fatal("HMAC_Final failed");
  }
  return HmacTag(value, algorithm_->output_len);
}

}  // namespace kelvo::crypto::bindings
