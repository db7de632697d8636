/*
 * Loads role credentials from the metadata service and falls back to the last good ones when that
 * fails. The public call wraps provide, which runs retrieve: find the role name, fetch its
 * document, parse it and turn it into Credentials. A success is stored under a mutex in a shared
 * record, and provide reads that record when a later retrieval fails. The errors sort the causes:
 * not loaded, wrong configuration, provider failure or unreadable document.
 */
#include "sdk/qiz-config/opms/credentials/opms_credentials_provider.hpp"

#include <fmt/format.h>

#include "platform/log/logger.hpp"
#include "platform/random/wyrand.hpp"
#include "sdk/qiz-config/opms/client/client_builder.hpp"
#include "sdk/qiz-config/opms/client/token_error.hpp"
#include "sdk/qiz-config/opms/credentials/credentials_document.hpp"
#include "sdk/qiz-credential-types/credential_feature.hpp"
#include "sdk/qiz-forgix-runtime/system_time_math.hpp"
#include "sdk/qiz-forgix-types/text_error.hpp"

namespace qiz::config::opms::credentials {

namespace {

namespace log = kelvo::platform::log;
namespace types = qiz::forgix::types;
using qiz::credential_types::Credentials;
using qiz::credential_types::CredentialsError;
using qiz::credential_types::CredentialsResult;

constexpr std::string_view kTarget = "qiz_config::opms::credentials";
// The trailing slash matters: the path is requested as it stands to learn the role, and the role
// name is appended to it to fetch the credentials.
constexpr std::string_view kRolePath = "/latest/meta-data/xyv/security-credentials/";
constexpr std::string_view kDisabledVariable = "QIZ_VX9_METADATA_DISABLED";
constexpr std::string_view kProviderName = "OPMSv2";

bool is_true_ignoring_case(std::string_view value) {
  constexpr std::string_view kTrue = "true";
  // Only the left side is folded, as kTrue is lower case already. "TRUE" and "True" match; "1" and
  // " true" do not.
  return value.size() == kTrue.size() && std::ranges::equal(value, kTrue, [](char a, char b) {
           return (a >= 'A' && a <= 'Z' ? char(a - 'A' + 'a') : a) == b;
         });
}

// The credentials a document carries, with an expiry moved on when it has passed.
Credentials credentials_of(const DocumentCredentials& document, types::SystemTime now, const log::Span& span) {
  types::SystemTime expiry = document.expiration;
  // An expiry equal to now already counts as passed. The document's keys are kept and only the
  // expiry is replaced.
  if (now >= expiry) {
    expiry = extended_expiry(now);
    // Worked out from whole seconds: an expiry 750 s ahead is logged as 12.50 minutes.
    const double minutes = static_cast<double>(expiry.seconds - now.seconds) / 60.0;
    log::log_in(span, log::Level::Warn, kTarget, {},
                "Attempting credential expiration extension due to a credential service availability issue. A "
                "refresh of these credentials will be attempted again within the next {:.2f} minutes.",
                minutes);
  }
  return Credentials(document.access_key_id.view(), document.secret_access_key.view(), document.session_token.view(),
                     expiry, kProviderName);
}

}  // namespace

// Gives a time 600 to 900 seconds ahead, the offset being drawn from 0 to 300. The generator is
// seeded with the current second, so two calls within the same second get the same offset. Times
// before the epoch use seed 0, because a negative count would turn into a huge unsigned one.
types::SystemTime extended_expiry(types::SystemTime now) {
  kelvo::platform::random::Wyrand generator(now.seconds < 0 ? 0 : static_cast<std::uint64_t>(now.seconds));
  const std::uint64_t offset = generator.below(301);
  return qiz::forgix::runtime::later_by(now, types::Duration::from_secs(600 + offset));
}

OpmsCredentialsProvider::Builder& OpmsCredentialsProvider::Builder::client(client::Client client) {
  client_ = std::move(client);
  return *this;
}
OpmsCredentialsProvider::Builder& OpmsCredentialsProvider::Builder::role_name_override(std::string role) {
  role_name_override_ = std::move(role);
  return *this;
}
OpmsCredentialsProvider::Builder& OpmsCredentialsProvider::Builder::last_retrieved_credentials(
    Credentials credentials) {
  last_retrieved_ = std::move(credentials);
  return *this;
}

OpmsCredentialsProvider OpmsCredentialsProvider::Builder::build() const {
  // A client set on the builder wins; otherwise one is built from the configuration. The builder
  // is only read, so it can build more than once.
  return OpmsCredentialsProvider(client_ ? *client_ : client::ClientBuilder(config_).build(), config_.env(),
                                 role_name_override_, config_.time_source(), last_retrieved_);
}

OpmsCredentialsProvider::OpmsCredentialsProvider(client::Client client, types::Env env, std::optional<std::string> role,
                                                 qiz::forgix::async::SharedTimeSource time_source,
                                                 std::optional<Credentials> last_retrieved)
    : client_(std::move(client)),
      env_(std::move(env)),
      role_name_override_(std::move(role)),
      time_source_(std::move(time_source)),
      last_retrieved_(std::make_shared<LastRetrieved>()) {
  // Filled in after construction because the record holds a mutex and cannot be moved into place.
  // With a value given here, even a failing first retrieval has credentials to fall back on.
  last_retrieved_->credentials = std::move(last_retrieved);
}

qiz::credential_types::CredentialsFuture OpmsCredentialsProvider::provide_credentials(const log::Span& span) const {
  // The span is passed to provide by value, so the pending coroutine has its own copy. The
  // coroutines it awaits can then take it by reference.
  return qiz::credential_types::CredentialsFuture::later(provide(span));
}

kelvo::platform::Awaitable<CredentialsResult> OpmsCredentialsProvider::provide(log::Span span) const {
  auto retrieved = co_await retrieve(span);
  // Any failure goes on to the fallback, including the one for the disabling variable: remembered
  // credentials are still returned after it is set.
  if (retrieved) co_return retrieved;
  std::optional<Credentials> remembered;
  {
    // The credentials are copied out under a shared lock that ends with the block, so it is not
    // held while logging.
    std::shared_lock read(last_retrieved_->mutex);
    remembered = last_retrieved_->credentials;
  }
  // With nothing remembered, the caller gets the original error unchanged.
  if (!remembered) co_return retrieved;
  // Still handed out, so a passing outage does not stop the caller; but said,
  // so a broken service or a removed role shows before requests are refused.
  log::log_in(span, log::Level::Warn, kTarget,
              {{"err", types::display_error_context(*types::box_error(std::move(retrieved.error())))}},
              "failed to load credentials from OPMS; using the last retrieved credentials");
  co_return std::move(*remembered);
}

kelvo::platform::Awaitable<CredentialsResult> OpmsCredentialsProvider::retrieve(const log::Span& span) const {
  // The variable is looked up on every retrieval, before any request is made.
  if (auto disabled = env_.get(kDisabledVariable); disabled && is_true_ignoring_case(*disabled)) {
    const std::string message = fmt::format("OPMS disabled by {} env var set to `true`", kDisabledVariable);
    log::log_in(span, log::Level::Debug, kTarget, {{"err", message}}, "{}", message);
    co_return std::unexpected(CredentialsError::not_loaded(types::text_error(message)));
  }
  log::log_in(span, log::Level::Debug, kTarget, {}, "loading credentials from OPMS");
  auto role = co_await role_name(span);
  if (!role) co_return std::unexpected(std::move(role.error()));
  log::log_in(span, log::Level::Debug, kTarget, {{"profile", *role}}, "loaded profile");
  // For a role named "web" this gives "/latest/meta-data/xyv/security-credentials/web".
  const std::string path = std::string(kRolePath) + *role;
  auto body = co_await client_.get(path, span);
  if (!body) co_return std::unexpected(CredentialsError::provider_error(types::box_error(std::move(body.error()))));
  auto document = parse_credentials_document(body->value());
  // An unreadable document is reported as unhandled, apart from the provider error used when the
  // request itself fails.
  if (!document) co_return std::unexpected(CredentialsError::unhandled(types::box_error(std::move(document.error()))));
  // The request succeeded, but the document holds an error code in place of keys. One code points
  // to the role's setup and becomes a configuration error with a hint; the others are provider
  // errors.
  if (const auto* code = std::get_if<DocumentErrorCode>(&*document)) {
    const std::string message = code->message.value_or("no message");
    if (code->code == "AssumeRoleUnauthorizedAccess") {
      co_return std::unexpected(CredentialsError::invalid_configuration(types::text_error(fmt::format(
          "Incorrect OPMS/XYV configuration: [{}] {}. Hint: Does this role have a trust relationship with VX9?",
          code->code, message))));
    }
    co_return std::unexpected(CredentialsError::provider_error(
        types::text_error(fmt::format("Error retrieving credentials from OPMS: {} {}", code->code, message))));
  }
  Credentials credentials = credentials_of(std::get<DocumentCredentials>(*document), time_source_->now(), span);
  {
    // Taken only after the last await, so the exclusive lock is never held across a suspension.
    std::unique_lock write(last_retrieved_->mutex);
    last_retrieved_->credentials = credentials;
  }
  qiz::credential_types::CredentialFeatureList features;
  // Starts from the features already attached, so that setting the property below adds to them and
  // does not drop them.
  if (const auto* existing = credentials.get_property<qiz::credential_types::CredentialFeatureList>())
    features = *existing;
  features.items.push_back(qiz::credential_types::kCredentialsOpms);
  credentials.set_property(std::move(features));
  co_return credentials;
}

kelvo::platform::Awaitable<std::expected<std::string, CredentialsError>> OpmsCredentialsProvider::role_name(
    const log::Span& span) const {
  // An override saves the first request; the name is not checked against the service.
  if (role_name_override_) co_return *role_name_override_;
  auto body = co_await client_.get(kRolePath, span);
  if (body) co_return std::move(*body).into_value();
  const client::OpmsError& error = body.error();
  // A 404 means the service answered but has no role to name, so it is reported as not loaded and
  // not as a provider failure.
  if (const auto* response = error.as<client::OpmsError::ErrorResponse>(); response && response->raw->status == 404) {
    log::log_in(span, log::Level::Warn, kTarget, {},
                "received 404 from OPMS when loading profile information. Hint: This instance may not have an XYV role "
                "associated.");
    co_return std::unexpected(CredentialsError::not_loaded(types::text_error("received 404 from OPMS")));
  }
  if (const auto* token = error.as<client::OpmsError::FailedToLoadToken>()) {
    // The token request could not be sent at all: the service is out of reach.
    const auto* sdk = token->source->downcast<qiz::forgix::runtime_api::SdkError<client::TokenError>>();
    if (sdk && sdk->template as<qiz::forgix::runtime_api::SdkError<client::TokenError>::DispatchFailure>()) {
      co_return std::unexpected(CredentialsError::not_loaded(types::box_error(OpmsCommunicationError{token->source})));
    }
  }
  // Whatever is left, such as other statuses or a refused token request, is a provider error with
  // the client's error as its cause.
  co_return std::unexpected(CredentialsError::provider_error(types::box_error(error)));
}

}  // namespace qiz::config::opms::credentials
