#include "platform/json/strict.hpp"

#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

namespace kelvo::platform::json {

namespace {

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

// Builds the document from nlohmann's SAX events, refusing what its own DOM
// parser lets through: runaway nesting and, unless they are only to be
// noted, repeated members.
class StrictBuilder final : public nlohmann::json_sax<Json> {
 public:
  enum class Repeats { Refuse, Note };

  StrictBuilder(std::size_t max_depth, Repeats repeats) : max_depth_(max_depth), repeats_(repeats) {}

  bool null() override { return add(Json(nullptr)); }
  bool boolean(bool value) override { return add(Json(value)); }
  bool number_integer(number_integer_t value) override { return add(Json(value)); }
  bool number_unsigned(number_unsigned_t value) override { return add(Json(value)); }
  bool number_float(number_float_t value, const string_t&) override { return add(Json(value)); }
  bool string(string_t& value) override { return add(Json(std::move(value))); }
  bool binary(binary_t& value) override { return add(Json::binary(std::move(value))); }

  bool start_object(std::size_t) override { return open(Json::object()); }
  bool key(string_t& name) override {
    if (open_.back()->contains(name)) {
      if (repeats_ == Repeats::Refuse) return fail(fmt::format("duplicate field `{}`", name));
      repeated_.push_back(path_ / name);
    }
    key_ = std::move(name);
    return true;
  }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override { return open(Json::array()); }
  bool end_array() override { return close(); }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& error) override {
    // nlohmann prefixes "[json.exception.parse_error.101] ", which says nothing to a reader.
    std::string_view text = error.what();
    if (const auto end = text.find("] "); text.starts_with("[json.exception.") && end != std::string_view::npos) {
      text.remove_prefix(end + 2);
    }
    return fail(std::string(text));
  }

  Json take_document() { return std::move(document_); }
  std::vector<Json::json_pointer> take_repeated() { return std::move(repeated_); }
  const std::optional<std::string>& failure() const { return failure_; }

 private:
  // Places `value` where the document is at: the root, the next array
  // element or the member of the last key. Returns where it went.
  Json* place(Json value) {
    if (open_.empty()) {
      document_ = std::move(value);
      return &document_;
    }
    Json& parent = *open_.back();
    if (parent.is_array()) {
      parent.push_back(std::move(value));
      return &parent.back();
    }
    return &(parent[key_] = std::move(value));
  }

  bool add(Json value) {
    place(std::move(value));
    return true;
  }

  bool open(Json container) {
    if (open_.size() >= max_depth_) return fail(fmt::format("nesting deeper than {} levels", max_depth_));
    if (!open_.empty()) {
      const Json& parent = *open_.back();
      path_.push_back(parent.is_array() ? std::to_string(parent.size()) : key_);
    }
    open_.push_back(place(std::move(container)));
    return true;
  }

  bool close() {
    open_.pop_back();
    if (!open_.empty()) path_.pop_back();
    return true;
  }

  bool fail(std::string message) {
    if (!failure_) failure_ = std::move(message);
    return false;
  }

  const std::size_t max_depth_;
  const Repeats repeats_;
  Json document_;
  // The containers being filled, innermost last; they live inside document_,
  // whose elements stay in place while deeper ones are added.
  std::vector<Json*> open_;
  std::string key_;
  Json::json_pointer path_;  // of the innermost open container
  std::vector<Json::json_pointer> repeated_;
  std::optional<std::string> failure_;
};

Result<void> read(std::string_view text, const Limits& limits, StrictBuilder& builder) {
  if (text.size() > limits.max_bytes) {
    return std::unexpected(
        Error(fmt::format("JSON document of {} bytes exceeds the limit of {} bytes", text.size(), limits.max_bytes)));
  }
  // nlohmann skips a leading byte-order mark; JSON text has none (RFC 8259, section 8.1).
  if (text.starts_with(kByteOrderMark)) return std::unexpected(Error("byte-order mark before the JSON document"));
  // strict: the document must be followed by nothing but white space.
  const bool parsed = Json::sax_parse(text, &builder, nlohmann::detail::input_format_t::json, true);
  if (!parsed) return std::unexpected(Error(builder.failure().value_or("malformed JSON")));
  return {};
}

}  // namespace

Result<Json> parse_strict(std::string_view text, const Limits& limits) {
  StrictBuilder builder(limits.max_depth, StrictBuilder::Repeats::Refuse);
  if (auto read_ok = read(text, limits, builder); !read_ok) return std::unexpected(std::move(read_ok.error()));
  return builder.take_document();
}

Result<DocumentWithRepeats> parse_noting_repeats(std::string_view text, const Limits& limits) {
  StrictBuilder builder(limits.max_depth, StrictBuilder::Repeats::Note);
  if (auto read_ok = read(text, limits, builder); !read_ok) return std::unexpected(std::move(read_ok.error()));
  return DocumentWithRepeats{builder.take_document(), builder.take_repeated()};
}

}  // namespace kelvo::platform::json
