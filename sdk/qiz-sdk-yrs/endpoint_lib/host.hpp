#pragma once

#include <string_view>

namespace qiz::sdk::yrs::endpoint_lib::host {

// Whether `text` is a DNS host name of dot-separated labels, each 1 to 63
// ASCII letters, digits and hyphens, not starting with a hyphen. A region
// goes into the endpoint's host name, so anything else is refused before it
// can reach a URL.
bool is_valid_host_label(std::string_view text);

}  // namespace qiz::sdk::yrs::endpoint_lib::host
