/*
 * Checks how an auth scheme, an identity and, on the legacy path, an endpoint are selected for a
 * request, and how the request is then signed. AuthWorld holds the stub components, the config bag
 * and a shared call log. A test fills it, runs the selection, and compares both the outcome and
 * the order in which the stubs were asked. The selection cases run twice, with stub answers that
 * come through a coroutine and with answers at hand, which must give the same result. Further
 * tests cover the kept error types, the pushed config layers, the pass-through identity cache, and
 * signing.
 */
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "platform/testing/run.hpp"
#include "sdk/qiz-forgix-runtime-api/testing/stub_components.hpp"
#include "sdk/qiz-forgix-runtime/client/identity/no_cache.hpp"
#include "sdk/qiz-forgix-runtime/client/orchestrator/auth/endpoint_auth_config.hpp"
#include "sdk/qiz-forgix-runtime/client/orchestrator/auth/explored_list.hpp"
#include "sdk/qiz-forgix-runtime/client/orchestrator/auth/no_auth.hpp"
#include "sdk/qiz-forgix-runtime/client/orchestrator/auth/preference.hpp"
#include "sdk/qiz-forgix-runtime/client/orchestrator/auth/select.hpp"
#include "sdk/qiz-forgix-runtime/client/orchestrator/auth/sign.hpp"

namespace qiz::forgix::runtime::client::orchestrator::auth {
namespace {

using kelvo::platform::Awaitable;
using runtime_api::AuthSchemeOption;
using runtime_api::AuthSchemeOptionsResult;
using runtime_api::EndpointResult;
using runtime_api::Identity;
using runtime_api::IdentityFuture;
using runtime_api::IdentityResult;
using runtime_api::NowOrLater;
using runtime_api::RuntimeComponents;
using runtime_api::SharedIdentityResolver;
using Calls = std::shared_ptr<std::vector<std::string>>;

// An error type of this test's own. Getting it back through downcast proves that an error reached
// the caller as it was, not wrapped in another type. Its display and debug texts differ, so the
// tests can tell which one was used.
struct Failure {
  std::string what;
  std::string to_string() const { return what; }
  friend std::string debug_text(const Failure& failure) { return "Failure(" + failure.what + ")"; }
};

// Takes the value by copy or move, so the coroutine frame owns it and nothing of the caller has to
// outlive the call.
template <class T>
Awaitable<T> later(T value) {
  co_return value;
}

// An answer to come later through a coroutine, or one at hand.
template <class T>
NowOrLater<T> answer(T value, bool pending) {
  // Only the branch taken moves from `value`. Callers that answer from a member pass a copy, and
  // so can answer again.
  return pending ? NowOrLater<T>::later(later(std::move(value))) : NowOrLater<T>::ready(std::move(value));
}

// Settings an option and an identity bring into the bag.
struct OptionSetting {
  std::string value;
};
struct IdentitySetting {
  std::string value;
};

// Has a pending flag of its own, apart from AuthWorld::pending, because a selection can be made at
// once only if the options are at hand as well.
class StubOptions final : public runtime_api::AuthSchemeOptionResolver {
 public:
  StubOptions(AuthSchemeOptionsResult options, bool pending) : options_(std::move(options)), pending_(pending) {}
  std::string debug() const override { return "StubOptions"; }
  NowOrLater<AuthSchemeOptionsResult> resolve_auth_scheme_options(const runtime_api::AuthSchemeOptionResolverParams&,
                                                                  const types::ConfigBag&,
                                                                  const RuntimeComponents&) const override {
    // The list is copied for each answer, as the method is const and may be asked again.
    if (pending_) return NowOrLater<AuthSchemeOptionsResult>::later(later(options_));
    return NowOrLater<AuthSchemeOptionsResult>::ready(options_);
  }

 private:
  AuthSchemeOptionsResult options_;
  bool pending_;
};

// Answers every resolution with one endpoint (or error), recording the params.
class ScriptedEndpoints final : public runtime_api::EndpointResolver {
 public:
  ScriptedEndpoints(EndpointResult endpoint, Calls calls, bool pending)
      : endpoint_(std::move(endpoint)), calls_(std::move(calls)), pending_(pending) {}
  std::string debug() const override { return "ScriptedEndpoints"; }
  NowOrLater<EndpointResult> resolve_endpoint(const runtime_api::EndpointResolverParams& params,
                                              const kelvo::platform::log::Span&) const override {
    // Logged when asked, not when the answer arrives, so the log shows the order of the questions.
    // The params must hold a std::string, which the AuthWorld constructor stores in the bag.
    calls_->push_back("endpoint(" + *params.get<std::string>() + ")");
    return answer(endpoint_, pending_);
  }

