/*
 * Builds a service's method table and looks methods up in it. Registering stores the handler with
 * its stream kind under the method's name and returns the service, so calls chain; a name
 * registered again replaces the earlier entry.
 */
#include "platform/ttrpc/service.hpp"

namespace kelvo::platform::ttrpc {

// The result views the metadata instead of copying it, so it must not outlive this context.
std::vector<std::string_view> RequestContext::metadata_values(std::string_view key) const {
  std::vector<std::string_view> values;
  for (const auto& [k, v] : metadata) {
    if (k == key) values.push_back(v);
  }
  return values;
}

Service& Service::unary(std::string method, UnaryHandler handler) {
  // The UnaryHandler in the variant is what marks a unary method; the kind is just a filler.
  methods_.insert_or_assign(std::move(method), Method{StreamKind::ClientStreaming, std::move(handler)});
  return *this;
}

Service& Service::client_streaming(std::string method, ClientStreamingHandler handler) {
  methods_.insert_or_assign(std::move(method), Method{StreamKind::ClientStreaming, std::move(handler)});
  return *this;
}

Service& Service::server_streaming(std::string method, StreamingHandler handler) {
  methods_.insert_or_assign(std::move(method), Method{StreamKind::ServerStreaming, std::move(handler)});
  return *this;
}

Service& Service::bidirectional(std::string method, StreamingHandler handler) {
  methods_.insert_or_assign(std::move(method), Method{StreamKind::Bidirectional, std::move(handler)});
  return *this;
}

const Service::Method* Service::find(const std::string& method) const {
  auto it = methods_.find(method);
  return it == methods_.end() ? nullptr : &it->second;
}

}  // namespace kelvo::platform::ttrpc
