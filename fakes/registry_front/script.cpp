/*
 * Turns the JSON text of a script into a Script whose addresses are already filled in. The text is
 * parsed strictly first, then walked member by member; a member that is absent leaves the default
 * in place. Failures take two routes: the checks made here return an Error, while a value of the
 * wrong JSON type throws from nlohmann's accessors. The helpers rely on read_script's try block to
 * turn those exceptions into an Error, so a new caller needs the same guard.
 */
#include "fakes/registry_front/script.hpp"

#include <array>
#include <utility>

#include "platform/json/strict.hpp"

namespace kelvo::fakes::registry_front {

namespace {

std::string fill_addresses(std::string text, const Addresses& addresses) {
  for (const auto& [placeholder, address] :
       std::array<std::pair<std::string_view, const std::string*>, 2>{{{"{front}", &addresses.front},
                                                                       {"{second}", &addresses.second}}}) {
    for (auto at = text.find(placeholder); at != std::string::npos; at = text.find(placeholder, at)) {
      text.replace(at, placeholder.size(), *address);
      at += address->size();
    }
  }
  return text;
}

platform::Result<TokenShape> read_shape(const std::string& name) {
  if (name == "both") return TokenShape::Both;
  if (name == "access_token") return TokenShape::AccessToken;
  if (name == "empty_token") return TokenShape::EmptyToken;
  if (name == "array") return TokenShape::Array;
  return std::unexpected(platform::Error("unknown token shape " + name));
}

platform::Result<TokenAnswer> read_token_answer(const nlohmann::json& object) {
  if (!object.is_object()) return std::unexpected(platform::Error("token_answer is an object"));
  TokenAnswer answer;
  if (object.contains("shape")) {
    auto shape = read_shape(object.at("shape").get<std::string>());
    if (!shape) return std::unexpected(std::move(shape.error()));
    answer.shape = *shape;
  }
  // An absent "size" leaves the optional empty, which differs from a size of 0.
  if (object.contains("size")) answer.size = object.at("size").get<std::size_t>();
  answer.status = object.value("status", 200U);
  return answer;
}

platform::Result<Script> read_document(const nlohmann::json& document, const Addresses& addresses) {
  if (!document.is_object()) return std::unexpected(platform::Error("the script is an object"));
  Script script;
  script.service = document.value("service", script.service);
  // The default realm holds a placeholder too, so it goes through the same replacement as a
  // scripted one.
  script.realm = fill_addresses(document.value("realm", std::string("https://{front}/token")), addresses);
  if (document.contains("users")) {
    for (const auto& [user, password] : document.at("users").items()) script.users[user] = password.get<std::string>();
  }
  if (document.contains("refresh_tokens")) {
    for (const auto& token : document.at("refresh_tokens")) script.refresh_tokens.insert(token.get<std::string>());
  }
  if (document.contains("token_answer")) {
    auto answer = read_token_answer(document.at("token_answer"));
    if (!answer) return std::unexpected(std::move(answer.error()));
    script.token_answer = *answer;
  }
  if (document.contains("faults")) {
    auto faults = scripted_http::FaultScript::read(document.at("faults"));
    if (!faults) return std::unexpected(std::move(faults.error()));
    script.faults = std::move(*faults);
    // This has to follow the move into script.faults, since it edits the headers held there.
    script.faults.rewrite_headers([&](const std::string& value) { return fill_addresses(value, addresses); });
  }
  return script;
}

}  // namespace

platform::Result<Script> read_script(const std::string& json, const Addresses& addresses) {
  auto document = platform::json::parse_strict(json);
  if (!document) return std::unexpected(std::move(document.error()));
  try {
    return read_document(*document, addresses);
  } catch (const nlohmann::json::exception& error) {
    return std::unexpected(platform::Error(std::string("script: ") + error.what()));
  }
}

}  // namespace kelvo::fakes::registry_front
