#include <poll.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "fakes/registry_front/testing/front_process.hpp"
#include "fakes/scripted_http/request_loop.hpp"
#include "platform/testing/host_tree.hpp"

namespace kelvo::fakes::registry_front {
namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using namespace std::chrono_literals;
using scripted_http::Request;
using scripted_http::Response;
using testing::RegistryFrontProcess;
using tcp = asio::ip::tcp;

// Ten bytes long, which the fault rows depend on: they expect a Content-Length of "10" and bodies
// cut after 4 and 3 bytes.
const std::string kBlob = "0123456789";
// The 64 repeated characters have the length of a SHA-256 in hex but are not the hash of kBlob;
// the upstream serves the path without computing one.
const std::string kBlobPath = "/v2/team/app/blobs/sha256:" + std::string(64, 'b');
const std::string kManifestPath = "/v2/team/app/manifests/v1";
const std::string kManifest = R"({"schemaVersion":2})";
const std::string kManifestType = "application/vnd.oci.image.manifest.v1+json";
const std::string kManifestDigest = "sha256:" + std::string(64, 'c');

// What came back, read off the wire: the head, the body bytes as sent and
// whether the stand-in closed the connection after them.
struct Exchange {
  // Stays 0 when no response head could be read, so a dropped connection shows up as a status
  // mismatch.
  unsigned status = 0;
  // Keyed by the name as the peer spelled it, and the lookup is case-sensitive. Of a repeated
  // header, the last value remains.
  std::map<std::string, std::string> fields;
  std::string body;
  bool closed = false;

  // A missing header becomes a visible word, so a failed comparison prints "<absent>" and an
  // absent header is told apart from an empty one.
  std::string field(const std::string& name) const {
    const auto found = fields.find(name);
    return found == fields.end() ? "<absent>" : found->second;
  }
};

// Just the target is required: Call("/v2/") is a GET without extra headers or body. The parameters
// run in a different order from the members, with the method behind the header fields.
struct Call {
  Call(std::string target_in, std::map<std::string, std::string> fields_in = {}, http::verb method_in = http::verb::get,
       std::string body_in = {})
      : method(method_in), target(std::move(target_in)), fields(std::move(fields_in)), body(std::move(body_in)) {}

