/*
 * Drives the registry client through its token handshake, redirects and timeouts against a
 * scripted front that stands before a real registry, and judges both the client's answer and the
 * requests the front recorded. The handshake cases are rows of a table: a script for the front,
 * the credentials given to the client, and a check of the outcome. The table runs under one log
 * capture at trace level, so that a secret logged by a row is found. The timeout cases instead
 * advance a manual clock between turns of the io_context, which lets minutes pass without waiting
 * for them.
 */
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "fakes/registry_front/testing/front_process.hpp"
#include "platform/testing/host_tree.hpp"
#include "platform/testing/http_exchange.hpp"
#include "platform/testing/log_capture.hpp"
#include "platform/testing/oci_archive.hpp"
#include "platform/testing/private_registry.hpp"
#include "platform/testing/run.hpp"
#include "registry/client_settings.hpp"
#include "registry/tests/loopback_client.hpp"
#include "registry/token_host.hpp"
#include "shared-types/base64.hpp"

namespace kelvo::registry_client_tests {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using fakes::registry_front::testing::RegistryFrontProcess;
using nlohmann::json;
using platform::testing::PrivateRegistry;
using registry::RegistryError;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

constexpr std::string_view kAccept = platform::testing::kOciManifest;
constexpr std::string_view kManifestPath = "/v2/app/manifests/v1";

// Credentials distinctive enough that a log line holding one is no accident.
constexpr std::string_view kUser = "puller";
constexpr std::string_view kPassword = "pw-Zq81-secret";
constexpr std::string_view kRegistryToken = "regtok-Pq77";
constexpr std::string_view kIdentityToken = "refresh-Xy42";
// Tokens issued by the front are numbered, as in "front-token-1", so the log is searched for the
// shared prefix rather than for each token.
constexpr std::string_view kIssuedTokenPrefix = "front-token-";

// An empty field stands for a credential that was not given. The fields are views: whatever they
// point to must live until client_of has copied them into the AuthConfig.
struct Credentials {
  std::string_view registry_token = {};
  std::string_view identity_token = {};
  std::string_view username = {};
  std::string_view password = {};
};

// Holds its own copy of what a check needs, because the front and the client are gone by the time
// pull returns.
struct Outcome {
  std::expected<Fetched, RegistryError> result;
  std::vector<json> records;  // the front's record
  Traffic traffic;            // what the client sent and where it connected
  std::string manifest_url;
  std::string front;  // "127.0.0.1:<port>"
};

std::vector<json> at(const std::vector<json>& records, std::string_view listener) {
  std::vector<json> out;
  for (const auto& record : records) {
    if (record["listener"] == listener) out.push_back(record);
  }
  return out;
}

std::string basic_value() { return "Basic " + shared_types::encode_base64(fmt::format("{}:{}", kUser, kPassword)); }

// An upstream registry with app:v1, shared by the suite.
class RegistryUpstream {
 public:
  static RegistryUpstream& get() {
    static RegistryUpstream upstream;
    return upstream;
  }

  PrivateRegistry& registry() { return *registry_; }
  const std::string& manifest() const { return manifest_; }

 private:
  RegistryUpstream() {
    auto started = PrivateRegistry::start();
    if (!started) throw std::runtime_error(started.error().to_string());
    registry_ = std::move(*started);
    const std::string config = R"({"architecture":"amd64","os":"linux","rootfs":{"type":"layers","diff_ids":[]}})";
    auto config_digest = registry_->push_blob("app", config);
    if (!config_digest) throw std::runtime_error(config_digest.error().to_string());
    // Doubled braces are literal ones to fmt::format. The digest and size are those of the config
    // just pushed, and the finished text is kept because expect_manifest compares the fetched body
    // with it byte for byte.
    manifest_ = fmt::format(
        R"({{"schemaVersion":2,"mediaType":"{}","config":{{"mediaType":"application/vnd.oci.image.config.v1+json","digest":"{}","size":{}}},"layers":[]}})",
        kAccept, *config_digest, config.size());
    if (auto pushed = registry_->push_manifest("app", "v1", kAccept, manifest_); !pushed) {
      throw std::runtime_error(pushed.error().to_string());
    }
  }

