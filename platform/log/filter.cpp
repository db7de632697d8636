#include "platform/log/filter.hpp"

#include <algorithm>
#include <cstdlib>

namespace kelvo::platform::log {

namespace {

std::string_view trim(std::string_view s) {
  const auto first = s.find_first_not_of(" \t");
  if (first == std::string_view::npos) return {};
  return s.substr(first, s.find_last_not_of(" \t") - first + 1);
}

bool covers(std::string_view directive_target, std::string_view target) {
  if (!target.starts_with(directive_target)) return false;
  return target.size() == directive_target.size() || target.substr(directive_target.size()).starts_with("::");
}

}  // namespace

Filter::Filter(LevelFilter default_level) : default_level_(default_level) {}

Filter Filter::parse(std::string_view spec, std::vector<std::string>* rejected) {
  Filter filter(LevelFilter::Error);
  auto reject = [&](std::string_view directive) {
    if (rejected != nullptr) rejected->emplace_back(directive);
  };
  while (!spec.empty()) {
    const auto comma = spec.find(',');
    const std::string_view directive = trim(spec.substr(0, comma));
    spec = comma == std::string_view::npos ? std::string_view{} : spec.substr(comma + 1);
    if (directive.empty()) continue;

    const auto eq = directive.find('=');
    if (eq == std::string_view::npos) {
      if (auto level = parse_level_filter(directive)) {
        filter.default_level_ = *level;
      } else if (directive.find_first_of(" \t") == std::string_view::npos) {
        filter.set(directive, LevelFilter::Trace);
      } else {
        reject(directive);
      }
      continue;
    }
    const std::string_view target = trim(directive.substr(0, eq));
    const auto level = parse_level_filter(trim(directive.substr(eq + 1)));
    if (target.empty() || !level) {
      reject(directive);
      continue;
    }
    filter.set(target, *level);
  }
  return filter;
}

void Filter::set(std::string_view target, LevelFilter level) {
  auto same = std::ranges::find(directives_, target, &Directive::target);
  if (same != directives_.end()) {
    same->level = level;
    return;
  }
  // Longest first, so the first covering directive is the most specific.
  auto before = std::ranges::find_if(directives_, [&](const Directive& d) { return d.target.size() < target.size(); });
  directives_.insert(before, {std::string(target), level});
}

Filter Filter::from_env(const char* variable, std::string_view default_spec, std::vector<std::string>* rejected) {
  const char* value = std::getenv(variable);
  if (value == nullptr || *value == '\0') return parse(default_spec, rejected);
  return parse(value, rejected);
}

bool Filter::enabled(Level level, std::string_view target) const {
  for (const auto& d : directives_) {
    if (covers(d.target, target)) return admits(d.level, level);
  }
  return admits(default_level_, level);
}

LevelFilter Filter::max_level() const {
  LevelFilter most = default_level_;
  for (const auto& d : directives_) most = std::max(most, d.level);
  return most;
}

}  // namespace kelvo::platform::log
