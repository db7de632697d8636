#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/log/span.hpp"
#include "sdk/qiz-zentag/http_request/signable_request.hpp"
#include "sdk/qiz-zentag/http_request/signing_error.hpp"
#include "sdk/qiz-zentag/http_request/signing_params.hpp"

namespace qiz::zentag::http_request {

// What the caller writes into the request: headers for header signing, query
// parameters (not percent-encoded) for a presigned request.
struct SigningInstructions {
  struct Header {
    std::string_view name;
    std::string value;
    bool sensitive = false;
  };
  struct Param {
    std::string_view name;
    std::string value;
  };

  std::vector<Header> headers;
  std::vector<Param> params;
};

struct SigningOutput {
  SigningInstructions output;
  std::string signature;  // 64 lower-case hex digits
};

// Signs `request` and says how to apply the signature; changes nothing. It
// writes into `span`, the span of the call it signs for.
std::expected<SigningOutput, SigningError> sign(const SignableRequest& request, const V4& params,
                                                const kelvo::platform::log::Span& span);

}  // namespace qiz::zentag::http_request