  http::verb method;
  std::string target;
  std::map<std::string, std::string> fields;
  std::string body;
};

// One request on a fresh connection with "Connection: close"; the body is
// read until the peer closes or stays silent for `quiet`.
Exchange exchange(tcp::endpoint endpoint, const Call& call, std::chrono::milliseconds quiet = 5000ms) {
  // A context of its own is enough, as the calls below are synchronous and nothing has to run it.
  asio::io_context io;
  tcp::socket socket(io);
  socket.connect(endpoint);
  Request request(call.method, call.target, 11);
  request.set(http::field::host, fmt::format("{}:{}", endpoint.address().to_string(), endpoint.port()));
  for (const auto& [name, value] : call.fields) request.set(name, value);
  request.body() = call.body;
  // Asks the server to close after its answer. The read loop below takes that close as the end of
  // the body, so a kept-alive connection would cost the full `quiet` wait and leave `closed`
  // false.
  request.keep_alive(false);
  // Derives Content-Length from the body, so it has to come after the body is set.
  request.prepare_payload();
  http::write(socket, request);

  boost::beast::flat_buffer buffer;
  // Parses the head alone and leaves the body to raw reads. A full read would trust the
  // Content-Length, and an answer that announces 100 bytes and sends 10 would end as an error
  // instead of as data to compare.
  http::response_parser<http::empty_body> parser;
  boost::system::error_code ec;
  http::read_header(socket, buffer, parser, ec);
  if (ec) return {};
  Exchange result;
  result.status = parser.get().result_int();
  for (const auto& field : parser.get()) result.fields[std::string(field.name_string())] = std::string(field.value());
  // Reading the head can pull in the first body bytes with it. They are what remains in the
  // buffer, and without this copy the body would lack its beginning.
  result.body.assign(static_cast<const char*>(buffer.data().data()), buffer.size());
  for (;;) {
    // The wait starts afresh for every chunk, so `quiet` limits the silence between bytes and not
    // the whole transfer: a slow drip passes, a stall ends the loop with `closed` still false.
    pollfd readable{.fd = socket.native_handle(), .events = POLLIN, .revents = 0};
    if (::poll(&readable, 1, static_cast<int>(quiet.count())) == 0) break;
    char chunk[65536];
    const auto got = socket.read_some(asio::buffer(chunk), ec);
    // Appended before the error is looked at; at end of stream `got` is 0 and this adds nothing.
    result.body.append(chunk, got);
    // A reset counts as a close as well, since the peer has ended the connection in both cases.
    if (ec == asio::error::eof || ec == asio::error::connection_reset) {
      result.closed = true;
      break;
    }
    if (ec) break;
  }
  return result;
}

// "alice:secret" and "alice:wrong" in base64.
const std::string kGoodBasic = "Basic YWxpY2U6c2VjcmV0";
const std::string kWrongBasic = "Basic YWxpY2U6d3Jvbmc=";

// The upstream registry: fixed documents, and the Authorization of each request it saw.
class Upstream {
 public:
  // Port 0 lets the system choose a free port, so tests running in parallel do not collide.
  Upstream() : acceptor_(io_, tcp::endpoint(asio::ip::address_v4::loopback(), 0)) {
    auto handler = std::make_shared<scripted_http::Handler>();
    // Plays no faults of its own, so any fault a test sees comes from the front.
    handler->fault = [](const Request&) { return std::optional<scripted_http::Fault>(); };
    handler->answer = [this](const Request& request,
                             const std::optional<scripted_http::Fault>&) -> platform::Awaitable<Response> {
      co_return answer(request);
    };
    handler->record = [](const Request&, std::int64_t, std::optional<unsigned>) {};
    // Taken while the acceptor is still here; the next line moves it away.
    endpoint_ = acceptor_.local_endpoint();
    // Serving is set up before the thread starts, because io_context::run returns at once when it
    // finds no work.
    scripted_http::start_serving(std::move(acceptor_), std::move(handler));
    thread_ = std::thread([this] { io_.run(); });
  }
  ~Upstream() {
    // The handler holds `this` and runs on the thread, so the thread is stopped and joined before
    // the members go. Destroying a std::thread that is still joinable would end the test program.
    io_.stop();
    thread_.join();
  }

  tcp::endpoint endpoint() const { return endpoint_; }
  std::vector<std::string> authorizations() const {
    std::lock_guard lock(mutex_);
    return authorizations_;
  }

 private:
  Response answer(const Request& request) {
    {
      // The server thread appends here while the test thread may copy the list through
      // authorizations(), hence the mutex. The block releases it before the response is built.
      std::lock_guard lock(mutex_);
      const auto found = request.find(http::field::authorization);
      authorizations_.push_back(found == request.end() ? "<absent>" : std::string(found->value()));
    }
    const std::string_view target = request.target();
    // Drops the query, so "?case=3" on a blob path still finds the blob. Without a "?" find gives
    // npos, and substr keeps the whole target.
    const auto path = target.substr(0, target.find('?'));
    Response response(http::status::ok, 11);
    if (path == "/v2/") {
      response.body() = "{}";
    } else if (path == kManifestPath) {
      response.set(http::field::content_type, kManifestType);
      response.set("Docker-Content-Digest", kManifestDigest);
      response.body() = kManifest;
    } else if (path.starts_with("/v2/team/app/blobs/")) {
      response.set(http::field::content_type, "application/octet-stream");
      // Each digest under this repository gets the same bytes, so the redirect test's second path
      // is answered with 200 too.
      response.body() = kBlob;
    } else {
      response.result(http::status::not_found);
    }
    response.prepare_payload();
    return response;
  }

