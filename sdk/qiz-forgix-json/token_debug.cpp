#include "sdk/qiz-forgix-json/token_debug.hpp"

#include <fmt/format.h>

namespace qiz::forgix::json {
namespace {

std::string_view kind_name(Token::Kind kind) {
  switch (kind) {
    case Token::Kind::StartArray: return "StartArray";
    case Token::Kind::EndArray: return "EndArray";
    case Token::Kind::ObjectKey: return "ObjectKey";
    case Token::Kind::StartObject: return "StartObject";
    case Token::Kind::EndObject: return "EndObject";
    case Token::Kind::ValueBool: return "ValueBool";
    case Token::Kind::ValueNull: return "ValueNull";
    case Token::Kind::ValueNumber: return "ValueNumber";
    case Token::Kind::ValueString: return "ValueString";
  }
  return "Token";
}

std::string number_text(const Number& number) {
  if (const auto* n = std::get_if<PosInt>(&number)) return fmt::format("PosInt({})", n->value);
  if (const auto* n = std::get_if<NegInt>(&number)) return fmt::format("NegInt({})", n->value);
  return fmt::format("Float({})", std::get<Float>(number).value);
}

// The escaped text as it stood in the document, which is valid UTF-8 with
// no raw control character, between quotes.
std::string quoted(const EscapedStr& text) { return "\"" + std::string(text.as_escaped_str()) + "\""; }

}  // namespace

std::string debug_text(const Token& token) {
  std::string out = fmt::format("{} {{ offset: {}", kind_name(token.kind), token.offset);
  switch (token.kind) {
    case Token::Kind::ObjectKey: out += ", key: " + quoted(token.text); break;
    case Token::Kind::ValueString: out += ", value: " + quoted(token.text); break;
    case Token::Kind::ValueBool: out += token.boolean ? ", value: true" : ", value: false"; break;
    case Token::Kind::ValueNumber: out += ", value: " + number_text(token.number); break;
    default: break;
  }
  return out + " }";
}

std::string debug_text(const std::optional<Token>& token) {
  return token ? "Some(" + debug_text(*token) + ")" : "None";
}

}  // namespace qiz::forgix::json