 private:
  EndpointResult endpoint_;
  Calls calls_;
  bool pending_;
};

// Gives the identity "<id>-identity" carrying an IdentitySetting layer, or fails.
class ScriptedIdentity final : public runtime_api::IdentityResolver {
 public:
  ScriptedIdentity(std::string id, bool fails, runtime_api::CacheLocation location, Calls calls, bool pending)
      : id_(std::move(id)), fails_(fails), location_(location), calls_(std::move(calls)), pending_(pending) {}
  std::string debug() const override { return "ScriptedIdentity"; }
  IdentityFuture resolve_identity(const RuntimeComponents&, const types::ConfigBag&) const override {
    calls_->push_back("identity(" + id_ + ")");
    // The attempt is already logged by now, so a failing resolver still leaves "identity(x)" in
    // the log.
    if (fails_)
      return answer(IdentityResult(std::unexpected(types::box_error(Failure{"no identity for " + id_}))), pending_);
    // The data is the string that AuthWorld::select prints. No expiry is given.
    Identity identity(std::make_shared<const std::string>(id_ + "-identity"), std::nullopt);
    types::Layer layer("identity-features");
    layer.store_put(IdentitySetting{id_});
    // The layer travels with the identity. The selection is expected to push it onto the bag,
    // where OptionAndIdentityLayersArePushed looks for the id.
    identity.set_property(std::move(layer).freeze());
    return answer(IdentityResult(std::move(identity)), pending_);
  }
  // Decides whether the selection goes through the identity cache or asks this resolver directly.
  runtime_api::CacheLocation cache_location() const override { return location_; }

 private:
  std::string id_;
  bool fails_;
  runtime_api::CacheLocation location_;
  Calls calls_;
  bool pending_;
};

// Passes through to the resolver, recording each call; fails when told to.
class RecordingCache final : public runtime_api::IdentityCache {
 public:
  RecordingCache(bool fails, Calls calls, bool pending) : fails_(fails), calls_(std::move(calls)), pending_(pending) {}
  std::string debug() const override { return "RecordingCache"; }
  IdentityFuture resolve_cached_identity(SharedIdentityResolver resolver, const RuntimeComponents& components,
                                         const types::ConfigBag& cfg) const override {
    // Logged before the resolver is asked, so a resolution through the cache reads "cache
    // identity(x)" and a direct one just "identity(x)".
    calls_->push_back("cache");
    // Fails without asking the resolver, so the log then ends at "cache".
    if (fails_) return answer(IdentityResult(std::unexpected(types::box_error(Failure{"cache timed out"}))), pending_);
    return resolver->resolve_identity(components, cfg);
  }

 private:
  bool fails_;
  Calls calls_;
  bool pending_;
};

// Records the endpoint configuration it is handed.
class RecordingSigner final : public runtime_api::Sign {
 public:
  explicit RecordingSigner(Calls calls) : calls_(std::move(calls)) {}
  std::string debug() const override { return "RecordingSigner"; }
  std::expected<void, types::BoxError> sign_http_request(runtime_api::HttpRequest& request, const Identity&,
                                                         runtime_api::AuthSchemeEndpointConfig config,
                                                         const RuntimeComponents&,
                                                         const types::ConfigBag&) const override {
    // Stays "empty" when the config holds neither a typed entry nor a document object, which is
    // what an endpoint without auth settings leads to.
    std::string seen = "empty";
    if (const auto* entry = std::get_if<const types::AuthSchemeEntry*>(&config.config))
      seen = "entry " + (*entry)->name;
    // The object must have a `name` member holding a string. The search that precedes signing
    // matches on that name, so an object that gets here has one.
    if (const auto* object = std::get_if<const types::Document::Object*>(&config.config)) {
      seen = "object " + std::get<std::string>((*object)->at("name").value);
    }
    calls_->push_back("sign(" + seen + ")");
    (void)request.headers.append("authorization", std::string("signed"));
    return {};
  }

 private:
  Calls calls_;
};

// Answers with the identity resolver it was given and does not look in the components. An empty
// `resolver` therefore stands for a scheme that nobody can supply an identity for.
class StubScheme final : public runtime_api::AuthScheme {
 public:
  StubScheme(std::string id, std::optional<SharedIdentityResolver> resolver, Calls calls)
      : id_(std::move(id)), resolver_(std::move(resolver)), signer_(std::move(calls)) {}
  std::string debug() const override { return "StubScheme"; }
  runtime_api::AuthSchemeId scheme_id() const override { return {id_}; }
  std::optional<SharedIdentityResolver> identity_resolver(const RuntimeComponents&) const override { return resolver_; }
  const runtime_api::Sign& signer() const override { return signer_; }