  // Declared first because the acceptor is built from it, and so destroyed after it. The thread
  // starts in the constructor's body, when the mutex and the list declared behind it already
  // exist.
  asio::io_context io_;
  tcp::acceptor acceptor_;
  tcp::endpoint endpoint_;
  std::thread thread_;
  mutable std::mutex mutex_;
  std::vector<std::string> authorizations_;
};

class RegistryFront : public ::testing::Test {
 protected:
  // The returned process is killed when the test's local value goes, before the fixture's upstream
  // and directory do.
  RegistryFrontProcess serve(const std::string& script = "{}") {
    return RegistryFrontProcess::start(io_, tree_.paths().root(), upstream_.endpoint(), script);
  }

  // A token for pulls of team/app.
  static std::string token(const RegistryFrontProcess& front) {
    // The scope is percent-encoded: "repository%3Ateam%2Fapp%3Apull" stands for
    // "repository:team/app:pull". The caller's script has to leave a "token" member in the answer,
    // or at() throws.
    const auto answer = exchange(front.front(), Call("/token?service=registry-front&scope=repository%3Ateam%2Fapp%3Apull"));
    return nlohmann::json::parse(answer.body).at("token").get<std::string>();
  }

  platform::testing::HostTree tree_;
  asio::io_context io_;
  Upstream upstream_;
};

TEST_F(RegistryFront, ChallengesThenForwardsWithItsOwnTokenForThatRepositoryOnly) {
  auto front = serve();
  const auto realm = fmt::format("https://127.0.0.1:{}/token", front.front().port());

  // Without a token the front answers itself, and the challenge names the scope derived from the
  // path, here pull on team/app.
  const auto challenged = exchange(front.front(), Call(kManifestPath, {{"Accept", kManifestType}}));
  EXPECT_EQ(challenged.status, 401U);
  EXPECT_EQ(challenged.field("WWW-Authenticate"),
            fmt::format(R"(Bearer realm="{}",service="registry-front",scope="repository:team/app:pull")", realm));

  const auto bearer = "Bearer " + token(front);
  const auto fetched = exchange(front.front(),
                                Call(kManifestPath, {{"Accept", kManifestType}, {"Authorization", bearer}}));
  EXPECT_EQ(fetched.status, 200U);
  EXPECT_EQ(fetched.body, kManifest);
  EXPECT_EQ(fetched.field("Content-Type"), kManifestType);
  EXPECT_EQ(fetched.field("Docker-Content-Digest"), kManifestDigest);

  // The token is valid but covers another repository, so the answer is a new challenge for
  // team/other instead of the upstream's 404.
  const auto other = exchange(front.front(), Call("/v2/team/other/manifests/v1", {{"Authorization", bearer}}));
  EXPECT_EQ(other.status, 401U);
  EXPECT_EQ(other.field("WWW-Authenticate"),
            fmt::format(R"(Bearer realm="{}",service="registry-front",scope="repository:team/other:pull")", realm));
  // "/v2/" names no repository, so a token for any one of them is enough; a made-up one is still
  // refused.
  const auto root = exchange(front.front(), Call("/v2/", {{"Authorization", bearer}}));
  EXPECT_EQ(root.status, 200U);
  EXPECT_EQ(exchange(front.front(), Call("/v2/", {{"Authorization", "Bearer made-up"}})).status, 401U);

  // The upstream saw only the two forwarded requests, without the front's token.
  EXPECT_EQ(upstream_.authorizations(), (std::vector<std::string>{"<absent>", "<absent>"}));
  const auto requests = front.requests();
  // Six exchanges in order: the challenge, the token, the manifest, the other repository, the root
  // and the made-up token. The indexes below rest on that order.
  ASSERT_EQ(requests.size(), 6U);
  // Compares the whole object, so an added or renamed member in the record fails here as well.
  EXPECT_EQ(requests[0], (nlohmann::json{{"listener", "front"}, {"method", "GET"}, {"target", kManifestPath},
                                         {"accept", kManifestType}, {"authorization", nullptr}, {"body", nullptr},
                                         {"status", 401}}));
  EXPECT_EQ(requests[1]["target"], "/token?service=registry-front&scope=repository%3Ateam%2Fapp%3Apull");
  EXPECT_EQ(requests[2]["authorization"], bearer);
  EXPECT_EQ(requests[2]["status"], 200);
}

struct TokenRequestCase {
  std::string name;
  Call call;
  unsigned status;
};

// Covers both ways to ask for a token, GET with optional Basic credentials and POST with a refresh
// token form, and the refusals: 401 for bad credentials, 400 for a bad form, 405 for another
// method.
TEST_F(RegistryFront, TokenEndpointChecksBasicCredentialsAndRefreshTokenForms) {
  auto front = serve(R"({"users": {"alice": "secret"}, "refresh_tokens": ["rt-1"]})");
  const std::string query = "/token?service=registry-front&scope=repository%3Ateam%2Fapp%3Apull";
  // client_id comes last on purpose of the table: the row without it cuts the form at "&client_id"
  // and keeps the rest intact.
  const std::string form = "grant_type=refresh_token&refresh_token=rt-1&service=registry-front"
                           "&scope=repository%3Ateam%2Fapp%3Apull&client_id=kelvo";
  const std::map<std::string, std::string> form_type{{"Content-Type", "application/x-www-form-urlencoded"}};
  const std::vector<TokenRequestCase> cases{
      {"anonymous GET", Call(query), 200},
      {"GET with a user's Basic value", Call(query, {{"Authorization", kGoodBasic}}), 200},
      {"GET with a wrong password", Call(query, {{"Authorization", kWrongBasic}}), 401},
      {"GET with a Bearer value", Call(query, {{"Authorization", "Bearer x"}}), 401},
      {"POST refresh form", Call("/token", form_type, http::verb::post, form), 200},
      {"POST without client_id",
       Call("/token", form_type, http::verb::post, form.substr(0, form.find("&client_id"))),
       400},
      {"POST with an unknown refresh token",
       Call("/token", form_type, http::verb::post, "grant_type=refresh_token&refresh_token=rt-2&service=s&scope=x&client_id=c"),
       401},
      {"POST of a password grant",
       Call("/token", form_type, http::verb::post, "grant_type=password&refresh_token=rt-1&service=s&scope=x&client_id=c"),
       400},
      {"PUT", Call(query, {}, http::verb::put), 405},
  };
  for (const auto& row : cases) {
    const auto answer = exchange(front.front(), row.call);
    EXPECT_EQ(answer.status, row.status) << row.name << ": " << answer.body;
    // A refusal issues no token, so the check below applies to the 200 rows.
    if (row.status != 200) continue;
    const auto issued = nlohmann::json::parse(answer.body).at("token").get<std::string>();
    // A 200 alone could carry a useless token; fetching the blob with it shows that the front
    // accepts what it issued.
    EXPECT_EQ(exchange(front.front(), Call(kBlobPath, {{"Authorization", "Bearer " + issued}})).body,
              kBlob)
        << row.name;
  }
  // The POST's form is in the record.
  const auto requests = front.requests();
  // Finds the first POST on record. That is the complete refresh form, as its row precedes the
  // other POST rows.
  const auto post = std::ranges::find(requests, "POST", [](const nlohmann::json& line) { return line["method"]; });
  // ASSERT and not EXPECT, because the next line dereferences the iterator.
  ASSERT_NE(post, requests.end());
  EXPECT_EQ((*post)["body"], form);
}

struct TokenAnswerCase {
  std::string name;
  std::string token_answer;  // the script's "token_answer"
  unsigned status;
  std::size_t size;          // 0: any
  std::string members;       // the answer's members (or "array"), comma-separated
};

// nlohmann::json keeps object members sorted by name, so the list comes out alphabetical whatever
// order the answer was sent in. The expected strings in the table are sorted to match.
std::string members_of(const nlohmann::json& answer) {
  if (!answer.is_object()) return answer.is_array() ? "array" : "other";
  std::string names;
  for (const auto& [name, value] : answer.items()) names += (names.empty() ? "" : ",") + name;
  return names;
}

// The size counts the whole body. An object reaches it through an extra "padding" member, which
// the sized rows therefore list; the array stays an array at its 100 bytes.
TEST_F(RegistryFront, AnswersTokensInTheScriptedShapeSizeAndStatus) {
  const std::vector<TokenAnswerCase> cases{
      {"default", "{}", 200, 0, "access_token,expires_in,token"},
      {"exactly 1 MiB", R"({"size": 1048576})", 200, 1048576, "access_token,expires_in,padding,token"},
      {"one byte more, with an error status", R"({"size": 1048577, "status": 500})", 500, 1048577,
       "access_token,expires_in,padding,token"},
      {"access_token alone", R"({"shape": "access_token"})", 200, 0, "access_token"},
      {"an empty token", R"({"shape": "empty_token"})", 200, 0, "access_token,token"},
      {"an array", R"({"shape": "array", "size": 100})", 200, 100, "array"},
  };
  for (const auto& row : cases) {
    // The script is read once at startup, so each row needs its own process; the previous one is
    // gone by then and its files can be overwritten. Doubled braces are fmt's escape: the default
    // row becomes {"token_answer": {}}.
    auto front = serve(fmt::format(R"({{"token_answer": {}}})", row.token_answer));
    const auto answer = exchange(front.front(), Call("/token?scope=repository%3Ateam%2Fapp%3Apull"));
    EXPECT_EQ(answer.status, row.status) << row.name;
    if (row.size != 0) {
      EXPECT_EQ(answer.body.size(), row.size) << row.name;
    }
    const auto parsed = nlohmann::json::parse(answer.body);
    EXPECT_EQ(members_of(parsed), row.members) << row.name;
    // The error row and the array row end here, since a client would take no token from either.
    if (row.status != 200 || !parsed.is_object()) continue;
    // The token the client would pick ("token", else "access_token") is the one issued.
    const auto token = parsed.contains("token") ? parsed["token"] : parsed["access_token"];
    // In the empty_token row "token" is present but "", so that is what gets picked and sent, and
    // the front has to accept it.
    EXPECT_EQ(exchange(front.front(), Call(kBlobPath, {{"Authorization", "Bearer " + token.get<std::string>()}}))
                  .status,
              200U)
        << row.name;
  }
}

// `fields` lists the headers to check, not all that come back. `closed` is both an expectation and
// the choice of how long to wait for silence.
struct FaultCase {
  std::string name;
  std::string fault;  // JSON
  unsigned status;
  std::map<std::string, std::string> fields;
  std::string body;
  bool closed;
};

// The first two rows change the answer itself; the others leave it alone and change how it goes
// over the wire, in its announced length, its timing or its end.
TEST_F(RegistryFront, PlaysScriptedFaultsOnTheAnswerAndOnTheWire) {
  const std::vector<FaultCase> cases{
      {"status, body and challenge",
       R"({"status": 500, "body": "boom", "headers": {"WWW-Authenticate": "Basic realm=\"x\""}})", 500,
       {{"WWW-Authenticate", R"(Basic realm="x")"}, {"Content-Length", "4"}}, "boom", true},
      {"wrong Content-Type and Docker-Content-Digest",
       R"({"headers": {"Content-Type": "text/html", "Docker-Content-Digest": "sha256:0000"}})", 200,
       {{"Content-Type", "text/html"}, {"Docker-Content-Digest", "sha256:0000"}}, kBlob, true},
      {"a Content-Length that lies", R"({"content_length": 100})", 200, {{"Content-Length", "100"}}, kBlob, true},
      {"a close mid-body", R"({"cut_after": 4})", 200, {{"Content-Length", "10"}}, kBlob.substr(0, 4), true},
      {"a drip", R"({"drip_ms": 2})", 200, {{"Content-Length", "10"}}, kBlob, true},
      {"a stall mid-body", R"({"stall_after": 3})", 200, {{"Content-Length", "10"}}, kBlob.substr(0, 3), false},
  };
  nlohmann::json faults = nlohmann::json::object();
  for (std::size_t i = 0; i < cases.size(); ++i) {
    // The query makes each key distinct, so one process can hold all the faults on a single blob
    // path. The upstream ignores the query and serves the same blob to each.
    faults[fmt::format("{}?case={}", kBlobPath, i)] = nlohmann::json::parse(cases[i].fault);
  }
  auto front = serve(nlohmann::json{{"faults", faults}}.dump());
  const auto bearer = "Bearer " + token(front);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& row = cases[i];
    // The stalled row expects silence, so it waits 300 ms instead of five seconds. For the other
    // rows the longer value is a limit, as the close ends the read earlier.
    const auto answer = exchange(front.front(),
                                 Call(fmt::format("{}?case={}", kBlobPath, i), {{"Authorization", bearer}}),
                                 row.closed ? 5000ms : 300ms);
    EXPECT_EQ(answer.status, row.status) << row.name;
    for (const auto& [name, value] : row.fields) EXPECT_EQ(answer.field(name), value) << row.name << ": " << name;
    EXPECT_EQ(answer.body, row.body) << row.name;
    EXPECT_EQ(answer.closed, row.closed) << row.name;
  }
  // A fault plays on the answer it would have had: no 401 for the status row without a token.
  EXPECT_EQ(exchange(front.front(), Call(kBlobPath + "?case=0")).status, 500U);
}