  std::unique_ptr<PrivateRegistry> registry_;
  std::string manifest_;
};

class TokenExchange : public ::testing::Test {
 protected:
  // A front with `script` before the shared upstream, recording into a directory of its own.
  RegistryFrontProcess start_front(const json& script) {
    const auto upstream = RegistryUpstream::get().registry().port();
    const auto dir = tree.paths().root() / fmt::format("front-{}", ++fronts);
    std::filesystem::create_directories(dir);
    return RegistryFrontProcess::start(io, dir, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), upstream),
                                       script.dump());
  }

  // Credentials that are left empty are still set, as empty strings. The clock is taken by
  // reference, so a test with its own must keep it alive for as long as the client.
  registry::RegistryClient client_of(const RegistryFrontProcess& front, const Credentials& credentials,
                                     const std::shared_ptr<Traffic>& traffic,
                                     platform::async::Clock& clock = platform::async::real_clock()) {
    runtime::v1::AuthConfig auth;
    auth.set_registry_token(std::string(credentials.registry_token));
    auth.set_identity_token(std::string(credentials.identity_token));
    auth.set_username(std::string(credentials.username));
    auth.set_password(std::string(credentials.password));
    auto client = loopback_client(fmt::format("127.0.0.1:{}/app:v1", front.front().port()), &auth, traffic, clock);
    if (!client) throw std::runtime_error(client.error().to_string());
    return std::move(*client);
  }

  // Fetches app:v1's manifest through a front with `script`.
  Outcome pull(const json& script, const Credentials& credentials) {
    auto front = start_front(script);
    const std::string host = fmt::format("127.0.0.1:{}", front.front().port());
    auto traffic = std::make_shared<Traffic>();
    auto client = client_of(front, credentials, traffic);
    const std::string url = client.manifest_url("v1");
    // The fetch has to end before the return statement reads the front's record and copies the
    // traffic; the initialisers there run left to right.
    auto result = platform::testing::run(io, fetch(client, url, kAccept));
    return {std::move(result), front.requests(), *traffic, url, host};
  }

  asio::io_context io;
  platform::testing::HostTree tree;
  int fronts = 0;
};

// `times` is how many requests get the 401 before the path answers normally: 1 lets the retry
// after the token exchange through. A "{front}" in the header is sent to the front as it stands;
// nothing here formats it.
json challenge_fault(std::string_view www_authenticate, unsigned times = 1) {
  return {{"status", 401}, {"headers", {{"WWW-Authenticate", www_authenticate}}}, {"times", times}};
}

json body_fault(std::string body) { return {{"status", 500}, {"body", std::move(body)}}; }

void expect_manifest(const Outcome& outcome) {
  ASSERT_TRUE(outcome.result) << outcome.result.error().to_string();
  EXPECT_EQ(outcome.result->body, RegistryUpstream::get().manifest());
}

// The error's display text, once it is of kind `Kind`.
template <class Kind>
std::string expect_error(const Outcome& outcome) {
  // The function returns a value, so ASSERT cannot be used. On success it records a failure and
  // returns an empty text; on an error of another kind it records one too but still returns the
  // real text for the caller's checks.
  if (outcome.result) {
    ADD_FAILURE() << "succeeded where " << typeid(Kind).name() << " was expected";
    return {};
  }
  EXPECT_TRUE(std::holds_alternative<Kind>(outcome.result.error().value)) << outcome.result.error().to_string();
  return outcome.result.error().to_string();
}

std::string status_body(const Outcome& outcome) {
  expect_error<RegistryError::Status>(outcome);
  const auto* status = outcome.result ? nullptr : std::get_if<RegistryError::Status>(&outcome.result.error().value);
  return status ? status->body : std::string();
}

struct Row {
  std::string name;
  json script;
  Credentials credentials;
  std::function<void(const Outcome&)> check;
};

