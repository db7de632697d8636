/*
 * Reads a DescribeMountTargets response into an output or a typed error. The status picks the
 * path: 2xx bodies are streamed through one token iterator into the output, while others first
 * yield error metadata, whose code selects the modelled error to build. The readers share that
 * iterator and each must consume exactly its own value, or the next reader starts in the wrong
 * place. Failures travel up as unexpected values and become unhandled errors at the top.
 */
#include "sdk/qiz-sdk-yrs/operation/describe_mount_targets/response_deserializer.hpp"

#include "platform/log/logger.hpp"
#include "sdk/qiz-forgix-json/skip.hpp"
#include "sdk/qiz-forgix-runtime-api/request_id.hpp"
#include "sdk/qiz-sdk-yrs/operation/describe_mount_targets/error_shape_body.hpp"
#include "sdk/qiz-sdk-yrs/operation/describe_mount_targets/json_errors.hpp"

namespace qiz::sdk::yrs::describe_mount_targets {
namespace {

using forgix::json::JsonTokenIterator;
using forgix::json::Token;
using forgix::types::ErrorMetadata;
using json_read::Read;

constexpr std::string_view kLogTarget = "qiz_sdk_yrs::operation::describe_mount_targets";

// Every JSON failure passes through here, so callers see one error type and can still reach the
// read error as its source.
DescribeMountTargetsError read_failure(forgix::json::DeserializeError error) {
  return DescribeMountTargetsError::unhandled(forgix::types::box_error(std::move(error)));
}

// JSON null empties the slot, just as if the member were absent. For a repeated member the last
// value wins, so a later null also clears an earlier text.
Read<void> read_text_member(JsonTokenIterator& tokens, std::optional<std::string>& slot) {
  auto value = json_read::string_or_null(tokens);
  if (!value) return std::unexpected(std::move(value.error()));
  slot = std::move(*value);
  return {};
}

// Expects the opening brace to be consumed already by read_mount_targets, and reads through the
// matching closing one.
Read<MountTargetDescription> read_mount_target(JsonTokenIterator& tokens) {
  MountTargetDescriptionBuilder b;
  auto members = json_read::for_each_member(tokens, [&](std::string_view name, JsonTokenIterator& values) -> Read<void> {
    if (name == "LifeCycleState") {
      auto state = json_read::string_or_null(values);
      if (!state) return std::unexpected(std::move(state.error()));
      // transform leaves a null state empty, so it later gets the same placeholder as a missing
      // one.
      b.life_cycle_state = state->transform([](const std::string& text) { return LifeCycleState::from_wire(text); });
      return {};
    }
    // The plain text members differ just in where they are stored, so the name is mapped to a slot
    // and one reader serves them all. A null slot marks a name this code does not know.
    std::optional<std::string>* slot = name == "OwnerId"                ? &b.owner_id
                                       : name == "MountTargetId"        ? &b.mount_target_id
                                       : name == "FileSystemId"         ? &b.file_system_id
                                       : name == "SubnetId"             ? &b.subnet_id
                                       : name == "IpAddress"            ? &b.ip_address
                                       : name == "Ipv6Address"          ? &b.ipv6_address
                                       : name == "NetworkInterfaceId"   ? &b.network_interface_id
                                       : name == "AvailabilityZoneId"   ? &b.availability_zone_id
                                       : name == "AvailabilityZoneName" ? &b.availability_zone_name
                                       : name == "VpcId"                ? &b.vpc_id
                                                                        : nullptr;
    // An unknown member's value must still be consumed, however deeply nested, so that the
    // iterator stands at the next name. New service fields therefore do not break reading.
    return slot ? read_text_member(values, *slot) : forgix::json::skip_value(values);
  });
  if (!members) return std::unexpected(std::move(members.error()));
  // A record the service sent without its required members still reads.
  if (!b.mount_target_id) b.mount_target_id.emplace();
  if (!b.file_system_id) b.file_system_id.emplace();
  if (!b.subnet_id) b.subnet_id.emplace();
  // Missing texts become empty strings, but a missing state becomes an unknown one that says why,
  // so it cannot pass for a value the service sent. These defaults have to be set before build().
  if (!b.life_cycle_state) b.life_cycle_state = LifeCycleState::unknown("no value was set");
  auto built = std::move(b).build();
  if (!built) return json_read::fail("Response was invalid: " + built.error().to_string());
  return std::move(*built);
}

// Keeps null apart from an empty list: null gives nullopt, while "[]" gives a vector with no
// elements.
Read<std::optional<std::vector<MountTargetDescription>>> read_mount_targets(JsonTokenIterator& tokens) {
  auto start = tokens.next();
  if (!start) return std::unexpected(std::move(start.error()));
  if (*start && (*start)->kind == Token::Kind::ValueNull) return std::nullopt;
  if (!*start || (*start)->kind != Token::Kind::StartArray) return json_read::fail("expected start array or null");
  std::vector<MountTargetDescription> targets;
  for (;;) {
    auto token = tokens.next();
    if (!token) return std::unexpected(std::move(token.error()));
    // The end of input gives an empty kind, which equals none of the kinds below. A body cut off
    // inside the array thus ends in the start-object failure and does not loop on.
    const auto kind = *token ? std::optional((*token)->kind) : std::nullopt;
    if (kind == Token::Kind::EndArray) return targets;
    if (kind == Token::Kind::ValueNull) return json_read::fail("dense list cannot contain null values");
    if (kind != Token::Kind::StartObject) return json_read::fail("expected start object or null");
    auto target = read_mount_target(tokens);
    if (!target) return std::unexpected(std::move(target.error()));
    targets.push_back(std::move(*target));
  }
}

// Reads one whole document. The first failing member aborts the read, so a half-filled output is
// never returned.
Read<DescribeMountTargetsOutput> read_output(std::string_view body) {
  // An empty body counts as an empty object and gives an output with no members set, not a read
  // error.
  JsonTokenIterator tokens(body.empty() ? "{}" : body);
  if (auto start = json_read::expect_start_object(tokens); !start) return std::unexpected(std::move(start.error()));
  DescribeMountTargetsOutput output;
  auto members = json_read::for_each_member(tokens, [&](std::string_view name, JsonTokenIterator& values) -> Read<void> {
    if (name == "Marker") return read_text_member(values, output.marker);
    if (name == "NextMarker") return read_text_member(values, output.next_marker);
    if (name == "MountTargets") {
      auto targets = read_mount_targets(values);
      if (!targets) return std::unexpected(std::move(targets.error()));
      output.mount_targets = std::move(*targets);
      return {};
    }
    return forgix::json::skip_value(values);
  });
  if (!members) return std::unexpected(std::move(members.error()));
  // Anything after the closing brace makes the response invalid, even though all members were
  // read.
  if (auto end = json_read::expect_end_of_document(tokens); !end) return std::unexpected(std::move(end.error()));
  return output;
}

// Builds the error type that Tag selects. The body is parsed a second time here, now for the
// members of the error shape; if that fails, the result is an unhandled error carrying the read
// failure.
template <class Tag>
DescribeMountTargetsError modelled_error(std::string_view body, ErrorMetadata metadata) {
  auto shape_body = read_shape_body(body);
  if (!shape_body) return read_failure(std::move(shape_body.error()));
  // Copied before metadata is moved into the builder, as it is the fallback when the body has no
  // message of its own.
  std::optional<std::string> metadata_message = metadata.message;
  ErrorShapeBuilder<Tag> builder{
      .error_code = std::move(shape_body->error_code).value_or(std::string()),
      .message = shape_body->message ? std::move(shape_body->message) : std::move(metadata_message),
      .meta = std::move(metadata),
  };
  auto shape = std::move(builder).build();
  // The code was filled in above, so the build cannot fail.
  if (!shape) return DescribeMountTargetsError::unhandled(forgix::types::box_error(std::move(shape.error())));
  return DescribeMountTargetsError(std::move(*shape));
}

DescribeMountTargetsError read_error(const forgix::runtime_api::HttpResponse& response, std::string_view body) {
  auto metadata = json_errors::parse_error_metadata(body, response.headers);
  if (!metadata) return read_failure(std::move(metadata.error()));
  // Added before the code is looked at, so modelled errors and those with a missing or unknown
  // code all carry the request id.
  if (auto request_id = forgix::runtime_api::extract_request_id(response.headers)) {
    metadata->extras.emplace().emplace("qiz_request_id", std::string(*request_id));
  }
  // Without a code no error type can be chosen, so the metadata itself becomes the source.
  if (!metadata->code) return DescribeMountTargetsError::unhandled(forgix::types::box_error(std::move(*metadata)));
  // Refers into metadata, which each branch below moves away. That works because every comparison
  // comes before the move and a matching branch returns at once.
  const std::string& code = *metadata->code;
  if (code == AccessPointNotFound::kName) return modelled_error<AccessPointNotFoundTag>(body, std::move(*metadata));
  if (code == BadRequest::kName) return modelled_error<BadRequestTag>(body, std::move(*metadata));
  if (code == FileSystemNotFound::kName) return modelled_error<FileSystemNotFoundTag>(body, std::move(*metadata));
  if (code == InternalServerError::kName) return modelled_error<InternalServerErrorTag>(body, std::move(*metadata));
  if (code == MountTargetNotFound::kName) return modelled_error<MountTargetNotFoundTag>(body, std::move(*metadata));
  // Boxes a copy in a statement of its own, because the next line moves the metadata and the order
  // in which arguments are evaluated is not fixed.
  auto source = forgix::types::box_error(*metadata);
  return DescribeMountTargetsError::unhandled(std::move(source), std::move(*metadata));
}

}  // namespace

std::expected<DescribeMountTargetsOutput, DescribeMountTargetsError> deserialize_response(
    const forgix::runtime_api::HttpResponse& response, const kelvo::platform::log::Span& span) {
  const auto request_id = forgix::runtime_api::extract_request_id(response.headers);
  std::vector<kelvo::platform::log::Field> fields;
  if (request_id) fields.push_back({"request_id", std::string(*request_id)});
  // Logged ahead of any parsing, so responses that fail to read leave a record too.
  kelvo::platform::log::log_in(span, kelvo::platform::log::Level::Debug, kLogTarget, std::move(fields),
                               "deserializing DescribeMountTargets response");
  // The orchestrator reads the whole body before it calls here.
  const auto& bytes = response.body.bytes();
  if (!bytes) return std::unexpected(read_failure(forgix::json::DeserializeError::custom("body is not in memory")));
  const std::string_view body = bytes->view();
  // Both bounds belong to success: 200 and 299 are read as output, 199, 304 and 500 as errors.
  if (response.status < 200 || response.status > 299) return std::unexpected(read_error(response, body));
  auto output = read_output(body);
  if (!output) return std::unexpected(read_failure(std::move(output.error())));
  // Set on the output here; on the error path read_error stores the id in the metadata extras
  // instead.
  if (request_id) output->request_id = std::string(*request_id);
  return std::move(*output);
}

}  // namespace qiz::sdk::yrs::describe_mount_targets
