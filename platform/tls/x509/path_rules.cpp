/*
 * Applies the rules that depend on a certificate's place in its path, walking from the one nearest
 * the anchor down to the end entity. Name constraints gather on the way, starting with the
 * anchor's, and the first broken rule ends the walk with its error.
 */
#include "platform/tls/x509/path_rules.hpp"

#include <vector>

#include "platform/tls/x509/name_constraints.hpp"

namespace kelvo::platform::tls::x509 {
namespace {

std::expected<void, CertError> check_validity(const Certificate& certificate, std::chrono::sys_seconds now) {
  // Both ends are inclusive: a certificate is still valid at the very second of not_after.
  if (now < certificate.not_before) return std::unexpected(CertError::kNotYetValid);
  if (now > certificate.not_after) return std::unexpected(CertError::kExpired);
  return {};
}

std::expected<void, CertError> check_issuer_role(const Certificate& ca, std::size_t issued_below) {
  // A missing key usage extension sets no restriction, but missing basic constraints refuse the
  // issuer.
  if (!ca.basic_constraints || !ca.basic_constraints->is_ca ||
      (ca.key_usage && !(*ca.key_usage & kKeyUsageKeyCertSign))) {
    return std::unexpected(CertError::kCaMisuse);
  }
  if (ca.basic_constraints->path_length && issued_below > *ca.basic_constraints->path_length) {
    return std::unexpected(CertError::kPathLength);
  }
  return {};
}

// Name-subtree comparisons one path may cost.
constexpr std::size_t kNameConstraintComparisons = 250'000;

}  // namespace

std::expected<void, CertError> check_path_rules(std::span<const Certificate* const> path, const Certificate& anchor,
                                                std::chrono::sys_seconds now) {
  std::vector<const NameConstraints*> constraints;
  // One budget serves the whole path, so every certificate and constraint set draws on what the
  // earlier ones left.
  std::size_t comparisons_left = kNameConstraintComparisons;
  if (anchor.name_constraints) {
    constraints.push_back(&*anchor.name_constraints);
  }
  // From the top down, as the constraints of each issuer bind what it issued.
  for (std::size_t index = path.size(); index-- > 0;) {
    const Certificate& certificate = *path[index];
    bool end_entity = index == 0;
    if (auto valid = check_validity(certificate, now); !valid) {
      return valid;
    }
    // Self-issued intermediates are exempt (RFC 5280 section 6.1.3 (b)).
    if (end_entity || !certificate.self_issued()) {
      for (const NameConstraints* constraint : constraints) {
        if (!within_name_constraints(*constraint, certificate, comparisons_left)) {
          return std::unexpected(CertError::kNameConstraint);
        }
      }
    }
    if (certificate.server_auth_usage && !*certificate.server_auth_usage) {
      return std::unexpected(CertError::kExtendedKeyUsage);
    }
    if (end_entity) {
      break;
    }
    std::size_t issued_below = 0;
    // Counts the intermediates below this issuer, leaving out the end entity and self-issued ones.
    // At index 3 that is path[1] and path[2]; at index 1 it is none, so a limit of 0 still passes.
    for (std::size_t below = 1; below < index; ++below) {
      issued_below += path[below]->self_issued() ? 0 : 1;
    }
    if (auto role = check_issuer_role(certificate, issued_below); !role) {
      return role;
    }
    // Added after this certificate's own check, so its constraints bind only those below it.
    if (certificate.name_constraints) {
      constraints.push_back(&*certificate.name_constraints);
    }
  }
  return {};
}

}  // namespace kelvo::platform::tls::x509
