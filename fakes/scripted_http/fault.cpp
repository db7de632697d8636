/*
 * Reads scripted faults from JSON, picks the one due for a request target, and applies the part of
 * it that alters the response message. A FaultScript is built once by read() and then changes with
 * every match, because next() counts uses. The fields for delay, hang, drop and body shaping are
 * only parsed here; whoever writes to the socket has to play them.
 */
#include "fakes/scripted_http/fault.hpp"

namespace kelvo::fakes::scripted_http {

namespace {

std::optional<std::uint64_t> optional_count(const nlohmann::json& object, const char* name) {
  if (!object.contains(name)) return std::nullopt;
  return object.at(name).get<std::uint64_t>();
}

}  // namespace

platform::Result<Fault> read_fault(const nlohmann::json& object) {
  if (!object.is_object()) return std::unexpected(platform::Error("a fault is an object"));
  Fault fault;
  // A field of the wrong JSON type, such as a string for "status", throws here and comes back as
  // an error.
  try {
    if (object.contains("status")) fault.status = object.at("status").get<unsigned>();
    if (object.contains("body")) fault.body = object.at("body").get<std::string>();
    if (object.contains("headers")) fault.headers = object.at("headers").get<std::map<std::string, std::string>>();
    fault.invalid_utf8 = object.value("invalid_utf8", false);
    fault.chunked = object.value("chunked", false);
    if (object.contains("delay_ms")) fault.delay = std::chrono::milliseconds(object.at("delay_ms").get<unsigned>());
    fault.hang = object.value("hang", false);
    fault.drop = object.value("drop", false);
    fault.content_length = optional_count(object, "content_length");
    if (object.contains("drip_ms")) fault.drip = std::chrono::milliseconds(object.at("drip_ms").get<unsigned>());
    fault.cut_after = optional_count(object, "cut_after");
    fault.stall_after = optional_count(object, "stall_after");
    fault.times = optional_count(object, "times");
  } catch (const nlohmann::json::exception& error) {
    return std::unexpected(platform::Error(std::string("fault: ") + error.what()));
  }
  return fault;
}

platform::Result<FaultScript> FaultScript::read(const nlohmann::json& object) {
  if (!object.is_object()) return std::unexpected(platform::Error("faults are an object of request targets"));
  FaultScript script;
  for (const auto& [target, entry] : object.items()) {
    // One bad entry rejects the whole script, and the error names its target.
    auto fault = read_fault(entry);
    if (!fault) return std::unexpected(std::move(fault.error()).with_context(target));
    script.entries_[target] = Entry{std::move(*fault)};
  }
  return script;
}

std::optional<Fault> FaultScript::next(std::string_view target) {
  auto found = entries_.find(target);
  // "/a?x=1" falls back to the entry for "/a". Without a '?' the whole target is simply looked up
  // again and misses.
  if (found == entries_.end()) found = entries_.find(target.substr(0, target.find('?')));
  if (found == entries_.end()) return std::nullopt;
  auto& entry = found->second;
  // With times 1, the first match raises used to 1 and the second gets no fault. Without times an
  // entry never runs out.
  if (entry.fault.times && entry.used >= *entry.fault.times) return std::nullopt;
  ++entry.used;
  return entry.fault;
}

void apply_answer_fault(const Fault& fault, Response& response) {
  if (fault.status) {
    // A scripted status answers alone: the body is the script's or none.
    response.result(*fault.status);
    response.body() = fault.body.value_or("");
  } else if (fault.body) {
    response.body() = *fault.body;
  }
  if (fault.invalid_utf8) response.body() = "\xff\xfe-not-utf8";
  // Sets the length from the new body, so it has to follow the body edits and precede the scripted
  // headers, which may override it.
  if (fault.status || fault.body || fault.invalid_utf8) response.prepare_payload();
  for (const auto& [name, value] : fault.headers) response.set(name, value);
  if (fault.chunked) response.chunked(true);
}

}  // namespace kelvo::fakes::scripted_http
