#pragma once

#include <functional>
#include <memory>
#include <string_view>

#include "platform/async/asio.hpp"
#include "platform/async/cancellation.hpp"
#include "platform/error/error.hpp"
#include "protocol/agent_ttrpc.hpp"
#include "sdk/qiz-credential-types/provide_credentials.hpp"
#include "shim/yrs_certs/pod_identity.hpp"

// The guest's certificate-signing requests for identity-authorised network
// file-system mounts, answered on their agent stream.
namespace kelvo::shim::yrs_certs {

// The shim sends signed answers and receives the guest's signing requests.
using YrsCertStream = protocol::BidiStream<protocol::sr::YrsCertSignResponse, protocol::sr::YrsCertSignRequest>;

// Whether the sandbox's volumes allow signing for a file-system id.
using AuthorisedFsIds = std::function<bool(std::string_view fs_id)>;

// What the signatures are made with: the pod-identity credentials, else the
// instance role's, fetched anew for every request.
struct SigningSources {
  SigningSources(PodIdentitySource pod_identity, std::shared_ptr<const qiz::credential_types::ProvideCredentials> role)
      : pod_identity(std::move(pod_identity)), instance_role(std::move(role)) {}

  PodIdentitySource pod_identity;
  std::shared_ptr<const qiz::credential_types::ProvideCredentials> instance_role;
};

enum class ProxyEnd {
  kGuestDead,     // for good
  kStreamFailed,  // receiving, decoding or sending failed; a new stream may take over
};

// Answers the guest's requests one at a time, in order, until the stream
// fails. Run it as a task cancelled by `guest_dead`, which drops the request
// in hand unanswered and ends the proxy for good. A
// request for a file system that is not authorised, or one that cannot be
// signed, is answered with its mount path alone.
platform::Awaitable<ProxyEnd> serve_sign_requests(YrsCertStream& stream, AuthorisedFsIds authorised,
                                                  const SigningSources& sources,
                                                  platform::async::CancellationToken guest_dead);

// Sends one answer and waits until the stream has taken it.
platform::Awaitable<platform::Result<void>> send_sign_response(YrsCertStream& stream,
                                                               const protocol::sr::YrsCertSignResponse& response);

// The request decoded; a field-5 value outside int32, which the decoder would
// cut short, is refused too.
platform::Result<protocol::sr::YrsCertSignRequest> decode_sign_request(const std::string& bytes);

}  // namespace kelvo::shim::yrs_certs
