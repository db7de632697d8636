#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/log/level.hpp"

namespace kelvo::platform::log {

// Which records pass: a default level and per-target levels.
//
// The text form is a comma-separated list of directives: `level` sets the
// default, `target=level` sets the level of a target and of every target
// below it (`a::b` covers `a::b` and `a::b::c`, not `a::bc`), and a bare
// `target` admits everything from that target. `off` is a level that admits
// nothing. The most specific target wins.
class Filter {
 public:
  // Admits `level` and above from every target.
  explicit Filter(LevelFilter default_level = LevelFilter::Info);

  // Directives that cannot be read are skipped and reported in `rejected`.
  static Filter parse(std::string_view spec, std::vector<std::string>* rejected = nullptr);

  // The filter named by the environment variable `variable`, or `default_spec` when it is unset or empty.
  static Filter from_env(const char* variable, std::string_view default_spec,
                         std::vector<std::string>* rejected = nullptr);

  bool enabled(Level level, std::string_view target) const;

  // Replaces the level of targets that no directive names.
  void set_default_level(LevelFilter level) { default_level_ = level; }

  // The most verbose level any target admits.
  LevelFilter max_level() const;

 private:
  struct Directive {
    std::string target;
    LevelFilter level;
  };

  void set(std::string_view target, LevelFilter level);

  LevelFilter default_level_;
  std::vector<Directive> directives_;  // longest target first
};

}  // namespace kelvo::platform::log
