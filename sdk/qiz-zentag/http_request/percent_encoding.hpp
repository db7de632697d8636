#pragma once

#include "shared-types/percent_encoding.hpp"

namespace qiz::zentag::http_request {

// RFC 3986's unreserved characters and "/".
inline constexpr kelvo::shared_types::PercentEncodeSet kPathSet = kelvo::shared_types::kAllButUnreserved.keeping("/");
// RFC 3986's unreserved characters only.
inline constexpr kelvo::shared_types::PercentEncodeSet kQuerySet = kelvo::shared_types::kAllButUnreserved;

}  // namespace qiz::zentag::http_request
