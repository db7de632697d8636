/*
 * Turns a JSON script into encoded replies and hands them out call by call. Script::load reads the
 * file and passes its text to Script::parse, which resolves each method name, has parse_step check
 * and encode each step, and groups steps by "match". Replies are encoded while parsing, so a reply
 * that does not fit its method fails the whole script before any call is served. Afterwards
 * Script::next is the one place that changes state: under the mutex it picks a list and advances
 * its position.
 */
#include "fakes/guest_agent/script.hpp"

#include <algorithm>

#include <google/protobuf/dynamic_message.h>
#include <google/protobuf/util/json_util.h>
#include <nlohmann/json.hpp>

#include "fakes/command_line/status_code.hpp"
#include "fakes/guest_agent/methods.hpp"
#include "platform/fs/files.hpp"
#include "platform/testing/read_caps.hpp"
#include "shared-types/base64.hpp"

namespace kelvo::fakes::guest_agent {

namespace {

using nlohmann::json;
using platform::Error;
using platform::Result;
using platform::ttrpc::Status;

// Names are compared exactly, so "Hang" is refused like any unknown word.
Result<Step::Action> parse_action(const std::string& text) {
  if (text == "answer") return Step::Action::Answer;
  if (text == "hang") return Step::Action::Hang;
  if (text == "drop") return Step::Action::Drop;
  if (text == "die") return Step::Action::Die;
  if (text == "garble") return Step::Action::Garble;
  if (text == "hold") return Step::Action::Hold;
  return std::unexpected(Error("unknown \"do\": " + text));
}

// A reply as protobuf JSON, or as a base64 string of the bytes to send as
// they are (which may be no `type` at all).
Result<std::string> encode_reply(const google::protobuf::Descriptor& type, const json& reply) {
  // A JSON string is taken as raw bytes and skips the check against `type`; any other value must
  // fit the message.
  if (!reply.is_string()) return encode_message(type, reply);
  auto bytes = shared_types::decode_base64_strict(reply.get<std::string>());
  if (!bytes) return std::unexpected(std::move(bytes.error()).with_context("a \"reply\" string is base64"));
  return bytes;
}

}  // namespace

// An empty `match` runs no iteration and so accepts every request. {"exec_id": ""} is narrower
// than leaving the field out: it accepts an empty exec_id and refuses "e1".
bool Step::matches(const json& request) const {
  for (const auto& [field, value] : match.items()) {
    // The presence test comes first because operator[] on a const json needs the key to exist.
    if (!request.contains(field) || request[field] != value) return false;
  }
  return true;
}

// Stops at the first key it refuses and returns that error, so a Step comes back only when the
// whole object was understood. Absent keys keep the defaults of Step: `{}` is an immediate
// successful answer without replies.
Result<Step> parse_step(const google::protobuf::MethodDescriptor& method, const json& object, bool allow_hold) {
  if (!object.is_object()) return std::unexpected(Error("a step is a JSON object"));
  Step step;
  for (const auto& [key, value] : object.items()) {
    if (key == "delay_ms") {
      // A non-negative integer in JSON text parses as unsigned, so 200 passes while -5, 1.5 and
      // "200" are refused.
      if (!value.is_number_unsigned()) return std::unexpected(Error("\"delay_ms\" is a number of milliseconds"));
      step.delay = std::chrono::milliseconds(value.get<std::uint64_t>());
    } else if (key == "do") {
      if (!value.is_string()) return std::unexpected(Error("\"do\" is a string"));
      auto action = parse_action(value.get<std::string>());
      if (!action) return std::unexpected(std::move(action.error()));
      if (*action == Step::Action::Hold && !allow_hold)
        return std::unexpected(Error("\"do\": \"hold\" is not allowed here"));
      step.action = *action;
    } else if (key == "error") {
      auto status = parse_status(value);
      if (!status) return std::unexpected(std::move(status.error()));
      step.error = std::move(*status);
    } else if (key == "generate") {
      auto generate = parse_generate(method, value);
      if (!generate) return std::unexpected(std::move(generate.error()));
      step.generate = *generate;
    } else if (key == "reply") {
      // The shape must follow the method: a list exactly when it streams replies. [{}] for State
      // and {} for WatchOomEvents both fail here.
      if (method.server_streaming() != value.is_array()) {
        return std::unexpected(
            Error(method.server_streaming() ? "\"reply\" of a reply stream is a list" : "\"reply\" is one message"));
      }
      // A single message is wrapped in a list of one, so both shapes share the encoding below.
      for (const json& reply : value.is_array() ? value : json::array({value})) {
        auto encoded = encode_reply(*method.output_type(), reply);
        if (!encoded) return std::unexpected(std::move(encoded.error()));
        step.replies.push_back(std::move(*encoded));
      }
    } else if (key == "match") {
      if (!value.is_object()) return std::unexpected(Error("\"match\" is an object of request fields"));
      step.match = value;
    } else {
      return std::unexpected(Error("unknown key \"" + key + "\""));
    }
  }
  return step;
}

Result<std::string> encode_message(const google::protobuf::Descriptor& type, const json& message) {
  std::unique_ptr<google::protobuf::Message> built(
      google::protobuf::MessageFactory::generated_factory()->GetPrototype(&type)->New());
  // The default parse options refuse unknown fields, so a misspelled field name is an error
  // instead of a silently empty reply.
  const auto parsed = google::protobuf::util::JsonStringToMessage(message.dump(), built.get());
  if (!parsed.ok()) return std::unexpected(Error(type.full_name() + ": " + parsed.ToString()));
  return built->SerializeAsString();
}

Result<Status> parse_status(const json& error) {
  if (!error.is_object() || !error.contains("code")) return std::unexpected(Error("\"error\" needs a \"code\""));
  Status status;
  const json& code = error["code"];
  // Stays -1, and so fails the check below, when "code" is neither an integer nor a known name.
  status.code = -1;
  if (code.is_number_integer()) {
    status.code = code.get<std::int32_t>();
  } else if (code.is_string()) {
    status.code = status_code_named(code.get<std::string>()).value_or(-1);
  }
  // 0 means success in the status codes, so it cannot stand as an error.
  if (status.code <= 0) return std::unexpected(Error("not a failing status code: " + code.dump()));
  status.message = error.value("message", "");
  return status;
}

Result<std::unique_ptr<Script>> Script::parse(std::string_view text, MethodLookup lookup) {
  if (lookup == nullptr) lookup = find_method;
  // With exceptions switched off, malformed text gives a discarded value, which the next line
  // turns into an error.
  const json document = json::parse(text, nullptr, false);
  if (document.is_discarded() || !document.is_object()) return std::unexpected(Error("script is not a JSON object"));
  auto script = std::make_unique<Script>();
  for (const auto& [name, entry] : document.items()) {
    const auto* method = lookup(name);
    if (method == nullptr) return std::unexpected(Error("no such method: " + name));
    std::vector<Steps> lists;
    // A lone step is treated as a list of one; an empty list adds nothing and ends in "no steps"
    // below.
    for (const json& object : entry.is_array() ? entry : json::array({entry})) {
      auto step = parse_step(*method, object);
      if (!step) return std::unexpected(std::move(step.error()).with_context(name));
      // Steps join the list with an equal "match" even when others stand between them. Steps
      // matching A, B, A with statuses 1, 2, 3 become A: [1, 3] and B: [2], and A is tried first
      // because it appeared first.
      auto list = std::find_if(lists.begin(), lists.end(), [&](const Steps& s) { return s.match == step->match; });
      if (list == lists.end()) list = lists.insert(lists.end(), Steps{step->match, {}, 0});
      list->steps.push_back(std::move(*step));
    }
    if (lists.empty()) return std::unexpected(Error(name + ": no steps"));
    script->methods_.emplace(name, std::move(lists));
  }
  return script;
}

Result<std::unique_ptr<Script>> Script::load(const std::filesystem::path& path, MethodLookup lookup) {
  auto text = platform::fs::read_file(path, platform::testing::kFileMaxBytes);
  if (!text) return std::unexpected(std::move(text.error()).with_context("read " + path.string()));
  return with_context(parse(*text, lookup), path.string());
}

// The lock covers both the choice and the advance, so two concurrent calls cannot take the same
// step unless it is the repeating last one.
std::optional<Step> Script::next(const std::string& method, const json& request) {
  std::lock_guard lock(mutex_);
  const auto found = methods_.find(method);
  if (found == methods_.end()) return std::nullopt;
  for (Steps& steps : found->second) {
    // The index is valid because parse adds a step to each list it creates, and `next` stops at
    // the last one.
    const Step& step = steps.steps[steps.next];
    // Steps of one list share their "match", so testing the current step decides for the whole
    // list.
    if (!step.matches(request)) continue;
    // With two steps the position goes 0, 1, 1: the last step is never used up.
    if (steps.next + 1 < steps.steps.size()) ++steps.next;
    return step;
  }
  return std::nullopt;
}

}  // namespace kelvo::fakes::guest_agent
