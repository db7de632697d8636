/*
 * Parses a WWW-Authenticate value by recursive descent and picks out the Bearer challenge.
 * parse_challenges drives one Reader from left to right, and the Reader's methods either consume a
 * whole element or put the cursor back, which lets the parser try one form and then another at the
 * same place. A single syntax error discards the whole value, including challenges already read.
 * bearer_challenge works on the parsed list and does no parsing of its own.
 */
#include "registry/challenge.hpp"

#include <algorithm>

namespace kelvo::registry {

namespace {

bool is_tchar(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  // The view's length leaves out the literal's closing NUL, so a NUL byte in the input does not
  // match.
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// The "=" is left out because token68() accepts it only as padding at the end.
bool is_token68_char(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("-._~+/").find(c) != std::string_view::npos;
}

bool is_ows(char c) { return c == ' ' || c == '\t'; }

// Text a quoted string may hold as it is, and the characters a backslash may escape.
bool is_qdtext(unsigned char c) {
  // The gaps in these ranges are the double quote (0x22), the backslash (0x5c) and the control
  // characters other than tab.
  return c == '\t' || c == ' ' || c == 0x21 || (c >= 0x23 && c <= 0x5b) || (c >= 0x5d && c <= 0x7e) || c >= 0x80;
}
bool is_quotable(unsigned char c) { return c == '\t' || (c >= 0x20 && c <= 0x7e) || c >= 0x80; }

bool ascii_equal_ignoring_case(std::string_view a, std::string_view b) {
  const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  return std::ranges::equal(a, b, [&](char x, char y) { return lower(x) == lower(y); });
}

// A cursor over one header value; every reader leaves it unmoved when it fails.
class Reader {
 public:
  explicit Reader(std::string_view text) : text_(text) {}

  bool at_end() const { return at_ >= text_.size(); }
  // Needs at_end() to be false; there is no bounds check here.
  char peek() const { return text_[at_]; }

  bool skip(char c) {
    if (at_end() || peek() != c) return false;
    ++at_;
    return true;
  }
  void skip_ows() {
    while (!at_end() && is_ows(peek())) ++at_;
  }
  // At least one blank, the only separator between a scheme and what follows it.
  bool skip_blanks() {
    const auto start = at_;
    while (skip(' ')) {
    }
    return at_ > start;
  }

  std::optional<std::string> token() {
    const auto start = at_;
    while (!at_end() && is_tchar(peek())) ++at_;
    if (at_ == start) return std::nullopt;
    return std::string(text_.substr(start, at_ - start));
  }

  // Returns the text without its quotes and escapes: the input "a\"b" gives a"b. A missing closing
  // quote, a forbidden character or a backslash with nothing valid after it leaves the loop and
  // rewinds to the opening quote.
  std::optional<std::string> quoted_string() {
    const auto start = at_;
    if (!skip('"')) return std::nullopt;
    std::string value;
    while (!at_end()) {
      const auto c = static_cast<unsigned char>(peek());
      ++at_;
      if (c == '"') return value;
      if (c == '\\') {
        if (at_end() || !is_quotable(static_cast<unsigned char>(peek()))) break;
        value += text_[at_++];
      } else if (is_qdtext(c)) {
        value += static_cast<char>(c);
      } else {
        break;
      }
    }
    at_ = start;
    return std::nullopt;
  }

  // A token68 ends the challenge: the list's next comma or the end follows it.
  std::optional<std::string> token68() {
    const auto start = at_;
    while (!at_end() && is_token68_char(peek())) ++at_;
    if (at_ == start) return std::nullopt;
    while (skip('=')) {
    }
    // The end is noted before blanks are skipped, so they stay out of the value while the cursor
    // moves past them to the comma.
    const auto end = at_;
    skip_ows();
    if (!at_end() && peek() != ',') {
      at_ = start;
      return std::nullopt;
    }
    return std::string(text_.substr(start, end - start));
  }

  // name BWS "=" BWS ( token / quoted-string )
  std::optional<std::pair<std::string, std::string>> parameter() {
    const auto start = at_;
    auto name = token();
    // For "abc==" the name is abc and the first "=" is consumed, but the second cannot start a
    // value. The rewind below then lets token68() read the same text from its start.
    if (name) {
      skip_ows();
      if (skip('=')) {
        skip_ows();
        auto value = !at_end() && peek() == '"' ? quoted_string() : token();
        if (value) return std::pair{std::move(*name), std::move(*value)};
      }
    }
    at_ = start;
    return std::nullopt;
  }

  // Whether a parameter name and its "=" come next, not a new scheme.
  bool parameter_follows() {
    const auto start = at_;
    // Looks ahead and then rewinds. In "Basic realm=..." the token Basic is followed by "r" rather
    // than "=", so this is false and Basic is taken as a new scheme. The blanks are skipped only
    // once a token was found.
    const bool follows = token() && (skip_ows(), skip('='));
    at_ = start;
    return follows;
  }

  // Commas and blanks between list elements; empty elements are allowed.
  bool skip_list_separators() {
    // Reports whether at least one comma was passed, since blanks alone do not separate list
    // elements.
    bool comma = false;
    for (;;) {
      skip_ows();
      if (!skip(',')) return comma;
      comma = true;
    }
  }

 private:
  // Does not own the text, so the header value must outlive the Reader.
  std::string_view text_;
  std::size_t at_ = 0;
};

std::string_view trim_ows(std::string_view text) {
  while (!text.empty() && is_ows(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_ows(text.back())) text.remove_suffix(1);
  return text;
}

bool visible_ascii(std::string_view text) {
  // Bytes from 0x80 up fail whether char is signed (they are negative) or unsigned (they are above
  // 0x7e).
  return std::ranges::all_of(text, [](char c) { return c == '\t' || (c >= 0x20 && c <= 0x7e); });
}

}  // namespace

std::optional<std::vector<AuthChallenge>> parse_challenges(std::string_view value) {
  Reader reader(trim_ows(value));
  std::vector<AuthChallenge> challenges;
  reader.skip_list_separators();
  while (!reader.at_end()) {
    AuthChallenge challenge;
    auto scheme = reader.token();
    if (!scheme) return std::nullopt;
    challenge.scheme = std::move(*scheme);
    // A scheme may stand alone, as in "Negotiate" or "Negotiate , Basic ...", and then has neither
    // parameters nor a token68.
    if (reader.skip_blanks() && !reader.at_end() && reader.peek() != ',') {
      if (auto parameter = reader.parameter()) {
        challenge.parameters.push_back(std::move(*parameter));
      } else if (auto token68 = reader.token68()) {
        challenge.token68 = std::move(*token68);
      } else {
        return std::nullopt;
      }
    }
    // Further parameters of this challenge, until a scheme starts the next one.
    for (;;) {
      const bool separated = reader.skip_list_separators();
      if (reader.at_end()) break;
      // Something follows without a comma, as in Bearer realm="a" service="b", which makes the
      // whole value invalid.
      if (!separated) return std::nullopt;
      // With Bearer realm="a",service="b", Basic realm="c" the loop takes service as a parameter,
      // then stops at Basic, which the outer loop reads as the next scheme.
      if (!reader.parameter_follows()) break;
      // A challenge carries either a token68 or parameters, never both.
      if (challenge.token68) return std::nullopt;
      auto parameter = reader.parameter();
      if (!parameter) return std::nullopt;
      challenge.parameters.push_back(std::move(*parameter));
    }
    challenges.push_back(std::move(challenge));
  }
  // Reached with an empty list when the value holds nothing but blanks and commas.
  if (challenges.empty()) return std::nullopt;
  return challenges;
}

std::optional<BearerChallenge> bearer_challenge(std::string_view value) {
  if (!visible_ascii(value)) return std::nullopt;
  const auto challenges = parse_challenges(value);
  if (!challenges) return std::nullopt;
  const auto bearer = std::ranges::find_if(
      *challenges, [](const AuthChallenge& challenge) { return ascii_equal_ignoring_case(challenge.scheme, "bearer"); });
  if (bearer == challenges->end()) return std::nullopt;
  // Kept optional to tell a missing realm, which is refused, from realm="", which is accepted as
  // present.
  std::optional<std::string> realm;
  BearerChallenge found;
  for (const auto& [name, text] : bearer->parameters) {
    if (name == "realm") realm = text;
    if (name == "service") found.service = text;
    if (name == "scope") found.scope = text;
  }
  if (!realm) return std::nullopt;
  found.realm = std::move(*realm);
  return found;
}

}  // namespace kelvo::registry
