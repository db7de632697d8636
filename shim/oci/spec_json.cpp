/*
 * Turns the JSON text of an OCI spec into a Spec and back. Parsing checks the document member by
 * member, copies the modelled parts into typed fields and keeps the whole document beside them.
 * Serializing starts from a copy of that document and writes the typed fields over it, so a
 * changed field wins and an emptied optional removes its member. Errors travel as Result values,
 * and the first one ends the parse.
 */
#include "shim/oci/spec_json.hpp"

#include <fmt/format.h>

#include "platform/json/fields.hpp"
#include "platform/json/strict.hpp"

namespace kelvo::shim::oci {

namespace {

using platform::Error;
using platform::Result;
using platform::json::Json;
namespace json = platform::json;

// For example, "invalid type for field `hard`: expected an unsigned integer".
Error invalid_type(std::string_view name, std::string_view expected) {
  return Error(fmt::format("invalid type for field `{}`: expected {}", name, expected));
}

// The member `name` when it is an object; nullptr when absent or null.
Result<const Json*> optional_object(const Json& object, std::string_view name) {
  // The type is checked first, so the pointer returned below is either null or refers to an
  // object. It points into `object` and is valid only as long as that is.
  if (auto valid = json::expect_optional_object(object, name); !valid) return std::unexpected(std::move(valid.error()));
  return json::optional_member(object, name);
}

// Absent and null both give nullopt, while an empty list gives an empty vector; the difference is
// kept on writing, where nullopt removes the member and an empty vector writes [].
Result<std::optional<std::vector<std::string>>> optional_strings(const Json& object, std::string_view name) {
  if (auto valid = json::expect_optional_strings(object, name); !valid) {
    return std::unexpected(std::move(valid.error()));
  }
  const Json* member = json::optional_member(object, name);
  if (member == nullptr) return std::nullopt;
  // The check above has established that the elements are strings, so this conversion does not
  // throw.
  return member->get<std::vector<std::string>>();
}

Result<std::uint64_t> required_unsigned(const Json& object, std::string_view name) {
  auto member = json::required_member(object, name);
  if (!member) return std::unexpected(std::move(member.error()));
  // Tests the stored number type and not just the value: 1024 passes, while -1 and 1.5 are refused
  // instead of being converted to some other limit.
  if (!(*member)->is_number_unsigned()) return std::unexpected(invalid_type(name, "an unsigned integer"));
  return (*member)->get<std::uint64_t>();
}

// Each element of the optional list `name`, read with `read_one`.
template <class T, class Read>
Result<std::optional<std::vector<T>>> optional_list(const Json& object, std::string_view name, Read read_one) {
  // Establishes that the member, when there is one, is a list of objects, which is what the
  // `read_one` functions expect to be given.
  if (auto valid = json::expect_optional_objects(object, name); !valid) {
    return std::unexpected(std::move(valid.error()));
  }
  const Json* member = json::optional_member(object, name);
  if (member == nullptr) return std::nullopt;
  std::vector<T> items;
  for (const auto& element : *member) {
    auto item = read_one(element);
    // Stops at the first bad element and adds the list's name, so that an error about "hard" also
    // tells that it came from "rlimits".
    if (!item) return std::unexpected(std::move(item.error()).with_context(std::string(name)));
    items.push_back(std::move(*item));
  }
  return items;
}

// All three members are required; they are checked in the order type, hard, soft, and the first
// problem is the one reported.
Result<Rlimit> read_rlimit(const Json& object) {
  auto type = json::required_string(object, "type");
  if (!type) return std::unexpected(std::move(type.error()));
  auto hard = required_unsigned(object, "hard");
  if (!hard) return std::unexpected(std::move(hard.error()));
  auto soft = required_unsigned(object, "soft");
  if (!soft) return std::unexpected(std::move(soft.error()));
  return Rlimit{std::move(*type), *hard, *soft};
}

// Only the type is required. A missing path stays nullopt, so that encoding leaves the member out
// again.
Result<Namespace> read_namespace(const Json& object) {
  auto type = json::required_string(object, "type");
  if (!type) return std::unexpected(std::move(type.error()));
  auto path = json::optional_string(object, "path");
  if (!path) return std::unexpected(std::move(path.error()));
  return Namespace{std::move(*type), std::move(*path)};
}

Result<Mount> read_mount(const Json& object) {
  auto destination = json::required_string(object, "destination");
  if (!destination) return std::unexpected(std::move(destination.error()));
  auto source = json::optional_string(object, "source");
  if (!source) return std::unexpected(std::move(source.error()));
  auto options = optional_strings(object, "options");
  if (!options) return std::unexpected(std::move(options.error()));
  // Copies the entry and takes out the three modelled members, so each value has one home. A bind
  // mount's "type" stays here and comes back through encode_mount.
  Json unmodelled = object;
  for (const auto* name : {"destination", "source", "options"}) unmodelled.erase(name);
  return Mount{std::move(*destination), std::move(*source), std::move(*options), std::move(unmodelled)};
}

// An absent or null "process" is not an error but nullopt, and serialize_spec then writes no such
// member. Only the label, env and rlimits are read; the others, such as args, live on in the
// document.
Result<std::optional<Process>> read_process(const Json& document) {
  auto object = optional_object(document, "process");
  if (!object) return std::unexpected(std::move(object.error()));
  if (*object == nullptr) return std::nullopt;
  Process process;
  auto label = json::optional_string(**object, "selinuxLabel");
  if (!label) return std::unexpected(std::move(label.error()));
  auto env = optional_strings(**object, "env");
  if (!env) return std::unexpected(std::move(env.error()));
  auto rlimits = optional_list<Rlimit>(**object, "rlimits", read_rlimit);
  if (!rlimits) return std::unexpected(std::move(rlimits.error()));
  return Process{std::move(*label), std::move(*env), std::move(*rlimits)};
}

// Follows the same pattern as read_process, for the mount label and the namespaces.
Result<std::optional<Linux>> read_linux(const Json& document) {
  auto object = optional_object(document, "linux");
  if (!object) return std::unexpected(std::move(object.error()));
  if (*object == nullptr) return std::nullopt;
  auto label = json::optional_string(**object, "mountLabel");
  if (!label) return std::unexpected(std::move(label.error()));
  auto namespaces = optional_list<Namespace>(**object, "namespaces", read_namespace);
  if (!namespaces) return std::unexpected(std::move(namespaces.error()));
  return Linux{std::move(*label), std::move(*namespaces)};
}

Result<std::optional<std::map<std::string, std::string>>> read_annotations(const Json& document) {
  auto object = optional_object(document, "annotations");
  if (!object) return std::unexpected(std::move(object.error()));
  if (*object == nullptr) return std::nullopt;
  std::map<std::string, std::string> annotations;
  for (const auto& [key, value] : (*object)->items()) {
    // The error names the offending key, with "annotations" as its context. Numbers and booleans
    // are refused, not turned into text.
    if (!value.is_string()) return std::unexpected(invalid_type(key, "a string").with_context("annotations"));
    annotations.emplace(key, value.get<std::string>());
  }
  return annotations;
}

// Sets `name` to `value`, or removes it when there is none.
template <class T, class Encode>
void put(Json& object, const char* name, const std::optional<T>& value, Encode encode) {
  if (value) {
    object[name] = encode(*value);
  } else {
    // Erasing matters because `object` usually starts as a copy of the parsed document: without
    // it, a value that was cleared in the Spec would come back from there. Erasing a missing
    // member does nothing.
    object.erase(name);
  }
}

template <class T>
void put(Json& object, const char* name, const std::optional<T>& value) {
  // Covers the types the JSON library converts by itself: strings, lists of strings and string
  // maps.
  put(object, name, value, [](const T& v) { return Json(v); });
}

// The member `name` as an object to write into, made one when it is not.
Json& object_member(Json& document, const char* name) {
  // Indexing creates a missing member as null, which the next line then replaces with an object.
  Json& member = document[name];
  if (!member.is_object()) member = Json::object();
  return member;
}

Json encode_mount(const Mount& mount) {
  // Starts from the members that read_mount set aside. The object check also covers a Mount built
  // in code whose `unmodelled` was set to something else, on which the writes below would throw.
  Json object = mount.unmodelled.is_object() ? mount.unmodelled : Json::object();
  object["destination"] = mount.destination;
  put(object, "source", mount.source);
  put(object, "options", mount.options);
  return object;
}

}  // namespace

// Each reader copies what it needs out of the document, so the document itself can be moved into
// the Spec at the end.
Result<Spec> parse_spec(std::string_view text) {
  auto document = json::parse_strict(text);
  if (!document) return std::unexpected(std::move(document.error()));
  // Valid JSON such as [] or 3 gets this far, and the readers below look members up by name.
  if (!document->is_object()) return std::unexpected(Error("invalid type: expected an object"));
  auto process = read_process(*document);
  if (!process) return std::unexpected(std::move(process.error()));
  auto linux_config = read_linux(*document);
  if (!linux_config) return std::unexpected(std::move(linux_config.error()));
  auto mounts = optional_list<Mount>(*document, "mounts", read_mount);
  if (!mounts) return std::unexpected(std::move(mounts.error()));
  auto annotations = read_annotations(*document);
  if (!annotations) return std::unexpected(std::move(annotations.error()));
  // The document moves last, after all readers are done with it; the fields hold no pointers into
  // it.
  return Spec{std::move(*process), std::move(*linux_config), std::move(*mounts), std::move(*annotations),
              std::move(*document)};
}

Result<std::string> serialize_spec(const Spec& spec) {
  // Works on a copy, so the Spec stays as it was and can be serialized again.
  Json document = spec.document.is_object() ? spec.document : Json::object();
  if (spec.process) {
    // Written member by member into the existing object, so that args, cwd and the rest of the
    // process survive.
    Json& process = object_member(document, "process");
    put(process, "selinuxLabel", spec.process->selinux_label);
    put(process, "env", spec.process->env);
    put(process, "rlimits", spec.process->rlimits, [](const std::vector<Rlimit>& rlimits) {
      Json list = Json::array();
      for (const auto& r : rlimits) list.push_back(Json{{"type", r.type}, {"hard", r.hard}, {"soft", r.soft}});
      return list;
    });
  } else {
    // A Spec without a process removes the whole member, the unmodelled parts included.
    document.erase("process");
  }
  if (spec.linux_config) {
    Json& linux_object = object_member(document, "linux");
    put(linux_object, "mountLabel", spec.linux_config->mount_label);
    put(linux_object, "namespaces", spec.linux_config->namespaces, [](const std::vector<Namespace>& namespaces) {
      Json list = Json::array();
      for (const auto& n : namespaces) {
        Json entry{{"type", n.type}};
        // Leaves "path" out when there is none; in the OCI spec a namespace without a path is one
        // to be created, not joined.
        put(entry, "path", n.path);
        list.push_back(std::move(entry));
      }
      return list;
    });
  } else {
    document.erase("linux");
  }
  // The list is replaced as a whole, so mounts added, removed or reordered in the Spec come out
  // just so.
  put(document, "mounts", spec.mounts, [](const std::vector<Mount>& mounts) {
    Json list = Json::array();
    for (const auto& mount : mounts) list.push_back(encode_mount(mount));
    return list;
  });
  put(document, "annotations", spec.annotations);
  try {
    // Under the strict handler, dump throws on a string that is not valid UTF-8; the catch turns
    // this into an error result, so no exception leaves the function.
    return document.dump(-1, ' ', false, Json::error_handler_t::strict);
  } catch (const Json::exception& error) {
    return std::unexpected(Error(error.what()));
  }
}

}  // namespace kelvo::shim::oci
