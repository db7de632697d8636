#include "cri-proxy/forward/debug_form.hpp"

#include <array>

#include <fmt/format.h>
#include <google/protobuf/descriptor.h>

#include "shared-types/quoted.hpp"
#include "shared-types/unicode.hpp"

namespace kelvo::cri_proxy::forward {

namespace {

using google::protobuf::FieldDescriptor;
using google::protobuf::Message;
using google::protobuf::Reflection;

// Fields that hold credentials, or often do (a container's environment
// values: the variable names stay readable); their values never appear in a
// log line.
constexpr std::array<std::string_view, 5> kRedactedFields = {
    "runtime.v1.AuthConfig.password",
    "runtime.v1.AuthConfig.auth",
    "runtime.v1.AuthConfig.identity_token",
    "runtime.v1.AuthConfig.registry_token",
    "runtime.v1.KeyValue.value",
};
constexpr std::string_view kRedacted = "[redacted]";

bool redacted(const FieldDescriptor& field) {
  for (std::string_view name : kRedactedFields) {
    if (field.full_name() == name) return true;
  }
  return false;
}

void append_message(std::string& out, const Message& message);

void append_value(std::string& out, const Message& message, const FieldDescriptor& field, int index) {
  const Reflection& r = *message.GetReflection();
  const bool repeated = field.is_repeated();
  switch (field.cpp_type()) {
    case FieldDescriptor::CPPTYPE_INT32:
      out += fmt::format("{}", repeated ? r.GetRepeatedInt32(message, &field, index) : r.GetInt32(message, &field));
      return;
    case FieldDescriptor::CPPTYPE_INT64:
      out += fmt::format("{}", repeated ? r.GetRepeatedInt64(message, &field, index) : r.GetInt64(message, &field));
      return;
    case FieldDescriptor::CPPTYPE_UINT32:
      out += fmt::format("{}", repeated ? r.GetRepeatedUInt32(message, &field, index) : r.GetUInt32(message, &field));
      return;
    case FieldDescriptor::CPPTYPE_UINT64:
      out += fmt::format("{}", repeated ? r.GetRepeatedUInt64(message, &field, index) : r.GetUInt64(message, &field));
      return;
    case FieldDescriptor::CPPTYPE_DOUBLE:
      out += fmt::format("{}", repeated ? r.GetRepeatedDouble(message, &field, index) : r.GetDouble(message, &field));
      return;
    case FieldDescriptor::CPPTYPE_FLOAT:
      out += fmt::format("{}", repeated ? r.GetRepeatedFloat(message, &field, index) : r.GetFloat(message, &field));
      return;
    case FieldDescriptor::CPPTYPE_BOOL:
      out += (repeated ? r.GetRepeatedBool(message, &field, index) : r.GetBool(message, &field)) ? "true" : "false";
      return;
    case FieldDescriptor::CPPTYPE_ENUM: {
      const auto* value = repeated ? r.GetRepeatedEnum(message, &field, index) : r.GetEnum(message, &field);
      out += value->name();
      return;
    }
    case FieldDescriptor::CPPTYPE_STRING: {
      const std::string value = repeated ? r.GetRepeatedString(message, &field, index) : r.GetString(message, &field);
      if (field.type() == FieldDescriptor::TYPE_BYTES) {
        out += byte_list(value);
      } else {
        out += shared_types::quoted(value);
      }
      return;
    }
    case FieldDescriptor::CPPTYPE_MESSAGE:
      append_message(out, repeated ? r.GetRepeatedMessage(message, &field, index) : r.GetMessage(message, &field));
      return;
  }
}

// A map entry as `key: value`.
void append_map_entry(std::string& out, const Message& entry) {
  const auto& descriptor = *entry.GetDescriptor();
  append_value(out, entry, *descriptor.map_key(), 0);
  out += ": ";
  append_value(out, entry, *descriptor.map_value(), 0);
}

void append_field(std::string& out, const Message& message, const FieldDescriptor& field) {
  const Reflection& r = *message.GetReflection();
  if (redacted(field)) {
    out += kRedacted;
  } else if (field.is_map()) {
    out += '{';
    for (int i = 0; i < r.FieldSize(message, &field); ++i) {
      if (i != 0) out += ", ";
      append_map_entry(out, r.GetRepeatedMessage(message, &field, i));
    }
    out += '}';
  } else if (field.is_repeated()) {
    out += '[';
    for (int i = 0; i < r.FieldSize(message, &field); ++i) {
      if (i != 0) out += ", ";
      append_value(out, message, field, i);
    }
    out += ']';
  } else if (field.cpp_type() == FieldDescriptor::CPPTYPE_MESSAGE) {
    if (!r.HasField(message, &field)) {
      out += "None";
    } else {
      out += "Some(";
      append_value(out, message, field, 0);
      out += ')';
    }
  } else {
    append_value(out, message, field, 0);
  }
}

void append_message(std::string& out, const Message& message) {
  const auto& descriptor = *message.GetDescriptor();
  out += descriptor.name();
  if (descriptor.field_count() == 0) return;
  out += " { ";
  for (int i = 0; i < descriptor.field_count(); ++i) {
    const FieldDescriptor& field = *descriptor.field(i);
    if (i != 0) out += ", ";
    out += field.name();
    out += ": ";
    append_field(out, message, field);
  }
  out += " }";
}

}  // namespace

std::string debug_form(const Message& message) {
  std::string out;
  append_message(out, message);
  return out;
}

std::string cut_request_text(std::string_view text) {
  if (text.size() <= kRequestTextLimit) return std::string(text);
  return std::string(shared_types::utf8_prefix(text, {.max_bytes = kRequestTextLimit})) + "...";
}

std::string byte_list(std::string_view bytes) {
  std::string out = "[";
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i != 0) out += ", ";
    out += fmt::format("{}", static_cast<unsigned char>(bytes[i]));
  }
  return out + "]";
}

}  // namespace kelvo::cri_proxy::forward
