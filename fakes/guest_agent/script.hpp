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
  };

  std::chrono::milliseconds delay{0};  // before anything else
  Action action = Action::Answer;
  std::vector<std::string> replies;  // encoded response messages
  std::optional<platform::ttrpc::Status> error;
  std::optional<Generate> generate;  // sent after the replies
};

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
// A step has "delay_ms", "do" (answer, hang, drop, die, garble; answer when absent),
// "reply" (the response in protobuf JSON; for methods that stream their
// replies a list of them), "generate" (after the replies of an output stream,
// {"bytes": N, "chunk": C}) and "error" ({"code": number or name, "message"}).
// A list of steps is used one per call, the last one repeating. Unscripted
// methods answer with an empty response; unscripted reply streams stay open.
// `message` (protobuf JSON) encoded as a `type`.
platform::Result<std::string> encode_message(const google::protobuf::Descriptor& type, const nlohmann::json& message);
// {"code": number or name, "message": text} as a failing status.
platform::Result<platform::ttrpc::Status> parse_status(const nlohmann::json& error);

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

  // The step for the next call of `method`; nullopt when it is not scripted. Thread-safe.
  std::optional<Step> next(const std::string& method);

 private:
  struct Steps {
    std::vector<Step> steps;
    std::size_t next = 0;
  };
  std::mutex mutex_;
  std::map<std::string, Steps, std::less<>> methods_;
};

}  // namespace kelvo::fakes::guest_agent
