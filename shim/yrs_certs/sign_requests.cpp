#include "shim/yrs_certs/sign_requests.hpp"

#include <cstdint>
#include <limits>

#include <google/protobuf/unknown_field_set.h>

#include "guest/yrs_cert/client_auth.hpp"
#include "platform/log/logger.hpp"
#include "sdk/qiz-sdk-yrs/endpoint_lib/host.hpp"
#include "shim/yrs_certs/log_target.hpp"
#include "shim/yrs_certs/presign.hpp"
#include "shim/yrs_certs/signing_credential_choice.hpp"

namespace kelvo::shim::yrs_certs {

namespace {

using platform::Error;
using platform::Result;
using protocol::sr::YrsCertSignRequest;
using protocol::sr::YrsCertSignResponse;

constexpr int kVolumeKindField = 5;

bool fits_int32(std::uint64_t varint) {
  const auto value = static_cast<std::int64_t>(varint);
  return value >= std::numeric_limits<std::int32_t>::min() && value <= std::numeric_limits<std::int32_t>::max();
}

// The DER authorisation for `request`, signed with fresh credentials at one reading of the clock.
platform::Awaitable<Result<std::string>> sign(const YrsCertSignRequest& request, const SigningSources& sources) {
  // The region goes into the signed scope and its lines: nothing but a host name may.
  if (!qiz::sdk::yrs::endpoint_lib::host::is_valid_host_label(request.region())) {
    co_return std::unexpected(Error("region must be a valid host label"));
  }
  auto credentials = co_await load_signing_credentials(sources.pod_identity, *sources.instance_role);
  if (!credentials) co_return std::unexpected(std::move(credentials.error()));
  const auto now = sources.pod_identity.clock->system_now();
  const ConnectRequest connect{request.public_key_hash(), request.file_system_id(), request.region(), request.kind()};
  const std::string signature = presign_connect(*credentials, connect, now);
  std::optional<std::string_view> token;
  if (credentials->session_token) token = *credentials->session_token;
  co_return guest::yrs_cert::encode_client_auth(credentials->access_key_id, signature, now, token);
}

platform::Awaitable<Result<void>> answer(YrsCertStream& stream, const YrsCertSignRequest& request,
                                         const AuthorisedFsIds& authorised, const SigningSources& sources) {
  platform::log::info(kLogTarget, "yrs_certs: signing request for mount_path={}, fs_id={}", request.mount_path(),
                      request.file_system_id());
  YrsCertSignResponse response;
  response.set_mount_path(request.mount_path());
  if (!authorised(request.file_system_id())) {
    platform::log::error(kLogTarget, "yrs_certs: rejecting signing request for unauthorized file_system_id={} mount_path={}",
                         request.file_system_id(), request.mount_path());
  } else if (auto der = co_await sign(request, sources); der) {
    response.set_authorization(std::move(*der));
  } else {
    platform::log::warn(kLogTarget, "yrs_certs: signing failed for {}: {}", request.mount_path(),
                        der.error().to_string());
  }
  co_return co_await send_sign_response(stream, response);
}

platform::Awaitable<Result<void>> request_loop(YrsCertStream& stream, const AuthorisedFsIds& authorised,
                                               const SigningSources& sources) {
  for (;;) {
    auto bytes = co_await stream.recv_encoded();
    if (!bytes) co_return std::unexpected(Error(bytes.error().to_string()));
    if (!*bytes) co_return std::unexpected(Error("the guest closed the stream"));
    auto request = decode_sign_request(**bytes);
    if (!request) co_return std::unexpected(std::move(request.error()));
    auto answered = co_await answer(stream, *request, authorised, sources);
    if (!answered) co_return answered;
  }
}

}  // namespace

Result<YrsCertSignRequest> decode_sign_request(const std::string& bytes) {
  YrsCertSignRequest request;
  std::optional<std::string> failure = protocol::decode_into(request, bytes);
  if (!failure) {
    google::protobuf::UnknownFieldSet fields;
    fields.ParseFromString(bytes);
    for (int i = 0; i < fields.field_count(); ++i) {
      const auto& field = fields.field(i);
      if (field.number() == kVolumeKindField && field.type() == google::protobuf::UnknownField::TYPE_VARINT &&
          !fits_int32(field.varint())) {
        failure = "failed to decode " + request.GetTypeName() + ": volume_kind is outside int32";
      }
    }
  }
  if (failure) return std::unexpected(Error("Decode message failed. " + *failure));
  return request;
}

platform::Awaitable<Result<void>> send_sign_response(YrsCertStream& stream, const YrsCertSignResponse& response) {
  auto sent = co_await stream.send(response);
  if (!sent) co_return std::unexpected(Error(sent.error().to_string()));
  co_return Result<void>{};
}

platform::Awaitable<ProxyEnd> serve_sign_requests(YrsCertStream& stream, AuthorisedFsIds authorised,
                                                  const SigningSources& sources,
                                                  platform::async::CancellationToken guest_dead) {
  // The task runs under `guest_dead`, which drops it where it stands; say why.
  const auto told = guest_dead.on_cancel(
      [] { platform::log::info(kLogTarget, "yrs_certs: guest dead, stopping cert signing proxy"); });
  auto ended = co_await request_loop(stream, authorised, sources);
  platform::log::error(kLogTarget, "yrs_certs: stream loop ended: {}", ended.error().to_string());
  co_return ProxyEnd::kStreamFailed;
}

}  // namespace kelvo::shim::yrs_certs
