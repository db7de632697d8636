/*
 * Checks how credentials are read from the metadata service, from the JSON document up to the
 * provider. The first tests call the parser and the expiry extension directly; the fixture then
 * runs providers against a metadata process shared by the whole suite, with the clock fixed at
 * kNow and retries switched off. A role is either looked up at kRolePath or forced by an override,
 * its document is fetched from that path plus the role's name, and the outcome is compared as
 * credentials, as a chain of error texts or as captured warnings. The shared process has to be
 * started before a provider is built, because the endpoint's port is known only then.
 */
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "fakes/instance_metadata/testing/metadata_process.hpp"
#include "platform/random/wyrand.hpp"
#include "platform/testing/log_capture.hpp"
#include "platform/testing/run.hpp"
#include "sdk/qiz-config/opms/client/client_builder.hpp"
#include "sdk/qiz-config/opms/credentials/credentials_document.hpp"
#include "sdk/qiz-config/opms/credentials/opms_credentials_provider.hpp"
#include "sdk/qiz-credential-types/credential_feature.hpp"
#include "sdk/qiz-forgix-runtime-api/testing/stub_components.hpp"
#include "sdk/qiz-runtime/fs_util/map_fs.hpp"

namespace qiz::config::opms::credentials {
namespace {

namespace runtime_api = qiz::forgix::runtime_api;
namespace types = qiz::forgix::types;
using kelvo::fakes::instance_metadata::testing::MetadataProcess;
using qiz::credential_types::Credentials;
using qiz::credential_types::CredentialsError;

// The fixture's clock stands at kNow, so the expiry in kSuccess lies 3600 seconds ahead and that
// of the "expired" role's document a full day behind.
constexpr types::SystemTime kNow{1'767'225'600, 0};        // 2026-01-01T00:00:00Z
constexpr types::SystemTime kInAnHour{1'767'229'200, 0};   // 2026-01-01T01:00:00Z
// Ends in a slash because a role's name is appended to it directly; the bare path serves the role
// lookup.
constexpr std::string_view kRolePath = "/latest/meta-data/xyv/security-credentials/";

std::string document(std::string members) { return "{" + members + "}"; }
// Members without braces, so that document() can wrap them together with others before or after.
const std::string kKeys = R"("AccessKeyId": "AKID", "SecretAccessKey": "SECRET", "Token": "TOKEN")";
// Has to stay below kKeys: strings at namespace scope in one source file are initialized in order
// of definition, and this one reads kKeys.
const std::string kSuccess = document(R"("Code": "Success", )" + kKeys + R"(, "Expiration": "2026-01-01T01:00:00Z")");

// Flattens the three outcomes of a parse into one string: an error code the service sent, the
// credentials with their expiry in seconds, or the parser's own error. The expected texts in the
// table follow these forms.
std::string error_text(const std::expected<CredentialsDocument, CredentialsDocumentError>& read) {
  if (read) {
    // A document that carries an error code still counts as read successfully, so it arrives as a
    // value and not as an unexpected.
    if (const auto* code = std::get_if<DocumentErrorCode>(&*read)) return "code " + code->code;
    const auto& credentials = std::get<DocumentCredentials>(*read);
    return fmt::format("{} {} {} {}", credentials.access_key_id.view(), credentials.secret_access_key.view(),
                       credentials.session_token.view(), credentials.expiration.seconds);
  }
  return read.error().to_string();
}

TEST(QizConfigOpmsCredentials, DocumentsAreCheckedAsTheServiceWritesThem) {
  // 600 levels of nesting under an unknown member exceed the depth the parser accepts even while
  // it skips a value.
  const std::string nested = std::string(600, '[') + std::string(600, ']');
  const std::string got = fmt::format("AKID SECRET TOKEN {}", kInAnHour.seconds);
  // Some rows fix less obvious rules. Of a repeated member the last one wins, so OLD gives way to
  // AKID. With several members missing, the key id is reported before the token. A member of the
  // wrong type counts as missing. A document without a code is taken as a success. Success spelled
  // with an escape is reported as an error code, although its text then reads Success.
  const struct {
    const char* name;
    std::string body;
    std::string result;
  } cases[] = {
      {"success", kSuccess, got},
      {"names in any case", document(R"("cODE": "Success", "accesskeyid": "AKID", "SECRETACCESSKEY": "SECRET", )"
                                     R"("tOkEn": "TOKEN", "EXPIRATION": "2026-01-01T01:00:00Z")"),
       got},
      {"sessiontoken and expiresat", document(R"("AccessKeyId": "AKID", "SecretAccessKey": "SECRET", )"
                                              R"("SessionToken": "TOKEN", "ExpiresAt": "2026-01-01T01:00:00Z")"),
       got},
      {"no code", document(kKeys + R"(, "Expiration": "2026-01-01T01:00:00Z")"), got},
      {"a member twice", document(R"("AccessKeyId": "OLD", )" + kKeys + R"(, "Expiration": "2026-01-01T01:00:00Z")"),
       got},
      {"unknown members skipped", document(R"("x": {"y": [1, {"z": null}]}, )" + kKeys +
                                           R"(, "Expiration": "2026-01-01T01:00:00Z")"),
       got},
      {"no token", document(R"("AccessKeyId": "AKID", "SecretAccessKey": "S", "Expiration": "2026-01-01T01:00:00Z")"),
       "Expected field `Token` in response but it was missing"},
      {"no key id and no token", document(R"("SecretAccessKey": "S", "Expiration": "2026-01-01T01:00:00Z")"),
       "Expected field `AccessKeyId` in response but it was missing"},
      {"a key id that is a number", document(R"("AccessKeyId": 5, "SecretAccessKey": "S", "Token": "T", )"
                                             R"("Expiration": "2026-01-01T01:00:00Z")"),
       "Expected field `AccessKeyId` in response but it was missing"},
      {"an expiration that is no date", document(kKeys + R"(, "Expiration": "soon")"),
       "Invalid field in response: `Expiration`. "},
      {"an error code", document(R"("Code": "AssumeRoleUnauthorizedAccess", "Message": "denied")"),
       "code AssumeRoleUnauthorizedAccess"},
      {"Success written with an escape", document(R"("Code": "Succ\u0065ss", )" + kKeys +
                                                  R"(, "Expiration": "2026-01-01T01:00:00Z")"),
       "code Success"},
      {"an empty body", "", "invalid JSON in response: expected a JSON document starting with `{`"},
      {"an array", "[]", "invalid JSON in response: expected a JSON document starting with `{`"},
      {"two objects", kSuccess + "{}", "found more JSON tokens after completing parsing"},
      {"600 nested arrays", document(R"("deep": )" + nested),
       "invalid JSON in response: failed to parse JSON: exceeded max recursion depth while skipping value"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Only the start has to match, because some messages go on with detail the table leaves out,
    // such as the reason after the `Expiration` row's text.
    EXPECT_EQ(error_text(parse_credentials_document(c.body)).rfind(c.result, 0), 0u)
        << error_text(parse_credentials_document(c.body));
  }
}

TEST(QizConfigOpmsCredentials, ExtensionsAreTenToFifteenMinutesAndFollowTheClock) {
  // Covers an ordinary time, the epoch, a time before it and the last second the type can hold.
  for (std::int64_t seconds : {kNow.seconds, std::int64_t{0}, std::int64_t{-5}, std::numeric_limits<std::int64_t>::max()}) {
    const types::SystemTime now{seconds, 0};
    const types::SystemTime expiry = extended_expiry(now);
    // The same time has to give the same expiry on a second call; the provider test for expired
    // credentials relies on this to predict its result.
    EXPECT_EQ(extended_expiry(now), expiry);
    if (seconds == std::numeric_limits<std::int64_t>::max()) {
      EXPECT_EQ(expiry.seconds, seconds);  // held at the end of the range
      // The sum is capped here, so the extension is 0 seconds and the bounds below would not hold.
      continue;
    }
    // The extension is 600 seconds plus a draw from 0 to 300, which gives the limits of 600 and
    // 900, both included.
    EXPECT_GE(expiry.seconds - seconds, 600);
    EXPECT_LE(expiry.seconds - seconds, 900);
  }
  // Before the epoch the generator is seeded with 0.
  EXPECT_EQ(extended_expiry({-5, 0}).seconds + 5,
            600 + static_cast<std::int64_t>(kelvo::platform::random::Wyrand(0).below(301)));
}

// A provider over a client of its own against a stand-in that serves `role`'s documents.
class QizConfigOpmsCredentialsProvider : public ::testing::Test {
 protected:
  // Runs once for the suite, so the tests share one process and its request log. The process id in
  // the directory's name keeps test runs that go on at the same time apart.
  static void SetUpTestSuite() {
    dir_ = std::make_unique<std::filesystem::path>(std::filesystem::temp_directory_path() /
                                                   ("opms-credentials-" + std::to_string(::getpid())));
    std::filesystem::create_directories(*dir_);
    io_ = std::make_unique<boost::asio::io_context>();
    // The bare path names my-role, which a provider without an override ends up with. The other
    // roles are not listed there, so tests reach them through role_name_override.
    nlohmann::json documents = {
        {std::string(kRolePath), "my-role"},
        {std::string(kRolePath) + "my-role", kSuccess},
        {std::string(kRolePath) + "expired",
         document(kKeys + R"(, "Expiration": "2025-12-31T00:00:00Z")")},
        {std::string(kRolePath) + "unauthorized", document(R"("Code": "AssumeRoleUnauthorizedAccess", "Message": "denied")")},
        {std::string(kRolePath) + "failure", document(R"("Code": "Failure")")},
    };
    metadata_ = std::make_unique<MetadataProcess>(
        MetadataProcess::start(*io_, *dir_, nlohmann::json{{"documents", documents}}.dump()));
  }
  // The process goes first, while the io_context and directory it was started with still exist;
  // the directory is removed last.
  static void TearDownTestSuite() {
    metadata_.reset();
    io_.reset();
    std::filesystem::remove_all(*dir_);
  }

  // Works only between SetUpTestSuite and TearDownTestSuite, since it reads the port from the
  // running process.
  static std::string url() { return "http://127.0.0.1:" + std::to_string(metadata_->endpoint().port()); }

  // Returns a provider builder with a client of its own, so no test inherits client state from
  // another. The default endpoint is evaluated at each call, not once at load time, and so finds
  // the process already running.
  static OpmsCredentialsProvider::Builder builder(std::map<std::string, std::string> env = {},
                                                  const std::string& endpoint = url()) {
    const auto config =
        provider_config::ProviderConfig(types::Env::from_map(std::move(env)),
                                        std::make_shared<const runtime::fs_util::MapFs>(std::map<std::string, std::string>{}))
            .with_time_source(forgix::async::SharedTimeSource::make<forgix::async::StaticTimeSource>(kNow));
    client::ClientBuilder client(config);
    // Without retries a failing request surfaces after one attempt, which keeps the failure tests
    // quick.
    client.endpoint(*runtime_api::Uri::parse(endpoint))
        .retry_strategy(runtime_api::SharedRetryStrategy::make<runtime_api::testing::NoRetries>());
    OpmsCredentialsProvider::Builder builder(config);
    builder.client(client.build());
    return builder;
  }

  static qiz::credential_types::CredentialsResult provide(const OpmsCredentialsProvider& provider) {
    // Drives the shared io_context until the provider has answered, so a test gets its result as
    // from an ordinary call.
    return kelvo::platform::testing::run(*io_, provider.provide_credentials({}).get());
  }

  // Counts the requests of the whole suite so far, so it is of use only as a difference between
  // two moments.
  static std::size_t requests() { return metadata_->requests().size(); }

  static inline std::unique_ptr<std::filesystem::path> dir_;
  static inline std::unique_ptr<boost::asio::io_context> io_;
  static inline std::unique_ptr<MetadataProcess> metadata_;
};

// Joins an error and its sources with " / ", outermost first, so a test can check the error's kind
// and its cause in one string.
std::string chain(const CredentialsError& error) {
  std::string text = error.to_string();
  for (const auto* source = error.source(); source; source = source->source()) text += " / " + source->display();
  return text;
}

TEST_F(QizConfigOpmsCredentialsProvider, TheRolesCredentialsComeWithTheFeatureAndStandInWhenTheServiceFails) {
  // No role is given, so the provider has to find my-role through the lookup before it can fetch
  // the document.
  const OpmsCredentialsProvider provider = builder().build();
  auto credentials = provide(provider);
  ASSERT_TRUE(credentials) << chain(credentials.error());
  EXPECT_EQ(credentials->access_key_id(), "AKID");
  EXPECT_EQ(credentials->secret_access_key(), "SECRET");
  EXPECT_EQ(credentials->session_token(), "TOKEN");
  EXPECT_EQ(credentials->expires_after(), kInAnHour);
  EXPECT_EQ(credentials->provider_name(), "OPMSv2");
  EXPECT_EQ(credentials->account_id(), std::nullopt);
  const auto* features = credentials->get_property<qiz::credential_types::CredentialFeatureList>();
  ASSERT_NE(features, nullptr);
  EXPECT_EQ(features->items, std::vector{qiz::credential_types::kCredentialsOpms});

  // The role's credentials again, from a provider that now fails: the remembered copy, said once as a warning.
  kelvo::platform::testing::LogCapture logs;
  // Starts out with the first provider's credentials as its remembered copy. Being disabled, it
  // cannot load any itself and has to fall back on them.
  const OpmsCredentialsProvider disabled =
      builder({{"QIZ_VX9_METADATA_DISABLED", "TRUE"}}).last_retrieved_credentials(*credentials).build();
  auto remembered = provide(disabled);
  ASSERT_TRUE(remembered);
  EXPECT_EQ(remembered->access_key_id(), "AKID");
  std::vector<std::string> warnings;
  for (const auto& line : logs.lines()) {
    if (line.level != kelvo::platform::log::Level::Warn) continue;
    EXPECT_EQ(line.target, "qiz_config::opms::credentials");
    std::string text = line.message;
    // Fields are joined to the message so that the checks below would also catch a key or token
    // logged as a field value.
    for (const auto& field : line.fields) text += " " + field.name + "=" + field.value;
    EXPECT_EQ(text.find("SECRET"), std::string::npos) << text;
    EXPECT_EQ(text.find("TOKEN"), std::string::npos) << text;
    warnings.push_back(text);
  }
  ASSERT_EQ(warnings.size(), 1u);
  // The variable was set to TRUE, yet the message says `true`: the text does not echo the value's
  // spelling.
  EXPECT_NE(warnings[0].find("OPMS disabled by QIZ_VX9_METADATA_DISABLED env var set to `true`"), std::string::npos)
      << warnings[0];
}

TEST_F(QizConfigOpmsCredentialsProvider, FailuresAreTheKindsTheirCauseCalls) {
  // The first part of each chain is the error's kind and the rest its cause. A missing role (404)
  // and a Failure code are loading errors, an unauthorized role is a configuration error, and a
  // disabled service counts as not enabled. Without a role the override is left out.
  const struct {
    const char* name;
    std::map<std::string, std::string> env;
    std::optional<std::string> role;
    std::string chain;
  } cases[] = {
      {"disabled", {{"QIZ_VX9_METADATA_DISABLED", "TRUE"}}, std::nullopt,
       "the credential provider was not enabled / OPMS disabled by QIZ_VX9_METADATA_DISABLED env var set to `true`"},
      {"no such role", {}, "nobody", "an error occurred while loading credentials / error response from OPMS (code: 404)"},
      {"unauthorized", {}, "unauthorized",
       "the credentials provider was not properly configured / Incorrect OPMS/XYV configuration: "
       "[AssumeRoleUnauthorizedAccess] denied. Hint: Does this role have a trust relationship with VX9?"},
      {"failure", {}, "failure",
       "an error occurred while loading credentials / Error retrieving credentials from OPMS: Failure no message"},
      {"a line feed in the role", {}, "my-role\n",
       "an error occurred while loading credentials / an unexpected error occurred communicating with OPMS"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto provider = builder(c.env);
    if (c.role) provider.role_name_override(*c.role);
    auto result = provide(provider.build());
    ASSERT_FALSE(result);
    EXPECT_EQ(chain(result.error()).rfind(c.chain, 0), 0u) << chain(result.error());
  }
}

TEST_F(QizConfigOpmsCredentialsProvider, NoRoleAndNoServiceMeanNotLoaded) {
  kelvo::platform::testing::LogCapture logs;
  // A second process with a directory of its own, so its files do not mix with those of the shared
  // one. It lies inside the suite's directory and is removed together with it.
  const auto no_role_dir = *dir_ / "no-role";
  std::filesystem::create_directories(no_role_dir);
  // With no documents to serve, the role lookup itself is answered with 404. That means not
  // enabled, unlike a 404 for a role that was named, which is a loading error.
  const auto no_role = MetadataProcess::start(*io_, no_role_dir, R"({"documents": {}})");
  auto result = provide(builder({}, "http://127.0.0.1:" + std::to_string(no_role.endpoint().port())).build());
  ASSERT_FALSE(result);
  EXPECT_EQ(chain(result.error()), "the credential provider was not enabled / received 404 from OPMS");
  bool warned = false;
  for (const auto& line : logs.lines()) {
    warned = warned || line.message.starts_with("received 404 from OPMS when loading profile information. Hint:");
  }
  EXPECT_TRUE(warned);

  // Binding to port 0 lets the system pick a free port. Closing the acceptor leaves a port with no
  // listener, so the connection fails without a wait for a timeout.
  boost::asio::ip::tcp::acceptor closed(*io_, {boost::asio::ip::address_v4::loopback(), 0});
  const auto port = closed.local_endpoint().port();
  closed.close();
  result = provide(builder({}, "http://127.0.0.1:" + std::to_string(port)).build());
  ASSERT_FALSE(result);
  EXPECT_EQ(chain(result.error()).rfind("the credential provider was not enabled / could not communicate with OPMS / "
                                        "dispatch failure",
                                        0),
            0u)
      << chain(result.error());
}

TEST_F(QizConfigOpmsCredentialsProvider, OnlyTrueInAnyCaseDisables) {
  for (const char* value : {"TRUE", "True", "1", "true ", "false"}) {
    SCOPED_TRACE(value);
    // The request log is shared by the suite, so the count is taken before each value and compared
    // afterwards.
    const std::size_t before = requests();
    auto result = provide(builder({{"QIZ_VX9_METADATA_DISABLED", value}}).build());
    // Of the listed values only TRUE and True have four characters; "1" has one, "true " and
    // "false" have five. A new value in the list has to keep to this or the expectation changes.
    const bool disabled = std::string_view(value).size() == 4;
    EXPECT_EQ(!result, disabled);
    // A disabled provider must not send any request, while the others must send at least one.
    EXPECT_EQ(requests() == before, disabled);
  }
}

TEST_F(QizConfigOpmsCredentialsProvider, ExpiredCredentialsAreExtendedWithAWarning) {
  kelvo::platform::testing::LogCapture logs;
  auto result = provide(builder().role_name_override("expired").build());
  ASSERT_TRUE(result) << chain(result.error());
  // The extension depends on the time alone, so calling it with the fixture's fixed clock gives
  // the very expiry the provider must have chosen.
  const types::SystemTime expiry = extended_expiry(kNow);
  EXPECT_EQ(result->expires_after(), expiry);
  // The minutes come from the same expiry with two decimals: an extension of 750 seconds would
  // read 12.50.
  const std::string warning = fmt::format(
      "Attempting credential expiration extension due to a credential service availability issue. A refresh of these "
      "credentials will be attempted again within the next {:.2f} minutes.",
      static_cast<double>(expiry.seconds - kNow.seconds) / 60.0);
  bool warned = false;
  for (const auto& line : logs.lines()) warned = warned || line.message == warning;
  EXPECT_TRUE(warned) << warning;
}

}  // namespace
}  // namespace qiz::config::opms::credentials
