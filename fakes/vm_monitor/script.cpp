/*
 * Turns the environment variables into one Script, so that a bad setting is an error before
 * serving starts. The mode is checked first, the metrics are copied unchecked, and the reply
 * variables come last because they are validated together.
 */
#include "fakes/vm_monitor/script.hpp"

#include <charconv>
#include <cstdlib>
#include <string_view>

namespace kelvo::fakes::vm_monitor {

namespace {

// Unset and empty variables both come back as an empty string, so callers treat them alike.
std::string env(const char* name) {
  const char* value = std::getenv(name);
  return value == nullptr ? std::string() : std::string(value);
}

platform::Result<Mode> parse_mode(std::string_view text) {
  if (text.empty() || text == "serve") return Mode::Serve;
  if (text == "exit-before-socket") return Mode::ExitBeforeSocket;
  if (text == "exit-after-socket") return Mode::ExitAfterSocket;
  if (text == "no-socket") return Mode::NoSocket;
  if (text == "hang") return Mode::Hang;
  if (text == "close") return Mode::Close;
  return std::unexpected(platform::Error("KELVO_FAKE_VM_MODE: unknown mode \"" + std::string(text) + "\""));
}

}  // namespace

platform::Result<Script> script_from_env() {
  Script script;
  auto mode = parse_mode(env("KELVO_FAKE_VM_MODE"));
  if (!mode) return std::unexpected(std::move(mode.error()));
  script.mode = *mode;
  script.metrics = env("KELVO_FAKE_VM_METRICS");

  const std::string path = env("KELVO_FAKE_VM_REPLY_PATH");
  const std::string status_text = env("KELVO_FAKE_VM_REPLY_STATUS");
  // With neither path nor status there is no scripted reply, and a body set alone is ignored.
  if (path.empty() && status_text.empty()) return script;
  unsigned status = 0;
  const char* end = status_text.data() + status_text.size();
  const auto parsed = std::from_chars(status_text.data(), end, status);
  // from_chars stops at the first character that is not a digit, so comparing with the end rejects
  // "20x", and empty text fails with an error code.
  if (path.empty() || parsed.ec != std::errc() || parsed.ptr != end || status < 100 || status > 999) {
    return std::unexpected(
        platform::Error("KELVO_FAKE_VM_REPLY_PATH and KELVO_FAKE_VM_REPLY_STATUS (100-999) go together"));
  }
  std::string body = env("KELVO_FAKE_VM_REPLY_BODY");
  // HTTP forbids a body on these; the server could not even write the reply.
  if (!body.empty() && (status < 200 || status == 204 || status == 304)) {
    return std::unexpected(platform::Error("KELVO_FAKE_VM_REPLY_BODY: a " + std::to_string(status) +
                                           " reply carries no body"));
  }
  script.reply = ScriptedReply{path, status, std::move(body)};
  return script;
}

}  // namespace kelvo::fakes::vm_monitor