 private:
  std::string id_;
  std::optional<SharedIdentityResolver> resolver_;
  // Held by value, so the reference that signer() returns stays valid as long as the scheme does.
  RecordingSigner signer_;
};

// Lists the scheme in the endpoint's typed list, not in an `authSchemes` document property.
// Signing treats the two forms apart, which the signing test relies on.
types::Endpoint endpoint_listing(std::string scheme) {
  return types::EndpointBuilder().url("https://svc.local").auth_scheme({std::move(scheme), {}}).build();
}

// Components and a bag assembled per case, and the selection run on them.
// The scripted endpoints, identities and cache answer later when `pending`,
// at once otherwise.
struct AuthWorld {
  // Puts both parameter objects into the bag, since the selection hands them on to the option and
  // endpoint resolvers. The options themselves have no default here, so a test must set them
  // before it runs.
  explicit AuthWorld(bool pending = true) : pending(pending) {
    cfg.interceptor_state().store_put(runtime_api::AuthSchemeOptionResolverParams::erase(std::string("op-params")));
    cfg.interceptor_state().store_put(runtime_api::EndpointResolverParams::erase(std::string("endpoint-params")));
    // By default the endpoint lists only "other". On the legacy path a scheme of another name,
    // such as "zentag", is thus turned down unless the test replaces the endpoint or sets the V2
    // marker.
    endpoint_result(endpoint_listing("other"));
    parts.identity_cache = {"test", runtime_api::SharedIdentityCache::make<RecordingCache>(false, calls, pending)};
  }

  // `pending` here concerns the options resolver alone and hides the member of the same name. The
  // options get no config layer; option_list takes ones that have it.
  void options(std::vector<std::string> ids, bool pending = false) {
    std::vector<AuthSchemeOption> list;
    for (auto& id : ids) list.push_back({{std::move(id)}, std::nullopt});
    option_list(std::move(list), pending);
  }
  // Takes the whole result type, so a test can also pass an error for the resolver to answer with.
  void option_list(AuthSchemeOptionsResult list, bool options_pending = false) {
    parts.auth_scheme_option_resolver = {
        "test", runtime_api::SharedAuthSchemeOptionResolver::make<StubOptions>(std::move(list), options_pending)};
    // Remembered so that the selection test knows not to expect an immediate result, even when the
    // other stubs answer at once.
    this->options_pending = options_pending;
  }
  // A scheme, with an identity resolver unless `resolver` is "none".
  void scheme(const std::string& id, std::string resolver = "ok",
              runtime_api::CacheLocation location = runtime_api::CacheLocation::IdentityCache) {
    // Stays empty for "none". With "fails" there is a resolver, but asking it gives an error,
    // which ends the selection where a missing one only rules out the scheme.
    std::optional<SharedIdentityResolver> identity;
    if (resolver != "none") {
      identity = SharedIdentityResolver(
          std::make_shared<const ScriptedIdentity>(id, resolver == "fails", location, calls, pending));
    }
    // Calling scheme again with the same id replaces the earlier scheme. The stubs take the value
    // of `pending` at this moment, so changing it afterwards has no effect on them.
    parts.auth_schemes.insert_or_assign(
        {id}, runtime_api::Tracked<runtime_api::SharedAuthScheme>{
                  "test", runtime_api::SharedAuthScheme::make<StubScheme>(id, identity, calls)});
  }
  void endpoint_result(EndpointResult endpoint) {
    parts.endpoint_resolver = {
        "test", runtime_api::SharedEndpointResolver::make<ScriptedEndpoints>(std::move(endpoint), calls, pending)};
  }

  std::expected<SelectedAuth, types::BoxError> run() {
    boost::asio::io_context io;
    // Built from `parts` as they stand now, so later changes to them need another run. The
    // components live in a member and not in a local, so they are still there for whatever the
    // test inspects after the run.
    components.emplace(parts);
    auto selection = select_scheme_and_identity(*components, cfg);
    // Must be read before the selection is moved from on the next line. It tells whether the whole
    // choice was made without waiting.
    ready_at_once = selection.is_ready();
    return kelvo::platform::testing::run(io, std::move(selection).get());
  }

