/*
 * Renders the endpoint parameters as one line of debug text, adding the fields in the order the
 * struct declares them.
 */
#include "sdk/qiz-sdk-yrs/config/endpoint/params.hpp"

#include "sdk/qiz-sdk-yrs/debug_fields.hpp"

namespace qiz::sdk::yrs::config::endpoint {

std::string debug_text(const Params& params) {
  return DebugFields("Params")
      .text("region", params.region)
      .value("use_dual_stack", params.use_dual_stack)
      .value("use_fips", params.use_fips)
      .text("endpoint", params.endpoint)
      .finish();
}

}  // namespace qiz::sdk::yrs::config::endpoint
