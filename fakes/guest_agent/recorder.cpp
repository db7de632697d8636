#include "fakes/guest_agent/recorder.hpp"

#include <fcntl.h>

#include <cerrno>
#include <iterator>

#include <fmt/format.h>
#include <google/protobuf/util/json_util.h>
#include <nlohmann/json.hpp>

#include "platform/fs/files.hpp"

namespace kelvo::fakes::guest_agent {

namespace {

using nlohmann::ordered_json;

std::string hex(std::string_view bytes) {
  std::string text;
  text.reserve(bytes.size() * 2);
  for (unsigned char byte : bytes) fmt::format_to(std::back_inserter(text), "{:02x}", byte);
  return text;
}

ordered_json request_json(const google::protobuf::Descriptor& type, const std::string& request) {
  std::unique_ptr<google::protobuf::Message> message(
      google::protobuf::MessageFactory::generated_factory()->GetPrototype(&type)->New());
  google::protobuf::util::JsonPrintOptions options;
  options.preserve_proto_field_names = true;
  options.always_print_primitive_fields = true;
  std::string text;
  if (message->ParseFromString(request) && google::protobuf::util::MessageToJsonString(*message, &text, options).ok()) {
    return ordered_json::parse(text);
  }
  return ordered_json{{"undecodable_hex", hex(request)}};
}

}  // namespace

std::string record_line(unsigned connection, const platform::ttrpc::RequestContext& context,
                        const google::protobuf::Descriptor& type, const std::string& request) {
  ordered_json line;
  line["connection"] = connection;
  line["service"] = context.service;
  line["method"] = context.method;
  line["timeout_ns"] = context.timeout.count();
  line["metadata"] = ordered_json::array();
  for (const auto& [key, value] : context.metadata) line["metadata"].push_back(ordered_json::array({key, value}));
  line["request"] = request_json(type, request);
  // Whatever bytes a client sends, the record stays one valid line.
  return line.dump(-1, ' ', false, ordered_json::error_handler_t::replace) + "\n";
}

platform::Result<std::shared_ptr<Recorder>> Recorder::open(const std::filesystem::path& path) {
  platform::fs::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644));
  if (!fd) return std::unexpected(platform::Error::from_errno("open " + path.string(), errno));
  return std::make_shared<Recorder>(std::move(fd));
}

platform::Result<void> Recorder::record(const std::string& line) {
  const std::lock_guard lock(mutex_);
  return platform::fs::write_all(fd_.get(), line);
}

}  // namespace kelvo::fakes::guest_agent
