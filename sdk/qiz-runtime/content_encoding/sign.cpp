/*
 * Passes a chunk signer on through a sender that copies of the channel share under one mutex.
 */
#include "sdk/qiz-runtime/content_encoding/sign.hpp"

namespace qiz::runtime::content_encoding {

bool ChunkSignerChannel::send(std::unique_ptr<SignMessage> signer) const {
  std::lock_guard lock(shared_->mutex);
  return shared_->sender.try_send(std::move(signer)) == kelvo::platform::async::TrySendResult::Sent;
}

}  // namespace qiz::runtime::content_encoding