TEST_F(RegistryFront, RedirectsToItselfOrToTheStorageHostAsOftenAsScripted) {
  const std::string elsewhere = "/v2/team/app/blobs/sha256:" + std::string(64, 'e');
  auto front = serve(nlohmann::json{
      {"faults",
       {{kBlobPath, {{"status", 307}, {"headers", {{"Location", "http://{second}" + kBlobPath}}}}},
        {elsewhere, {{"status", 307}, {"headers", {{"Location", elsewhere}}}, {"times", 2}}}}}}
                         .dump());
  const auto bearer = "Bearer " + token(front);
  const auto to_storage = exchange(front.front(), Call(kBlobPath, {{"Authorization", bearer}}));
  EXPECT_EQ(to_storage.status, 307U);
  EXPECT_EQ(to_storage.field("Location"), fmt::format("http://127.0.0.2:{}{}", front.second().port(), kBlobPath));
  // The storage host needs no token and plays no fault.
  const auto stored = exchange(front.second(), Call(kBlobPath));
  EXPECT_EQ(stored.status, 200U);
  EXPECT_EQ(stored.body, kBlob);

  std::vector<unsigned> statuses;
  // The fault has "times" 2, so the third request gets past it and receives the upstream's 200.
  for (int i = 0; i < 3; ++i) {
    statuses.push_back(exchange(front.front(), Call(elsewhere, {{"Authorization", bearer}})).status);
  }
  EXPECT_EQ(statuses, (std::vector<unsigned>{307, 307, 200}));
  const auto requests = front.requests();
  // The token, the redirect, the storage host's blob and the three repeats make six, so index 2 is
  // the request to the second listener.
  ASSERT_EQ(requests.size(), 6U);
  EXPECT_EQ(requests[2]["listener"], "second");
  EXPECT_EQ(requests[2]["authorization"], nullptr);
}

}  // namespace
}  // namespace kelvo::fakes::registry_front
