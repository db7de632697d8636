#pragma once

#include "platform/error/error.hpp"

namespace kelvo::platform::http {

// Where an exchange failed, for callers that act on it (retry, report).
enum class FailureKind {
  Refused,         // the request as given cannot be sent (URL, method, header, target check); nothing went out
  Connect,         // no connection could be opened: resolution, refusal, proxy, tunnel, TLS
  ConnectTimeout,  // opening a connection ran past its timeout
  Timeout,         // a later step, or the request's deadline, ran out
  Io,              // the connection failed under a send or a read
  Incomplete,      // the peer closed the connection before the response head was complete
  Protocol,        // an answer this client does not read, a reset stream, or redirects that went on too long
  RequestBody,     // reading the request's streamed body failed
};

struct Failure {
  FailureKind kind;
  Error error;
};

}  // namespace kelvo::platform::http
