#pragma once

#include <chrono>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <google/protobuf/descriptor.h>
#include <nlohmann/json.hpp>

#include "fakes/guest_agent/generator.hpp"
#include "platform/error/error.hpp"
#include "platform/ttrpc/status.hpp"

namespace kelvo::fakes::guest_agent {

// What one call of a method gets.
struct Step {
  enum class Action {
    Answer,  // the replies, then the error or success
    Hang,    // the replies, then nothing until the connection ends
    Drop,    // close the caller's connection unanswered
    Die,     // end the whole process at once (exit status 3)
    Garble,  // answer with a reply that does not decode
    Hold,    // wait for a control command (see control.hpp) to say what to do
  };

  std::chrono::milliseconds delay{0};  // before anything else
  Action action = Action::Answer;
  std::vector<std::string> replies;  // encoded response messages
  std::optional<platform::ttrpc::Status> error;
  // The request fields ("id", "exec_id", ...) a call must carry for this
  // step; empty: every call.
  nlohmann::json match = nlohmann::json::object();
  std::optional<Generate> generate;  // sent after the replies

  // Whether `request` (protobuf JSON with .proto field names) carries every field of `match`.
  bool matches(const nlohmann::json& request) const;
};

// A step from its JSON object; `allow_hold` admits "do": "hold".
platform::Result<Step> parse_step(const google::protobuf::MethodDescriptor& method, const nlohmann::json& object,
                                  bool allow_hold = true);

// `message` (protobuf JSON) encoded as a `type`.
platform::Result<std::string> encode_message(const google::protobuf::Descriptor& type, const nlohmann::json& message);
// {"code": number or name, "message": text} as a failing status.
platform::Result<platform::ttrpc::Status> parse_status(const nlohmann::json& error);

inline constexpr int kDieStatus = 3;

// A reply no message decodes: a field tag cut short.
inline constexpr std::string_view kGarbledReply = "\x80";

// Steps per method, from a JSON object keyed by bare method name:
//
//   {"DebugExec": {"reply": {"exit_code": 0, "stdout": "bin\netc\n"}},
//    "State": [{"error": {"code": "NOT_FOUND", "message": "no such task"}}, {"reply": {"pid": 7}}],
//    "SetSandboxPolicy": {"delay_ms": 200, "error": {"code": 9, "message": "policy present"}},
//    "Kill": {"do": "hang"}, "Stats": {"do": "drop"}, "Shutdown": {"do": "die"}}
//
// A step has "delay_ms", "do" (answer, hang, drop, die, garble, hold; answer
// when absent), "reply" (the response in protobuf JSON, or a string: the
// base64 of bytes sent as they are; for methods that stream their replies a
// list of them), "generate" (after the replies of an output stream,
// {"bytes": N, "chunk": C}), "error" ({"code": number or name, "message"})
// and "match" (request fields the call must carry, such as
// {"id": "c1", "exec_id": ""}).
// Steps with the same "match" form a list used one per matching call, the
// last one repeating; a call takes the first list, in script order, whose
// "match" it carries. Unscripted calls, and calls no list matches, answer
// with an empty response; such reply streams stay open.
class Script {
 public:
  Script() = default;
  Script(const Script&) = delete;
  Script& operator=(const Script&) = delete;

  // Finds a scripted method by its bare name; null when the stand-in has none such.
  using MethodLookup = const google::protobuf::MethodDescriptor* (*)(std::string_view name);

  // The guest agent's methods unless `lookup` names another stand-in's.
  static platform::Result<std::unique_ptr<Script>> parse(std::string_view json, MethodLookup lookup = nullptr);
  static platform::Result<std::unique_ptr<Script>> load(const std::filesystem::path& path,
                                                        MethodLookup lookup = nullptr);

  // The step for the next call of `method` with `request`; nullopt when
  // none is scripted for it. Thread-safe.
  std::optional<Step> next(const std::string& method, const nlohmann::json& request);

 private:
  struct Steps {
    nlohmann::json match;
    std::vector<Step> steps;
    std::size_t next = 0;
  };
  std::mutex mutex_;
  std::map<std::string, std::vector<Steps>, std::less<>> methods_;
};

}  // namespace kelvo::fakes::guest_agent
