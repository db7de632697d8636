#include "crypto/testing/vectors.hpp"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstdlib>

namespace kelvo::crypto::testing {
namespace {

std::string_view trim(std::string_view s) {
  const auto first = s.find_first_not_of(" \t\r");
  if (first == std::string_view::npos) {
    return {};
  }
  const auto last = s.find_last_not_of(" \t\r");
  return s.substr(first, last - first + 1);
}

bool listed(const std::vector<std::string>& names, std::string_view name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

[[noreturn]] void abort_record(const VectorRecord& record, const std::string& key, const char* why) {
  std::fprintf(stderr, "vector record at line %d: key %s %s\n", record.line, key.c_str(), why);
  std::abort();
}

class Parser {
 public:
  explicit Parser(const VectorSchema& schema) : schema_(schema) {}

  std::expected<std::vector<VectorRecord>, std::string> run(std::string_view text) {
    int number = 0;
    while (!text.empty()) {
      const auto end = text.find('\n');
      const std::string_view raw = text.substr(0, end);
      text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
      ++number;
      if (auto ok = line(trim(raw), number); !ok) {
        return std::unexpected("line " + std::to_string(number) + ": " + ok.error());
      }
    }
    if (auto ok = close_record(); !ok) {
      return std::unexpected(ok.error());
    }
    return std::move(records_);
  }

 private:
  std::expected<void, std::string> line(std::string_view s, int number) {
    if (s.starts_with('#')) {
      return {};
    }
    if (s.empty()) {
      return schema_.record_start.empty() ? close_record() : std::expected<void, std::string>{};
    }
    if (s.starts_with('[')) {
      return header(s);
    }
    const auto eq = s.find('=');
    if (eq == std::string_view::npos) {
      return flag(s, number);
    }
    return field(std::string(trim(s.substr(0, eq))), std::string(trim(s.substr(eq + 1))), number);
  }

  std::expected<void, std::string> header(std::string_view s) {
    if (!s.ends_with(']')) {
      return std::unexpected("unterminated section header");
    }
    if (auto ok = close_record(); !ok) {
      return ok;
    }
    // Consecutive headers accumulate; a header after records starts a section.
    if (records_since_header_) {
      section_.clear();
      records_since_header_ = false;
    }
    const std::string_view inner = trim(s.substr(1, s.size() - 2));
    const auto eq = inner.find('=');
    if (inner.empty() || eq == 0) {
      return std::unexpected("empty section header");
    }
    if (eq == std::string_view::npos) {
      section_[std::string(inner)] = "";
    } else {
      section_[std::string(trim(inner.substr(0, eq)))] = std::string(trim(inner.substr(eq + 1)));
    }
    return {};
  }

  std::expected<void, std::string> flag(std::string_view word, int number) {
    if (!listed(schema_.flags, word)) {
      return std::unexpected("unexpected line \"" + std::string(word) + "\"");
    }
    open_record(number);
    current_.flags.insert(std::string(word));
    return {};
  }

  std::expected<void, std::string> field(std::string key, std::string value, int number) {
    if (key.empty()) {
      return std::unexpected("line without a key");
    }
    if (!listed(schema_.required, key) && !listed(schema_.optional, key)) {
      return std::unexpected("unknown key " + key);
    }
    if (key == schema_.record_start) {
      if (auto ok = close_record(); !ok) {
        return ok;
      }
    }
    open_record(number);
    if (!current_.fields.emplace(key, std::move(value)).second) {
      return std::unexpected("duplicate key " + key);
    }
    return {};
  }

  void open_record(int number) {
    if (!open_) {
      current_ = VectorRecord{};
      current_.section = section_;
      current_.line = number;
      open_ = true;
    }
  }

  std::expected<void, std::string> close_record() {
    if (!open_) {
      return {};
    }
    open_ = false;
    for (const auto& key : schema_.required) {
      if (!current_.has(key)) {
        return std::unexpected("record at line " + std::to_string(current_.line) + " lacks " + key);
      }
    }
    records_.push_back(std::move(current_));
    records_since_header_ = true;
    return {};
  }

  const VectorSchema& schema_;
  std::map<std::string, std::string> section_;
  bool records_since_header_ = false;
  VectorRecord current_;
  bool open_ = false;
  std::vector<VectorRecord> records_;
};

}  // namespace

const std::string& VectorRecord::text(const std::string& key) const {
  const auto it = fields.find(key);
  if (it == fields.end()) {
    abort_record(*this, key, "is absent");
  }
  return it->second;
}

Bytes VectorRecord::bytes(const std::string& key) const {
  auto decoded = decode_hex(text(key));
  if (!decoded) {
    abort_record(*this, key, "is not hex");
  }
  return *std::move(decoded);
}

std::uint64_t VectorRecord::number(const std::string& key) const {
  const std::string& value = text(key);
  std::uint64_t out = 0;
  const auto result = std::from_chars(value.data(), value.data() + value.size(), out);
  if (result.ec != std::errc{} || result.ptr != value.data() + value.size()) {
    abort_record(*this, key, "is not a decimal number");
  }
  return out;
}

std::expected<std::vector<VectorRecord>, std::string> parse_vectors(std::string_view text,
                                                                    const VectorSchema& schema) {
  return Parser(schema).run(text);
}

}  // namespace kelvo::crypto::testing
