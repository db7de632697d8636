/*
 * Checks that a server certificate chains to a trusted anchor and, on request, that it fits a
 * server name. The public calls parse the end entity and the offered intermediates, then hand them
 * to a depth-first search that grows a path from the end entity upwards. At each certificate the
 * search tries the anchors before the intermediates, checks the signature before adding a link,
 * and applies the path rules once an anchor has signed. One signature budget and one best error
 * are shared by the whole search, across dead ends.
 */
#include "platform/tls/x509/verifier.hpp"

#include <algorithm>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "platform/tls/x509/identity.hpp"
#include "platform/tls/x509/path_rules.hpp"

namespace kelvo::platform::tls::x509 {
namespace {

// Orders errors by how much they tell. Path-rule errors and kUnsupportedAlgorithm both fall under
// the default and share the top rank.
int rank(CertError error) {
  switch (error) {
    case CertError::kUnknownIssuer:
      return 0;
    case CertError::kBadSignature:
      return 1;
    default:
      return 2;
  }
}

// Issuers whose subject key identifier matches the child's authority key
// identifier come first, those that name another key last.
int key_id_order(const Certificate& child, const Certificate& issuer) {
  // With either identifier absent nothing can be compared, so the issuer lands between a match (0)
  // and a mismatch (2) and is still tried.
  if (child.authority_key_id.empty() || issuer.subject_key_id.empty()) return 1;
  return std::ranges::equal(child.authority_key_id, issuer.subject_key_id) ? 0 : 2;
}

// Selects by name alone, so the result is a list of candidates whose signatures are still to be
// checked. The pointers lead into `pool`, which must not be changed while they are in use.
std::vector<const Certificate*> issuers_of(const Certificate& child, const std::vector<Certificate>& pool) {
  std::vector<const Certificate*> found;
  for (const Certificate& candidate : pool) {
    if (candidate.subject_name == child.issuer_name) {
      found.push_back(&candidate);
    }
  }
  // The sort is stable: candidates of equal rank keep their order in the pool.
  std::ranges::stable_sort(found, {}, [&](const Certificate* issuer) { return key_id_order(child, *issuer); });
  return found;
}

// Holds references to the caller's collections, check and limits, so it must not outlive them. The
// path and budget are used up by a run; each verification makes its own search.
class PathSearch {
 public:
  PathSearch(const std::vector<Certificate>& anchors, const std::vector<Certificate>& intermediates,
             const SignatureCheck& check, const PathLimits& limits, std::chrono::sys_seconds now)
      : anchors_(anchors),
        intermediates_(intermediates),
        check_(check),
        limits_(limits),
        now_(now),
        budget_(limits.signature_budget) {}

  std::expected<void, CertError> run(const Certificate& end_entity) {
    path_.push_back(&end_entity);
    if (extend()) {
      return {};
    }
    return std::unexpected(best_);
  }

 private:
  void note(CertError error) {
    // Strictly greater, so among errors of one rank the first met is kept.
    if (rank(error) > rank(best_)) {
      best_ = error;
    }
  }

  bool signed_by(const Certificate& child, const Certificate& issuer) {
    // A spent budget fails the link without noting an error, so the result stays whatever was
    // learnt before.
    if (budget_ == 0) {
      return false;
    }
    auto checked = check_certificate_signature(check_, child, issuer);
    // Unsupported algorithms and keys are refused before any verification and cost nothing.
    if (checked || checked.error() != CertError::kUnsupportedAlgorithm) {
      --budget_;
    }
    if (!checked) {
      note(checked.error());
    }
    return checked.has_value();
  }

  bool extend() {
    const Certificate& child = *path_.back();
    for (const Certificate* anchor : issuers_of(child, anchors_)) {
      if (!signed_by(child, *anchor)) {
        continue;
      }
      // `path_` runs from the end entity to the last intermediate, and the anchor is passed apart.
      // A broken rule does not stop the search, as another anchor or a longer path may still hold.
      auto rules = check_path_rules(path_, *anchor, now_);
      if (rules) {
        return true;
      }
      note(rules.error());
    }
    // The path counts the end entity too. With a limit of 6, a size of 6 means five intermediates
    // and one more may join; a size of 7 stops here.
    if (path_.size() > limits_.max_intermediates) {
      return false;
    }
    for (const Certificate* issuer : issuers_of(child, intermediates_)) {
      // A certificate appears at most once on a path, so loops end.
      if (std::ranges::find(path_, issuer) != path_.end() || !signed_by(child, *issuer)) {
        continue;
      }
      path_.push_back(issuer);
      if (extend()) {
        return true;
      }
      // Takes the failed issuer off again so the next candidate extends the same child.
      path_.pop_back();
    }
    return false;
  }

  const std::vector<Certificate>& anchors_;
  const std::vector<Certificate>& intermediates_;
  const SignatureCheck& check_;
  const PathLimits& limits_;
  std::chrono::sys_seconds now_;
  std::size_t budget_;
  CertError best_ = CertError::kUnknownIssuer;
  std::vector<const Certificate*> path_;
};

}  // namespace

std::expected<Certificate, CertError> ServerCertVerifier::verified_end_entity(Bytes end_entity,
                                                                              std::span<const Bytes> intermediates,
                                                                              std::chrono::sys_seconds now) const {
  auto leaf = parse_certificate(end_entity);
  if (!leaf) {
    return leaf;
  }
  // Offered intermediates that do not parse, or repeat one, cannot be on a path.
  std::vector<Certificate> offered;
  // The keys view the caller's bytes rather than copies. Repeats are dropped here because the
  // search tells intermediates apart by address alone.
  std::unordered_set<std::string_view> seen;
  for (Bytes der : intermediates) {
    if (!seen.emplace(reinterpret_cast<const char*>(der.data()), der.size()).second) {
      continue;
    }
    if (auto parsed = parse_certificate(der)) {
      offered.push_back(std::move(*parsed));
    }
  }
  // `offered` must be complete by now: the search keeps pointers into it, which growth would
  // invalidate.
  PathSearch search(roots_.anchors(), offered, check_, limits_, now);
  if (auto path = search.run(*leaf); !path) {
    return std::unexpected(path.error());
  }
  return leaf;
}

std::expected<void, CertError> ServerCertVerifier::verify_path(Bytes end_entity, std::span<const Bytes> intermediates,
                                                               std::chrono::sys_seconds now) const {
  auto leaf = verified_end_entity(end_entity, intermediates, now);
  if (!leaf) {
    return std::unexpected(leaf.error());
  }
  return {};
}

std::expected<void, CertError> ServerCertVerifier::verify_server_cert(Bytes end_entity,
                                                                      std::span<const Bytes> intermediates,
                                                                      std::string_view server_name,
                                                                      std::chrono::sys_seconds now) const {
  auto leaf = verified_end_entity(end_entity, intermediates, now);
  if (!leaf) {
    return std::unexpected(leaf.error());
  }
  // The name is checked after the path, so a path error wins over a mismatch. A name that does not
  // parse also gives kNameMismatch.
  std::optional<ServerName> name = parse_server_name(server_name);
  if (!name || !matches_server_name(*leaf, *name)) {
    return std::unexpected(CertError::kNameMismatch);
  }
  return {};
}

}  // namespace kelvo::platform::tls::x509
