#pragma once

#include <expected>
#include <map>
#include <memory>
#include <string>
#include <string_view>

namespace qiz::forgix::types {

// Why an environment variable has no text value.
class VarError {
 public:
  enum class Kind { NotPresent, NotUnicode };

  static VarError not_present() { return VarError(Kind::NotPresent, {}); }
  static VarError not_unicode(std::string raw) { return VarError(Kind::NotUnicode, std::move(raw)); }

  Kind kind() const { return kind_; }
  std::string to_string() const;

 private:
  VarError(Kind kind, std::string raw) : kind_(kind), raw_(std::move(raw)) {}

  Kind kind_;
  std::string raw_;
};

// The environment the SDK reads settings from: the process's, or a map a
// test injects so that it never changes the process environment. Copies
// share the map.
class Env {
 public:
  static Env real() { return Env(nullptr); }
  static Env from_map(std::map<std::string, std::string> variables);

  std::expected<std::string, VarError> get(std::string_view name) const;

 private:
  explicit Env(std::shared_ptr<const std::map<std::string, std::string, std::less<>>> variables)
      : variables_(std::move(variables)) {}

  std::shared_ptr<const std::map<std::string, std::string, std::less<>>> variables_;
};

}  // namespace qiz::forgix::types