std::vector<Row> rows() {
  // 4095 + 2 + 903 = 5000 bytes, with the two-byte character at offsets 4095 and 4096. A cut after
  // 4096 bytes falls inside it, and the row expects the whole character to go, leaving 4095
  // letters.
  const std::string split = std::string(4095, 'a') + "\xC3\xA9" + std::string(903, 'b');
  return {
      {"registry token and username: Bearer first, then an anonymous token GET",
       json::object(),
       {.registry_token = kRegistryToken, .username = kUser, .password = kPassword},
       [](const Outcome& o) {
         // Three requests: the Bearer token is refused, a token is fetched, the manifest is asked
         // for again. The username and password are configured but must not appear at the token
         // endpoint when a registry token is given.
         expect_manifest(o);
         const auto front = at(o.records, "front");
         ASSERT_EQ(front.size(), 3u) << json(o.records).dump();
         EXPECT_EQ(front[0]["authorization"], fmt::format("Bearer {}", kRegistryToken));
         EXPECT_EQ(front[1]["target"], "/token?service=registry-front&scope=repository%3Aapp%3Apull");
         EXPECT_TRUE(front[1]["authorization"].is_null());
         EXPECT_EQ(front[2]["authorization"], "Bearer front-token-1");
         EXPECT_EQ(o.result->authorization, "Bearer front-token-1");
       }},
      {"username and password: Basic at the realm only, then the token",
       {{"users", {{kUser, kPassword}}}},
       {.username = kUser, .password = kPassword},
       [](const Outcome& o) {
         expect_manifest(o);
         const auto front = at(o.records, "front");
         ASSERT_EQ(front.size(), 3u) << json(o.records).dump();
         // The first request carries no credential: the password is held back until a challenge
         // names a realm, and then goes to that realm only.
         EXPECT_TRUE(front[0]["authorization"].is_null());
         EXPECT_EQ(front[1]["method"], "GET");
         EXPECT_EQ(front[1]["authorization"], basic_value());
         EXPECT_EQ(front[2]["authorization"], "Bearer front-token-1");
       }},
      {"identity token: exchanged by a POST form, never sent to the registry",
       {{"refresh_tokens", {kIdentityToken}}},
       {.identity_token = kIdentityToken},
       [](const Outcome& o) {
         expect_manifest(o);
         const auto front = at(o.records, "front");
         ASSERT_EQ(front.size(), 3u) << json(o.records).dump();
         EXPECT_EQ(front[1]["method"], "POST");
         EXPECT_EQ(front[1]["target"], "/token");
         EXPECT_EQ(front[1]["body"], fmt::format("grant_type=refresh_token&refresh_token={}&service=registry-front&"
                                                 "scope=repository%3Aapp%3Apull&client_id=kelvo-sandbox",
                                                 kIdentityToken));
         // The whole record is searched, not only its authorization, so a token that went out in a
         // target or body would be found too.
         for (const auto& record : front) {
           if (record["target"] != "/token") {
             EXPECT_THAT(record.dump(), Not(HasSubstr(kIdentityToken)));
           }
         }
       }},
      {"identity token with a space, '*' and '~': form-encoded as '+', kept and %7E",
       {{"refresh_tokens", {"refresh Xy*~ 42"}}},
       {.identity_token = "refresh Xy*~ 42"},
       [](const Outcome& o) {
         expect_manifest(o);
         const auto front = at(o.records, "front");
         ASSERT_EQ(front.size(), 3u) << json(o.records).dump();
         EXPECT_THAT(front[1]["body"].get<std::string>(), HasSubstr("&refresh_token=refresh+Xy*%7E+42&"));
       }},
      {"scheme written BEARER",
       {{"faults",
         {{kManifestPath,
           challenge_fault(
               R"(BEARER realm="https://{front}/token",service="registry-front",scope="repository:app:pull")")}}}},
       {},
       expect_manifest},
      {"parameter Realm=: no challenge",
       {{"faults", {{kManifestPath, challenge_fault(R"(Bearer Realm="https://{front}/token")")}}}},
       {},
       [](const Outcome& o) {
         // The parameter name is matched by case, unlike the scheme in the row before, so a 401
         // with `Realm=` counts as having no challenge at all and the exchange never starts.
         EXPECT_EQ(
             expect_error<RegistryError::Auth>(o),
             fmt::format("token exchange failed: registry returned 401 for {} (no bearer challenge, no credentials)",
                         o.manifest_url));
       }},
      {"realm on another port: refused, never reached",
       {{"realm", "https://127.0.0.1:1/token"}},
       {.username = kUser, .password = kPassword},
       [](const Outcome& o) {
         EXPECT_EQ(expect_error<RegistryError::Auth>(o),
                   fmt::format("token exchange failed: bearer realm host 127.0.0.1:1 does not match registry host {} "
                               "and is not in the "
                               "token-host exception list; refusing token exchange to prevent SSRF",
                               o.front));
         // The message alone would not show that the refusal came before connecting; the client's
         // own list of connections does.
         for (const auto& origin : o.traffic.connections) EXPECT_NE(origin.port, 1);
       }},
      {"http realm",
       {{"realm", "http://{front}/token"}},
       {},
       [](const Outcome& o) {
         EXPECT_THAT(expect_error<RegistryError::Http>(o), HasSubstr("https only"));
         // One recorded request means that only the manifest was asked for: the plain http realm
         // was turned down before any token request.
         EXPECT_EQ(at(o.records, "front").size(), 1u);
       }},
      {"token answer of exactly the cap", {{"token_answer", {{"size", registry::kTokenBodyCap}}}}, {}, expect_manifest},
      {"token answer one byte over the cap, even with an error status",
       {{"token_answer", {{"size", registry::kTokenBodyCap + 1}, {"status", 500}}}},
       {},
       [](const Outcome& o) {
         // 1048576 + 1 bytes with status 500: the size error must win, so the cap has to hold for
         // error answers as well.
         EXPECT_THAT(expect_error<RegistryError::BodyTooLarge>(o), HasSubstr("exceeded 1048576-byte cap"));
       }},
      {"empty token used as it is",
       {{"token_answer", {{"shape", "empty_token"}}}},
       {},
       [](const Outcome& o) {
         expect_manifest(o);
         // HTTP drops trailing blanks from a header value, so the front may record "Bearer"
         // without its space, and only the client's own value is compared in full.
         EXPECT_THAT(at(o.records, "front").back()["authorization"].get<std::string>(), StartsWith("Bearer"));
         EXPECT_EQ(o.result->authorization, "Bearer ");
       }},
      {"access_token alone", {{"token_answer", {{"shape", "access_token"}}}}, {}, expect_manifest},
      {"duplicate token member",
       {{"faults", {{"/token", {{"status", 200}, {"body", R"({"token":"a","token":"b"})"}}}}}},
       {},
       [](const Outcome& o) {
         EXPECT_EQ(expect_error<RegistryError::Parse>(o), "parse error: token response: duplicate field `token`");
       }},
      {"token answer cut inside the token: the parser's quote of it is left out",
       {{"faults", {{"/token", {{"status", 200}, {"body", R"({"token":"front-token-cut)"}}}}}},
       {},
       [](const Outcome& o) {
         const auto text = expect_error<RegistryError::Parse>(o);
         EXPECT_THAT(text, StartsWith("parse error: token response: "));
         // A JSON parser's message may quote the text it stopped at, which here is part of a
         // token. The error has to name the problem without that text.
         EXPECT_THAT(text, Not(HasSubstr("front-token")));
       }},
      {"token endpoint refuses",
       {{"token_answer", {{"status", 403}}}},
       {},
       [](const Outcome& o) {
         EXPECT_THAT(expect_error<RegistryError::Auth>(o),
                     StartsWith(fmt::format("token exchange failed: token endpoint returned 403 Forbidden for "
                                            "https://{}/token?service=registry-front&scope=repository%3Aapp%3Apull: ",
                                            o.front)));
       }},
      {"a JSON array",
       {{"token_answer", {{"shape", "array"}}}},
       {},
       [](const Outcome& o) {
         EXPECT_EQ(expect_error<RegistryError::Auth>(o), "token exchange failed: no token in auth response");
       }},
      {"error body of 5000 bytes, a character across the cut",
       {{"faults", {{kManifestPath, body_fault(split)}}}},
       {},
       [](const Outcome& o) { EXPECT_EQ(status_body(o), std::string(4095, 'a')); }},
      {"error body with control characters",
       {{"faults", {{kManifestPath, body_fault("denied\r\nforged log line\x1b[2J")}}}},
       {},
       [](const Outcome& o) { EXPECT_EQ(status_body(o), R"(denied\r\nforged log line\u{1b}[2J)"); }},
      {"error body over the cap",
       {{"faults", {{kManifestPath, body_fault(std::string(registry::kErrorBodyCap + 1, 'e'))}}}},
       {},
       [](const Outcome& o) { EXPECT_EQ(status_body(o), "<error body exceeded 64000-byte cap>"); }},
      {"second 401 after the exchange",
       {{"faults",
         {{kManifestPath,
           challenge_fault(
               R"(Bearer realm="https://{front}/token",service="registry-front",scope="repository:app:pull")", 2)}}}},
       {},
       [](const Outcome& o) {
         EXPECT_THAT(expect_error<RegistryError::Status>(o), HasSubstr("registry returned 401 Unauthorized for"));
         // Manifest, token, manifest: a fresh token that is refused again ends the attempt, and no
         // second exchange is tried.
         EXPECT_EQ(at(o.records, "front").size(), 3u);
       }},
  };
}

TEST_F(TokenExchange, FollowsTheHandshakeAsTheRegistryAsks) {
  platform::testing::LogCapture log("trace");
  std::vector<std::string> seen;
  for (const auto& row : rows()) {
    SCOPED_TRACE(row.name);
    const auto outcome = pull(row.script, row.credentials);
    row.check(outcome);
    for (const auto& record : outcome.records) {
      if (record["authorization"].is_string()) seen.push_back(record["authorization"].get<std::string>());
    }
  }
  // Held in a variable because the list of secrets below takes a view of it. The Basic value is
  // listed too, as base64 hides the password from a plain search.
  const std::string basic = basic_value();
  for (const auto& line : log.lines()) {
    for (const std::string_view secret :
         {kPassword, kRegistryToken, kIdentityToken, kIssuedTokenPrefix, std::string_view(basic)}) {
      EXPECT_THAT(line.message, Not(HasSubstr(secret))) << line.target;
    }
  }
  EXPECT_THAT(seen, ::testing::Contains(basic));  // the secrets were in play
}

// Without `times` the fault never runs out, which makes the endless redirect. A 307 keeps the
// request method.
json redirect_fault(std::string_view location, std::optional<unsigned> times = 1) {
  json fault = {{"status", 307}, {"headers", {{"Location", location}}}};
  if (times) fault["times"] = *times;
  return fault;
}

TEST_F(TokenExchange, RedirectsKeepTheCredentialOnlyOnTheSameOrigin) {
  const Credentials bearer{.registry_token = kRegistryToken};
  const auto elsewhere =
      pull({{"faults", {{kManifestPath, redirect_fault("https://{second}/v2/app/manifests/v1")}}}}, bearer);
  expect_manifest(elsewhere);
  const auto stored = at(elsewhere.records, "second");
  ASSERT_EQ(stored.size(), 1u) << json(elsewhere.records).dump();
  EXPECT_EQ(at(elsewhere.records, "front").at(0)["authorization"], fmt::format("Bearer {}", kRegistryToken));
  // Another listener is another origin, so the token sent to the first must be gone here; the
  // fetch still has to succeed.
  EXPECT_TRUE(stored[0]["authorization"].is_null());

  const auto same = pull({{"faults", {{kManifestPath, redirect_fault(kManifestPath)}}}}, bearer);
  expect_manifest(same);
  const auto front = at(same.records, "front");
  ASSERT_GE(front.size(), 2u) << json(same.records).dump();
  EXPECT_EQ(front[1]["authorization"], fmt::format("Bearer {}", kRegistryToken));

  const auto endless = pull({{"faults", {{kManifestPath, redirect_fault(kManifestPath, std::nullopt)}}}}, bearer);
  EXPECT_THAT(expect_error<RegistryError::Http>(endless), HasSubstr("stopped after 10 redirects"));
  // The first request plus ten followed redirects make 11.
  EXPECT_EQ(at(endless.records, "front").size(), 11u);
}

// Runs `work` on the io; `tick` runs between turns until it has finished.
template <class T>
T drive(asio::io_context& io, platform::Awaitable<T> work, const std::function<void()>& tick) {
  // co_spawn needs a default value to hand over when the coroutine throws, and T may have none; an
  // optional always has. `inner` is a parameter, so it lives in the coroutine's own frame.
  auto wrapped = [](platform::Awaitable<T> inner) -> platform::Awaitable<std::optional<T>> {
    co_return co_await std::move(inner);
  };
  auto future = asio::co_spawn(io, wrapped(std::move(work)), asio::use_future);
  // Real time, since a manual clock that stopped moving would otherwise leave the loop running
  // forever.
  const auto limit = std::chrono::steady_clock::now() + 30s;
  // An io_context that has run out of work stays stopped, and run_for would return at once; hence
  // the restart here, after earlier runs, and again after every turn.
  io.restart();
  while (future.wait_for(0s) != std::future_status::ready) {
    if (std::chrono::steady_clock::now() > limit) throw std::runtime_error("the exchange never finished");
    io.run_for(20ms);
    io.restart();
    // Runs on the thread that runs the io, between turns, so it may read what the coroutine writes
    // without a lock. It is called once more after the turn in which the work finishes.
    tick();
  }
  return *future.get();
}

TEST_F(TokenExchange, ASilentBodyFailsAfterTheReadTimeoutOnTheManualClock) {
  auto front = start_front({{"faults", {{kManifestPath, {{"stall_after", 3}}}}}});
  // A token the front issued, so that the first request is answered with the body.
  platform::http::Client minter(platform::async::real_clock());
  auto minted = platform::testing::run(
      io,
      platform::testing::http_exchange(
          minter, platform::http::Request(
                      "GET", fmt::format("http://127.0.0.1:{}/token?service=registry-front&scope=repository:app:pull",
                                         front.front().port()))));
  ASSERT_TRUE(minted) << minted.error().to_string();
  const std::string token = json::parse(minted->body)["token"];

  platform::async::ManualClock clock;
  auto client = client_of(front, {.registry_token = token}, std::make_shared<Traffic>(), clock);
  std::string arrived;
  // The coroutine reaches its captures through the lambda object, so `read` and the locals it
  // refers to must outlive the call to drive.
  auto read = [&]() -> platform::Awaitable<platform::Result<void>> {
    auto sent = co_await client.send_authorized(client.manifest_url("v1"), kAccept, &*client.authorization());
    if (!sent) co_return std::unexpected(platform::Error(sent.error().to_string()));
    for (;;) {
      auto frame = co_await sent->response.next_frame();
      if (!frame) co_return std::unexpected(std::move(frame.error()));
      if (!*frame) co_return platform::Result<void>{};
      arrived += **frame;
    }
  };
  // 119 s of silence leave the read waiting; the next second ends it.
  int advanced = 0;
  const auto result = drive(io, read(), [&] {
    // No time passes until the three bytes are in. Then the clock takes one step of 119 s and one
    // of 1 s, 120 s in all, and stands still, as tick may be called again.
    if (arrived.size() < 3 || advanced == 2) return;
    clock.advance(advanced++ == 0 ? 119s : 1s);
  });
  EXPECT_EQ(advanced, 2);
  EXPECT_EQ(arrived.size(), 3u);
  ASSERT_FALSE(result) << "the body ended: " << arrived;
  EXPECT_THAT(result.error().to_string(), HasSubstr("without progress"));
}

TEST_F(TokenExchange, ATokenAnswerDrippingPastTheDeadlineFailsOnTheManualClock) {
  auto front = start_front({{"token_answer", {{"size", 2000}}}, {"faults", {{"/token", {{"drip_ms", 5}}}}}});
  platform::async::ManualClock clock;
  auto traffic = std::make_shared<Traffic>();
  auto client = client_of(front, {}, traffic, clock);
  // Time runs only once the token request is in, so that the requests
  // before it never meet a timeout; small steps keep each dripped byte within the per-read timeout.
  const auto token_requested = [&] {
    const auto records = front.requests();
    return std::ranges::any_of(records,
                               [](const json& r) { return r["target"].get<std::string>().starts_with("/token"); });
  };
  const auto result = drive(io, fetch(client, client.manifest_url("v1"), kAccept), [&] {
    // Each turn of at most 20 ms moves the clock by 10 s, and the front drips every 5 ms, so bytes
    // keep arriving within the read timeout while the total grows past the deadline.
    if (token_requested()) clock.advance(10s);
  });
  ASSERT_FALSE(result);
  ASSERT_TRUE(std::holds_alternative<RegistryError::Http>(result.error().value)) << result.error().to_string();
  // This text belongs to the limit on the whole body; the stalled read above ends with "without
  // progress", so the two limits cannot be confused.
  EXPECT_THAT(result.error().to_string(), HasSubstr("the response body took longer than its timeout"));
}

TEST_F(TokenExchange, TheDefaultRegistryTakesTokensFromItsTokenHost) {
  // Checks constants only, with no request. If the pair were not allowed, a realm on the token
  // host would be refused like the foreign realm in the table above.
  EXPECT_TRUE(registry::token_host_allowed(registry::kDefaultRegistryApiHost, registry::kDefaultRegistryTokenHost));
}

}  // namespace
}  // namespace kelvo::registry_client_tests