  // "<scheme> <identity> endpoint=<url or none>" or "error: <text>".
  std::string select() {
    auto selected = run();
    if (!selected) return "error: " + selected.error()->display();
    // Expects the identity's data to be a string, as ScriptedIdentity gives it. A test with
    // another identity type has to use run() instead.
    return selected->scheme_id.scheme_id + " " + *selected->identity.data<std::string>() +
           " endpoint=" + (selected->endpoint ? selected->endpoint->url : "none");
  }

  bool pending;
  bool options_pending = false;
  bool ready_at_once = false;
  // One list shared by the recording stubs, so it shows the order of calls across them. They copy
  // the pointer when they are made, so the list may be cleared but must not be swapped for
  // another.
  Calls calls = std::make_shared<std::vector<std::string>>();
  RuntimeComponents::Parts parts = runtime_api::testing::stub_parts();
  std::optional<RuntimeComponents> components;
  types::ConfigBag cfg;
};

// Joins with single spaces: "cache" and "identity(x)" give "cache identity(x)", and an empty log
// gives an empty string.
std::string joined(const std::vector<std::string>& items) {
  std::string out;
  for (const auto& item : items) out += (out.empty() ? "" : " ") + item;
  return out;
}

// Ends the message when a candidate was turned down for want of an identity resolver. The leading
// space is part of the text, as it follows the previous sentence.
constexpr std::string_view kIdentityHint =
    " Be sure to set an identity, such as credentials, auth token, or other identity type that is required for this "
    "service.";

// One row of the selection table: `setup` changes a fresh world, `result` is what select() must
// return, and `calls` is the joined call log.
struct SelectionCase {
  std::string name;
  std::function<void(AuthWorld&)> setup;
  std::string result;
  std::string calls;
};

// Pins both the choice and the work done for it. The call log matters as much as the result,
// because it shows which candidates were ruled out before any endpoint or identity was asked for.
TEST(ForgixAuthSelection, ChoosesTheFirstFittingOption) {
  const std::string endpoint_reason = std::string(
      " wasn't a valid option because there is auth config in the endpoint config, but this scheme wasn't listed in "
      "it (see README.md#sdk-auth-schemes-in-endpoints for more details).");
  const SelectionCase cases[] = {
      {"an empty list", [](AuthWorld& w) { w.options({}); },
       "error: no auth options are available. This can happen if there's a problem with the service model, or if "
       "there is a codegen bug.",
       ""},
      {"nine unregistered options",
       [](AuthWorld& w) {
         // With no scheme registered at all, the message says just that and does not list the nine
         // options one by one.
         w.options({"a", "b", "c", "d", "e", "f", "g", "h", "i"});
       },
       "error: no auth schemes are registered. This can happen if there's a problem with the service model, or if "
       "there is a codegen bug.",
       ""},
      {"a scheme without an identity resolver",
       [](AuthWorld& w) {
         // The empty log shows that the identity resolver is looked up before an endpoint is
         // resolved. As no option is noAuth, the advice on unauthenticated requests is added too.
         w.options({"zentag"});
         w.scheme("zentag", "none");
       },
       "error: failed to select an auth scheme to sign the request with. \"zentag\" wasn't a valid option because "
       "there was no identity resolver for it." +
           std::string(kIdentityHint) +
           " If you intended to make an unauthenticated request, consider using `@optionalAuth` or `@auth([])` on the "
           "operation in the service model and regenerating the client SDK. If modifying the model is not possible, "
           "you can disable authentication at runtime as described in README.md#unauthenticated-sdk-requests.",
       ""},
      {"noAuth unregistered, then a scheme without a resolver",
       [](AuthWorld& w) {
         // Having noAuth among the options drops the advice on unauthenticated requests, even
         // though noAuth itself could not be used. Each candidate is named with its own reason, in
         // the order tried.
         w.options({"noAuth", "zentag"});
         w.scheme("zentag", "none");
       },
       "error: failed to select an auth scheme to sign the request with. \"noAuth\" wasn't a valid option because no "
       "auth scheme was registered for it. \"zentag\" wasn't a valid option because there was no identity resolver "
       "for it." +
           std::string(kIdentityHint),
       ""},
      {"no scheme listed in the endpoint",
       [](AuthWorld& w) {
         // Both schemes have identity resolvers but the endpoint lists only "other". Each
         // candidate costs one endpoint resolution, and no identity is asked for.
         w.options({"a", "b"});
         w.scheme("a");
         w.scheme("b");
       },
       "error: failed to select an auth scheme to sign the request with. \"a\"" + endpoint_reason + " \"b\"" +
           endpoint_reason + " This is likely a bug.",
       "endpoint(endpoint-params) endpoint(endpoint-params)"},
      {"preference [b, a, b] over [a, c, b]",
       [](AuthWorld& w) {
         // The candidates are tried as a, b, c. The preferred ones move to the front but keep the
         // order of the options, not that of the preference, so a stays ahead of b. The second b
         // in the preference adds nothing, and c, which is not preferred, comes last.
         w.options({"a", "c", "b"});
         // Without identity resolvers none of the three can be chosen, so the error lists them all
         // and thereby shows the order.
         for (const char* id : {"a", "b", "c"}) w.scheme(id, "none");
         w.cfg.interceptor_state().store_put(AuthSchemePreference{{{"b"}, {"a"}, {"b"}}});
       },
       "error: failed to select an auth scheme to sign the request with. \"a\" wasn't a valid option because there "
       "was no identity resolver for it. \"b\" wasn't a valid option because there was no identity resolver for it. "
       "\"c\" wasn't a valid option because there was no identity resolver for it." +
           std::string(kIdentityHint) +
           " If you intended to make an unauthenticated request, consider using `@optionalAuth` or `@auth([])` on the "
           "operation in the service model and regenerating the client SDK. If modifying the model is not possible, "
           "you can disable authentication at runtime as described in README.md#unauthenticated-sdk-requests.",
       ""},
      {"a failing identity ends the selection",
       [](AuthWorld& w) {
         // "y" would fit, yet identity(y) is not in the log: an identity error is final and does
         // not lead on to the next option.
         w.options({"x", "y"});
         w.scheme("x", "fails");
         w.scheme("y");
         w.cfg.interceptor_state().store_put(AuthSchemeAndEndpointOrchestrationV2{});
       },
       "error: no identity for x", "cache identity(x)"},
      {"a failing identity cache ends the selection",
       [](AuthWorld& w) {
         w.options({"x"});
         w.scheme("x");
         // Replaces the cache that the constructor set up. It uses the world's own `pending`, so
         // the failure too is tested both as a later answer and as one at hand.
         w.parts.identity_cache = {"test",
                                   runtime_api::SharedIdentityCache::make<RecordingCache>(true, w.calls, w.pending)};
         w.cfg.interceptor_state().store_put(AuthSchemeAndEndpointOrchestrationV2{});
       },
       "error: cache timed out", "cache"},
      {"the legacy path resolves an endpoint per candidate",
       [](AuthWorld& w) {
         // "other-missing" is not in the endpoint's list and is passed over before its identity is
         // asked for. "other" then fits, so there are two endpoint calls but only one identity.
         // The options come pending here, to cover waiting at that step as well.
         w.options({"other-missing", "other"}, true);
         w.scheme("other-missing");
         w.scheme("other");
       },
       "other other-identity endpoint=https://svc.local",
       "endpoint(endpoint-params) endpoint(endpoint-params) cache identity(other)"},
      {"with the V2 marker no endpoint is resolved",
       [](AuthWorld& w) {
         // The default endpoint does not list "zentag", so the legacy path would turn it down.
         // With the marker the endpoint is not consulted, and the selection carries none.
         w.options({"zentag"});
         w.scheme("zentag");
         w.cfg.interceptor_state().store_put(AuthSchemeAndEndpointOrchestrationV2{});
       },
       "zentag zentag-identity endpoint=none", "cache identity(zentag)"},
      {"an unset V2 marker keeps the legacy path",
       [](AuthWorld& w) {
         w.options({"other"});
         w.scheme("other");
         // An explicit unset entry counts the same as no marker, so the code must look at the
         // stored value and not just for an entry.
         w.cfg.interceptor_state().unset<AuthSchemeAndEndpointOrchestrationV2>();
       },
       "other other-identity endpoint=https://svc.local", "endpoint(endpoint-params) cache identity(other)"},
      {"a resolver that caches by itself skips the identity cache",
       [](AuthWorld& w) {
         w.options({"zentag"});
         // The resolver says it does its own caching, so "cache" is missing from the log.
         w.scheme("zentag", "ok", runtime_api::CacheLocation::IdentityResolver);
         w.cfg.interceptor_state().store_put(AuthSchemeAndEndpointOrchestrationV2{});
       },
       "zentag zentag-identity endpoint=none", "identity(zentag)"},
      {"a bad authSchemes property ends the selection",
       [](AuthWorld& w) {
         w.options({"zentag"});
         w.scheme("zentag");
         // The property holds a string where a list is expected. This is an error in its own
         // right, not a reason to pass over the scheme as unlisted.
         w.endpoint_result(types::EndpointBuilder()
                               .url("https://svc.local")
                               .property("authSchemes", types::Document{std::string("zentag")})
                               .build());
       },
       "error: expected an array for `authSchemes` in endpoint config", "endpoint(endpoint-params)"},
      {"the options resolver's error",
       [](AuthWorld& w) { w.option_list(std::unexpected(types::box_error(Failure{"no options"})), true); },
       "error: no options", ""},
      {"the no-auth scheme needs a resolver under noAuth",
       [](AuthWorld& w) {
         // The scheme is registered but no identity resolver is registered under its id, and
         // NoAuthScheme brings none of its own. NoAuthResolvesTheEmptyIdentity below adds one and
         // succeeds.
         w.options({"noAuth"});
         w.parts.auth_schemes.insert_or_assign({"noAuth"},
                                               runtime_api::Tracked<runtime_api::SharedAuthScheme>{
                                                   "test", runtime_api::SharedAuthScheme::make<NoAuthScheme>()});
       },
       "error: failed to select an auth scheme to sign the request with. \"noAuth\" wasn't a valid option because "
       "there was no identity resolver for it." +
           std::string(kIdentityHint),
       ""},
  };
  // Answers to come and answers at hand select alike; with every answer at
  // hand the selection is made at once, without a coroutine.
  for (const bool pending : {true, false}) {
    for (const auto& c : cases) {
      // A new world for each case and mode, so neither the bag nor the call log carries over.
      AuthWorld world(pending);
      c.setup(world);
      EXPECT_EQ(world.select(), c.result) << c.name << (pending ? " (pending)" : "");
      EXPECT_EQ(joined(*world.calls), c.calls) << c.name << (pending ? " (pending)" : "");
      if (!pending) {
        // Only a pending options resolver may keep the selection from being ready here. The
        // pending round is not compared, since a case such as the empty list reaches no pending
        // stub there and so has nothing to wait for.
        EXPECT_EQ(world.ready_at_once, !world.options_pending) << c.name;
      }
    }
  }
}

// The list of explored candidates has a fixed capacity of seven. Of the nine options a to i it
// keeps a to g and marks itself truncated, so the last one kept is "g".
TEST(ForgixAuthSelection, ExploredListKeepsSevenAndErrorsKeepTheirType) {
  AuthWorld world;
  world.options({"a", "b", "c", "d", "e", "f", "g", "h", "i"});
  const auto selected = world.run();
  ASSERT_FALSE(selected);
  const auto* no_match = selected.error()->downcast<NoMatchingAuthSchemeError>();
  ASSERT_NE(no_match, nullptr);
  EXPECT_EQ(no_match->explored().items().size(), 7u);
  EXPECT_TRUE(no_match->explored().truncated());
  EXPECT_EQ(no_match->explored().items().back().scheme_id.scheme_id, "g");

  AuthWorld failing_identity;
  failing_identity.options({"x"});
  failing_identity.scheme("x", "fails");
  // Leads straight to the identity step, as the default endpoint does not list "x".
  failing_identity.cfg.interceptor_state().store_put(AuthSchemeAndEndpointOrchestrationV2{});
  const auto identity_error = failing_identity.run();
  ASSERT_FALSE(identity_error);
  // The error is still the stub's own type, so callers can tell it apart from a failure to find a
  // matching scheme.
  EXPECT_NE(identity_error.error()->downcast<Failure>(), nullptr);

  AuthWorld failing_endpoint;
  failing_endpoint.options({"zentag"});
  failing_endpoint.scheme("zentag");
  // No V2 marker in this world, so the selection does ask the endpoint resolver and meets the
  // error. It comes back unwrapped, like the identity's.
  failing_endpoint.endpoint_result(std::unexpected(types::box_error(Failure{"resolver down"})));
  const auto endpoint_error = failing_endpoint.run();
  ASSERT_FALSE(endpoint_error);
  EXPECT_NE(endpoint_error.error()->downcast<Failure>(), nullptr);
}

// The chosen option's layer and the identity's layer both end up in the caller's bag, so later
// steps see their settings.
TEST(ForgixAuthSelection, OptionAndIdentityLayersArePushed) {
  AuthWorld world;
  types::Layer option_layer("option");
  option_layer.store_put(OptionSetting{"from option"});
  world.option_list(std::vector<AuthSchemeOption>{{{"zentag"}, std::move(option_layer).freeze()}});
  world.scheme("zentag");
  world.cfg.interceptor_state().store_put(AuthSchemeAndEndpointOrchestrationV2{});
  // The selection itself is dropped. What is checked next lives in the world's bag, which the run
  // changed.
  ASSERT_TRUE(world.run());
  ASSERT_NE(world.cfg.load<OptionSetting>(), nullptr);
  EXPECT_EQ(world.cfg.load<OptionSetting>()->value, "from option");
  ASSERT_NE(world.cfg.load<IdentitySetting>(), nullptr);
  EXPECT_EQ(world.cfg.load<IdentitySetting>()->value, "zentag");
}

// Here the scheme and an identity resolver are both registered under noAuth. The endpoint lists
// only "other", yet noAuth is accepted, so it is not held to that list. The endpoint is still
// resolved and returned.
TEST(ForgixAuthSelection, NoAuthResolvesTheEmptyIdentity) {
  AuthWorld world;
  world.options({"noAuth"});
  world.parts.auth_schemes.insert_or_assign(
      {"noAuth"},
      runtime_api::Tracked<runtime_api::SharedAuthScheme>{"test", runtime_api::SharedAuthScheme::make<NoAuthScheme>()});
  world.parts.identity_resolvers.insert_or_assign(
      {"noAuth"}, runtime_api::Tracked<SharedIdentityResolver>{
                      "test", SharedIdentityResolver(std::make_shared<const NoAuthIdentityResolver>())});
  const auto selected = world.run();
  ASSERT_TRUE(selected);
  EXPECT_NE(selected->identity.data<NoAuthIdentity>(), nullptr);
  EXPECT_EQ(debug_text(selected->identity), "Identity { data: NoAuthIdentity, expiration: None }");
  EXPECT_EQ(selected->endpoint->url, "https://svc.local");
}

// Asking twice for the same identity must reach the resolver twice. A cache that kept the first
// answer would leave only one identity(x) in the log.
TEST(ForgixAuthSelection, NoCacheAsksTheResolverEveryTime) {
  AuthWorld world;
  const RuntimeComponents components(world.parts);
  const auto cache = runtime_api::SharedIdentityCache::make<identity::NoCache>();
  const SharedIdentityResolver resolver(std::make_shared<const ScriptedIdentity>(
      "x", false, runtime_api::CacheLocation::IdentityCache, world.calls, true));
  boost::asio::io_context io;
  for (int i = 0; i < 2; ++i) {
    const auto identity =
        kelvo::platform::testing::run(io, cache->resolve_cached_identity(resolver, components, world.cfg).get());
    ASSERT_TRUE(identity);
    EXPECT_EQ(*identity->data<std::string>(), "x-identity");
  }
  EXPECT_EQ(joined(*world.calls), "identity(x) identity(x)");
  EXPECT_EQ(debug_text(cache), "SharedIdentityCache(NoCache)");
  // NoCache has nothing to check in the configuration, so both validation steps must pass.
  EXPECT_TRUE(cache->validate_base_client_config(runtime_api::RuntimeComponentsBuilder("test"), world.cfg));
  EXPECT_TRUE(cache->validate_final_config(components, world.cfg));
}

// The display text is for people and the debug text names the variant. For a wrapped error each
// uses the matching form of its source: "resolver down" in the first, "Failure(resolver down)" in
// the second.
TEST(ForgixAuthSelection, EndpointAuthConfigErrorForms) {
  struct Case {
    EndpointAuthConfigError error;
    std::string display;
    std::string debug;
  };
  const Case cases[] = {
      {EndpointAuthConfigError::MissingEndpointConfig{}, "missing endpoint config", "MissingEndpointConfig"},
      {EndpointAuthConfigError::BadAuthSchemeEndpointConfig{"expected an array for `authSchemes` in endpoint config"},
       "expected an array for `authSchemes` in endpoint config",
       "BadAuthSchemeEndpointConfig(\"expected an array for `authSchemes` in endpoint config\")"},
      {EndpointAuthConfigError::FailedToResolveEndpoint{types::box_error(Failure{"resolver down"})},
       "failed to resolve endpoint: resolver down", "FailedToResolveEndpoint(Failure(resolver down))"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.to_string(), c.display);
    EXPECT_EQ(debug_text(c.error), c.debug);
  }
}

// `result` is either the call log after a successful signing, which shows what config the signer
// was given, or the error text.
struct SignCase {
  std::string name;
  std::string scheme;
  types::Endpoint endpoint;
  std::string result;
};

// Signing looks up the scheme by id and then finds its settings in the endpoint. An endpoint with
// no auth settings at all gives the signer an empty config, while one that has settings but none
// for this scheme is an error.
TEST(ForgixAuthSelection, SignRequestMatchesSchemeAndEndpoint) {
  using Object = types::Document::Object;
  // The first three items cannot match: one is no object, one has no name, and one has a name that
  // is not a string. They must be skipped without an error, so that the fourth is found.
  const types::Document schemes{types::Document::Array{
      types::Document{std::string("not an object")},
      types::Document{Object{{"signingName", types::Document{std::string("svc")}}}},
      types::Document{Object{{"name", types::Document{true}}}},
      types::Document{Object{{"name", types::Document{std::string("zentag")}}}},
  }};
  const SignCase cases[] = {
      {"unregistered scheme", "gone", endpoint_listing("zentag"), "error: should be configured"},
      {"authSchemes not a list", "zentag",
       types::EndpointBuilder().url("https://svc.local").property("authSchemes", types::Document{Object{}}).build(),
       "error: expected an array for `authSchemes` in endpoint config"},
      {"scheme missing from the typed list", "zentag", endpoint_listing("other"), "error: missing endpoint config"},
      {"no authSchemes property", "zentag", types::EndpointBuilder().url("https://svc.local").build(), "sign(empty)"},
      {"the typed entry", "zentag", endpoint_listing("zentag"), "sign(entry zentag)"},
      {"the matching object, skipping others", "zentag",
       types::EndpointBuilder().url("https://svc.local").property("authSchemes", schemes).build(),
       "sign(object zentag)"},
      {"no match in authSchemes", "other",
       types::EndpointBuilder().url("https://svc.local").property("authSchemes", schemes).build(),
       "error: missing endpoint config"},
  };
  // Both schemes are registered in each round, so "gone" is the only id that fails the lookup. The
  // errors for "other" and "zentag" come from the endpoint's settings.
  for (const auto& c : cases) {
    AuthWorld world;
    world.scheme("zentag");
    world.scheme("other");
    const RuntimeComponents components(world.parts);
    // sign_request takes the endpoint from the bag, not as an argument, so it has to be stored
    // before the call.
    world.cfg.interceptor_state().store_put(c.endpoint);
    runtime_api::InterceptorContext context(runtime_api::Input::erase(0));
    context.set_request(runtime_api::HttpRequest{"GET", *runtime_api::Uri::parse("/"), {}});
    const Identity identity(std::make_shared<const std::string>("id"), std::nullopt);
    auto signed_request = sign_request({c.scheme}, identity, context, components, world.cfg);
    // A signer that ran has left one entry in the log, and on failure the log is ignored in favour
    // of the error.
    EXPECT_EQ(signed_request ? joined(*world.calls) : "error: " + signed_request.error()->display(), c.result)
        << c.name;
  }
}

// The endpoint lists only "zentag", yet signing with noAuth succeeds and must not change the
// request, whose method, query, header and body are filled in so that a change would show.
TEST(ForgixAuthSelection, NoAuthSigningLeavesTheRequestAlone) {
  AuthWorld world;
  world.parts.auth_schemes.insert_or_assign(
      {"noAuth"},
      runtime_api::Tracked<runtime_api::SharedAuthScheme>{"test", runtime_api::SharedAuthScheme::make<NoAuthScheme>()});
  const RuntimeComponents components(world.parts);
  world.cfg.interceptor_state().store_put(endpoint_listing("zentag"));
  runtime_api::InterceptorContext context(runtime_api::Input::erase(0));
  runtime_api::HttpRequest request{"POST", *runtime_api::Uri::parse("https://svc.local/a?b=c"), {}};
  ASSERT_TRUE(request.headers.append("x-qiz", std::string("1")));
  request.body = types::SdkBody::from_bytes(kelvo::platform::bytes::Bytes::from_static("payload"));
  // Taken before the request is moved into the context, because the original may not be read after
  // that.
  const std::string before = debug_text(request);
  context.set_request(std::move(request));
  const Identity identity(std::make_shared<const NoAuthIdentity>(), std::nullopt);
  ASSERT_TRUE(sign_request({"noAuth"}, identity, context, components, world.cfg));
  EXPECT_EQ(debug_text(*context.request()), before);
}

}  // namespace
}  // namespace qiz::forgix::runtime::client::orchestrator::auth
