/*
 * Adapts the SDK's metadata client to InstanceMetadataClient. The factory makes a new adapter
 * around a new SDK client at each call, and the adapter flattens SDK errors into one message.
 */
#include "shim/sandbox/instance_metadata.hpp"

#include "sdk/qiz-config/opms/client/client_builder.hpp"

namespace kelvo::shim::sandbox {

namespace {

namespace opms = qiz::config::opms::client;

// The error with each of its causes, outermost first.
std::string with_causes(const opms::OpmsError& error) {
  // Walks the source chain until it is null: an error A caused by B, itself caused by C, reads "A:
  // B: C".
  std::string text = error.to_string();
  for (const auto* cause = error.source(); cause; cause = cause->source()) text += ": " + cause->display();
  return text;
}

class OpmsInstanceMetadata final : public InstanceMetadataClient {
 public:
  explicit OpmsInstanceMetadata(opms::Client client) : client_(std::move(client)) {}

  platform::Awaitable<platform::Result<std::string>> get(std::string path) override {
    auto value = co_await client_.get(path);
    if (!value) co_return std::unexpected(platform::Error(with_causes(value.error())));
    co_return std::move(*value).into_value();
  }

 private:
  const opms::Client client_;
};

}  // namespace

InstanceMetadataFactory opms_instance_metadata(const qiz::config::provider_config::ProviderConfig& config) {
  // The lambda holds config by value, so the factory can be called after the caller's config is
  // gone.
  return [config] { return std::make_shared<OpmsInstanceMetadata>(opms::ClientBuilder(config).build()); };
}

}  // namespace kelvo::shim::sandbox
