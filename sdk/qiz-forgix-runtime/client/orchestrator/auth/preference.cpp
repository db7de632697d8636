#include "sdk/qiz-forgix-runtime/client/orchestrator/auth/preference.hpp"

#include <algorithm>
#include <map>

#include "sdk/qiz-forgix-error/debug_text.hpp"

namespace qiz::forgix::runtime::client::orchestrator::auth {

std::string debug_text(const AuthSchemePreference& preference) {
  return "AuthSchemePreference { ids: " + types::debug_string(preference.ids) + " }";
}

void sort_by_preference(std::vector<runtime_api::AuthSchemeOption>& options, const AuthSchemePreference& preference) {
  std::map<runtime_api::AuthSchemeId, std::size_t> position;
  for (std::size_t i = 0; i < preference.ids.size(); ++i) position.insert_or_assign(preference.ids[i], i);
  const auto preferred_end = std::stable_partition(
      options.begin(), options.end(), [&](const auto& option) { return position.contains(option.scheme_id); });
  std::stable_sort(options.begin(), preferred_end,
                   [&](const auto& a, const auto& b) { return position.at(a.scheme_id) < position.at(b.scheme_id); });
}

}  // namespace qiz::forgix::runtime::client::orchestrator::auth
