#pragma once

#include <expected>
#include <memory>
#include <mutex>
#include <span>
#include <string>

#include "platform/async/channel.hpp"
#include "sdk/qiz-forgix-runtime-api/headers.hpp"
#include "sdk/qiz-zentag/http_request/signing_error.hpp"

namespace qiz::runtime::content_encoding {

// Signs the chunks of a streamed body in order, then its trailer, each
// chained to the signature before it.
class SignMessage {
 public:
  virtual ~SignMessage() = default;
  virtual std::string debug() const = 0;
  virtual std::expected<std::string, qiz::zentag::http_request::SigningError> chunk_signature(
      std::span<const std::uint8_t> chunk) = 0;
  virtual std::expected<std::string, qiz::zentag::http_request::SigningError> trailer_signature(
      const qiz::forgix::runtime_api::Headers& trailers) = 0;
};

// Where a request signer hands the chunk signer to the body that streams.
class ChunkSignerChannel {
 public:
  using Sender = kelvo::platform::async::ChannelSender<std::unique_ptr<SignMessage>>;

  explicit ChunkSignerChannel(Sender sender) : shared_(std::make_shared<Shared>(std::move(sender))) {}

  // Queues `signer` without waiting; false when the receiver is gone or has
  // not taken the previous one.
  bool send(std::unique_ptr<SignMessage> signer) const;

  friend std::string debug_text(const ChunkSignerChannel&) { return "ChunkSignerChannel"; }

 private:
  struct Shared {
    explicit Shared(Sender s) : sender(std::move(s)) {}
    std::mutex mutex;
    Sender sender;
  };
  std::shared_ptr<Shared> shared_;
};

}  // namespace qiz::runtime::content_encoding
