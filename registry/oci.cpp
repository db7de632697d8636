#include "registry/oci.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "platform/json/fields.hpp"
#include "platform/json/strict.hpp"

namespace kelvo::registry::oci {

namespace {

using platform::Error;
using platform::Result;
using platform::json::Json;
namespace json = platform::json;

Error invalid_type(std::string_view name, std::string_view expected) {
  return Error(fmt::format("invalid type for field `{}`: expected {}", name, expected));
}

// A JSON integer from 0 to 2^64-1: negative, fractional and larger numbers are refused.
Result<std::uint64_t> required_unsigned(const Json& object, std::string_view name) {
  auto member = json::required_member(object, name);
  if (!member) return std::unexpected(std::move(member.error()));
  if (!(*member)->is_number_unsigned()) return std::unexpected(invalid_type(name, "an unsigned 64-bit integer"));
  return (*member)->get<std::uint64_t>();
}

Result<std::optional<std::vector<std::string>>> optional_strings(const Json& object, std::string_view name) {
  if (auto valid = json::expect_optional_strings(object, name); !valid) return std::unexpected(valid.error());
  const Json* member = json::optional_member(object, name);
  if (member == nullptr) return std::nullopt;
  return member->get<std::vector<std::string>>();
}

Result<std::optional<Annotations>> optional_annotations(const Json& object, std::string_view name) {
  const Json* member = json::optional_member(object, name);
  if (member == nullptr) return std::nullopt;
  const auto all_strings = [](const Json& map) {
    return std::ranges::all_of(map.items(), [](const auto& item) { return item.value().is_string(); });
  };
  if (!member->is_object() || !all_strings(*member)) {
    return std::unexpected(invalid_type(name, "an object of strings"));
  }
  return member->get<Annotations>();
}

// Moves a value read into `out`, or keeps the first error of a document's reads.
template <class T, class Out>
void take(Result<T> read, Out& out, std::optional<Error>& error) {
  if (error) return;
  if (!read) {
    error = std::move(read.error());
    return;
  }
  out = std::move(*read);
}

Result<Platform> read_platform(const Json& object) {
  Platform platform;
  std::optional<Error> error;
  take(json::required_string(object, "architecture"), platform.architecture, error);
  take(json::required_string(object, "os"), platform.os, error);
  take(json::optional_string(object, "os.version"), platform.os_version, error);
  take(optional_strings(object, "os.features"), platform.os_features, error);
  take(json::optional_string(object, "variant"), platform.variant, error);
  take(optional_strings(object, "features"), platform.features, error);
  if (error) return std::unexpected(std::move(*error));
  return platform;
}

Result<std::optional<Platform>> optional_platform(const Json& object) {
  if (auto valid = json::expect_optional_object(object, "platform"); !valid) return std::unexpected(valid.error());
  const Json* member = json::optional_member(object, "platform");
  if (member == nullptr) return std::nullopt;
  return platform::with_context(read_platform(*member), "platform");
}

Result<Descriptor> read_descriptor(const Json& object) {
  if (!object.is_object()) return std::unexpected(Error("a descriptor is an object"));
  Descriptor descriptor;
  std::optional<Error> error;
  take(json::required_string(object, "mediaType"), descriptor.media_type, error);
  take(json::required_string(object, "digest"), descriptor.digest, error);
  take(required_unsigned(object, "size"), descriptor.size, error);
  take(optional_strings(object, "urls"), descriptor.urls, error);
  take(optional_annotations(object, "annotations"), descriptor.annotations, error);
  take(optional_platform(object), descriptor.platform, error);
  take(json::optional_string(object, "artifactType"), descriptor.artifact_type, error);
  take(json::optional_string(object, "data"), descriptor.data, error);
  if (error) return std::unexpected(std::move(*error));
  return descriptor;
}

Result<Descriptor> required_descriptor(const Json& object, std::string_view name) {
  auto member = json::required_member(object, name);
  if (!member) return std::unexpected(std::move(member.error()));
  return platform::with_context(read_descriptor(**member), std::string(name));
}

Result<std::optional<Descriptor>> optional_descriptor(const Json& object, std::string_view name) {
  const Json* member = json::optional_member(object, name);
  if (member == nullptr) return std::nullopt;
  return platform::with_context(read_descriptor(*member), std::string(name));
}

Result<std::vector<Descriptor>> required_descriptors(const Json& object, std::string_view name) {
  auto member = json::required_member(object, name);
  if (!member) return std::unexpected(std::move(member.error()));
  if (!(*member)->is_array()) return std::unexpected(invalid_type(name, "a list of descriptors"));
  std::vector<Descriptor> descriptors;
  for (const Json& element : **member) {
    auto read = read_descriptor(element);
    if (!read) return std::unexpected(std::move(read.error()).with_context(fmt::format("{}[{}]", name, descriptors.size())));
    descriptors.push_back(std::move(*read));
  }
  return descriptors;
}

Result<std::optional<bool>> optional_bool(const Json& object, std::string_view name) {
  const Json* member = json::optional_member(object, name);
  if (member == nullptr) return std::nullopt;
  if (!member->is_boolean()) return std::unexpected(invalid_type(name, "a boolean"));
  return member->get<bool>();
}

// The keys of a set written as an object of empty objects ("80/tcp": {}).
Result<std::optional<std::vector<std::string>>> optional_key_set(const Json& object, std::string_view name) {
  if (auto valid = json::expect_optional_object(object, name); !valid) return std::unexpected(valid.error());
  const Json* member = json::optional_member(object, name);
  if (member == nullptr) return std::nullopt;
  std::vector<std::string> keys;
  for (const auto& item : member->items()) keys.push_back(item.key());
  return keys;
}

Result<ExecutionConfig> read_execution_config(const Json& object) {
  ExecutionConfig config;
  std::optional<Error> error;
  take(json::optional_string(object, "User"), config.user, error);
  take(optional_key_set(object, "ExposedPorts"), config.exposed_ports, error);
  take(optional_strings(object, "Env"), config.env, error);
  take(optional_strings(object, "Entrypoint"), config.entrypoint, error);
  take(optional_strings(object, "Cmd"), config.cmd, error);
  take(optional_key_set(object, "Volumes"), config.volumes, error);
  take(json::optional_string(object, "WorkingDir"), config.working_dir, error);
  take(optional_annotations(object, "Labels"), config.labels, error);
  take(json::optional_string(object, "StopSignal"), config.stop_signal, error);
  take(optional_bool(object, "ArgsEscaped"), config.args_escaped, error);
  if (error) return std::unexpected(std::move(*error));
  return config;
}

Result<RootFs> read_rootfs(const Json& object) {
  auto member = json::required_object(object, "rootfs");
  if (!member) return std::unexpected(std::move(member.error()));
  RootFs rootfs;
  std::optional<Error> error;
  take(json::required_string(**member, "type"), rootfs.type, error);
  take(json::required_strings(**member, "diff_ids"), rootfs.diff_ids, error);
  if (error) return std::unexpected(std::move(*error).with_context("rootfs"));
  return rootfs;
}

Result<History> read_history_entry(const Json& object) {
  if (!object.is_object()) return std::unexpected(Error("a history entry is an object"));
  History history;
  std::optional<Error> error;
  take(json::optional_string(object, "created"), history.created, error);
  take(json::optional_string(object, "created_by"), history.created_by, error);
  take(json::optional_string(object, "author"), history.author, error);
  take(json::optional_string(object, "comment"), history.comment, error);
  take(optional_bool(object, "empty_layer"), history.empty_layer, error);
  if (error) return std::unexpected(std::move(*error));
  return history;
}

Result<std::optional<std::vector<History>>> optional_history(const Json& object) {
  const Json* member = json::optional_member(object, "history");
  if (member == nullptr) return std::nullopt;
  if (!member->is_array()) return std::unexpected(invalid_type("history", "a list of objects"));
  std::vector<History> history;
  for (const Json& element : *member) {
    auto read = read_history_entry(element);
    if (!read) return std::unexpected(std::move(read.error()).with_context(fmt::format("history[{}]", history.size())));
    history.push_back(std::move(*read));
  }
  return history;
}

Result<std::optional<ExecutionConfig>> optional_execution_config(const Json& object) {
  if (auto valid = json::expect_optional_object(object, "config"); !valid) return std::unexpected(valid.error());
  const Json* member = json::optional_member(object, "config");
  if (member == nullptr) return std::nullopt;
  return platform::with_context(read_execution_config(*member), "config");
}

Result<Json> read_object(std::string_view text) {
  auto document = json::parse_strict(text);
  if (document && !document->is_object()) return std::unexpected(Error("expected a JSON object"));
  return document;
}

}  // namespace

Result<ImageManifest> read_image_manifest(std::string_view text) {
  auto document = read_object(text);
  if (!document) return std::unexpected(std::move(document.error()));
  ImageManifest manifest;
  std::optional<Error> error;
  take(required_unsigned(*document, "schemaVersion"), manifest.schema_version, error);
  take(json::optional_string(*document, "mediaType"), manifest.media_type, error);
  take(json::optional_string(*document, "artifactType"), manifest.artifact_type, error);
  take(required_descriptor(*document, "config"), manifest.config, error);
  take(required_descriptors(*document, "layers"), manifest.layers, error);
  take(optional_descriptor(*document, "subject"), manifest.subject, error);
  take(optional_annotations(*document, "annotations"), manifest.annotations, error);
  if (error) return std::unexpected(std::move(*error));
  return manifest;
}

Result<ImageIndex> read_image_index(std::string_view text) {
  auto document = read_object(text);
  if (!document) return std::unexpected(std::move(document.error()));
  ImageIndex index;
  std::optional<Error> error;
  take(required_unsigned(*document, "schemaVersion"), index.schema_version, error);
  take(json::optional_string(*document, "mediaType"), index.media_type, error);
  take(json::optional_string(*document, "artifactType"), index.artifact_type, error);
  take(required_descriptors(*document, "manifests"), index.manifests, error);
  take(optional_descriptor(*document, "subject"), index.subject, error);
  take(optional_annotations(*document, "annotations"), index.annotations, error);
  if (error) return std::unexpected(std::move(*error));
  return index;
}

Result<ImageConfiguration> read_image_configuration(std::string_view text) {
  auto document = read_object(text);
  if (!document) return std::unexpected(std::move(document.error()));
  ImageConfiguration configuration;
  std::optional<Error> error;
  take(json::optional_string(*document, "created"), configuration.created, error);
  take(json::optional_string(*document, "author"), configuration.author, error);
  take(json::required_string(*document, "architecture"), configuration.architecture, error);
  take(json::required_string(*document, "os"), configuration.os, error);
  take(json::optional_string(*document, "os.version"), configuration.os_version, error);
  take(optional_strings(*document, "os.features"), configuration.os_features, error);
  take(json::optional_string(*document, "variant"), configuration.variant, error);
  take(optional_execution_config(*document), configuration.config, error);
  take(read_rootfs(*document), configuration.rootfs, error);
  take(optional_history(*document), configuration.history, error);
  if (error) return std::unexpected(std::move(*error));
  return configuration;
}

}  // namespace kelvo::registry::oci
