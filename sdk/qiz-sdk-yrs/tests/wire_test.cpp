#include <gtest/gtest.h>

#include "sdk/qiz-sdk-yrs/operation/describe_mount_targets/json_errors.hpp"
#include "sdk/qiz-sdk-yrs/operation/describe_mount_targets/request_serializer.hpp"
#include "sdk/qiz-sdk-yrs/operation/describe_mount_targets/response_deserializer.hpp"

namespace qiz::sdk::yrs::describe_mount_targets {
namespace {

using forgix::runtime_api::HttpResponse;
using forgix::types::ErrorMetadata;

using HeaderList = std::vector<std::pair<std::string, std::string>>;

HttpResponse response(std::uint16_t status, std::string body, const HeaderList& headers = {}) {
  HttpResponse out{.status = status, .headers = {}, .body = forgix::types::SdkBody::from_bytes(kelvo::platform::bytes::Bytes(std::move(body)))};
  for (const auto& [name, value] : headers) EXPECT_TRUE(out.headers.append(name, value));
  return out;
}

// "a" nested `depth` levels deep in arrays, as an unknown member's value.
std::string nested_member(std::size_t depth) {
  return R"({"Deep": )" + std::string(depth, '[') + std::string(depth, ']') + R"(, "Marker": "m"})";
}

// The text of the read error under an unhandled error.
std::string cause_text(const DescribeMountTargetsError& error) {
  const auto* cause = error.source();
  return cause ? cause->display() : "";
}

TEST(YrsWire, RequestUri) {
  struct Case {
    DescribeMountTargetsInput input;
    std::string_view uri;
  };
  const Case cases[] = {
      {{}, "/2015-02-01/mount-targets"},
      {{.file_system_id = "fs-1"}, "/2015-02-01/mount-targets?FileSystemId=fs-1"},
      {{.max_items = 10, .file_system_id = "fs-1"}, "/2015-02-01/mount-targets?MaxItems=10&FileSystemId=fs-1"},
      {{.max_items = -5}, "/2015-02-01/mount-targets?MaxItems=-5"},
      {{.marker = "a b/c+d~e"}, "/2015-02-01/mount-targets?Marker=a%20b%2Fc%2Bd~e"},
      {{.marker = "\xC3\xA9\xF0\x9F\x98\x80"}, "/2015-02-01/mount-targets?Marker=%C3%A9%F0%9F%98%80"},
      {{.marker = ""}, "/2015-02-01/mount-targets?Marker="},
      {{.max_items = 0, .marker = "m", .file_system_id = "f", .mount_target_id = "t", .access_point_id = "a%"},
       "/2015-02-01/mount-targets?MaxItems=0&Marker=m&FileSystemId=f&MountTargetId=t&AccessPointId=a%25"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.uri);
    EXPECT_EQ(build_uri(c.input), c.uri);
    const auto request = serialize_request(c.input);
    EXPECT_EQ(request.method, "GET");
    EXPECT_EQ(request.uri.as_str(), c.uri);
    EXPECT_TRUE(request.headers.empty());
  }
}

TEST(YrsWire, SuccessResponses) {
  struct Case {
    std::string name;
    HttpResponse response;
    DescribeMountTargetsOutput output;
    std::string_view error = {};  // non-empty: the read error expected instead
  };
  const MountTargetDescription empty_target{.mount_target_id = "", .file_system_id = "", .subnet_id = "",
                                            .life_cycle_state = LifeCycleState::unknown("no value was set")};
  Case cases[] = {
      {"empty body", response(200, ""), {}},
      {"empty body, request id", response(200, "", {{"x-vrx-request-id", "r2"}}), {.request_id = "r2"}},
      {"204", response(204, ""), {}},
      {"null", response(200, "null"), {}, "expected StartObject"},
      {"array", response(200, "[]"), {}, "expected StartObject"},
      {"null list", response(200, R"({"MountTargets": null})"), {}},
      {"empty list", response(200, R"({"MountTargets": []})"), {.mount_targets = std::vector<MountTargetDescription>{}}},
      {"null in list", response(200, R"({"MountTargets": [null]})"), {}, "dense list cannot contain null values"},
      {"number in list", response(200, R"({"MountTargets": [1]})"), {}, "expected start object or null"},
      {"list is a string", response(200, R"({"MountTargets": "x"})"), {}, "expected start array or null"},
      {"empty target", response(200, R"({"MountTargets": [{}]})"), {.mount_targets = std::vector{empty_target}}},
      {"full target",
       response(200, R"({"MountTargets": [{"OwnerId": "o", "MountTargetId": "t", "FileSystemId": "f", "SubnetId": "s",
          "LifeCycleState": "AVAILABLE", "IpAddress": "10.0.0.1", "Ipv6Address": null, "NetworkInterfaceId": "n",
          "AvailabilityZoneId": "z", "AvailabilityZoneName": "zn", "VpcId": "v", "Extra": {"a": [1]}}],
          "NextMarker": "nm"})",
                {{"x-vorp-requestid", "r1"}, {"x-vrx-request-id", "r2"}}),
       {.mount_targets = std::vector{MountTargetDescription{
            .owner_id = "o", .mount_target_id = "t", .file_system_id = "f", .subnet_id = "s",
            .life_cycle_state = LifeCycleState::unknown("AVAILABLE"), .ip_address = "10.0.0.1", .ipv6_address = {},
            .network_interface_id = "n", .availability_zone_id = "z", .availability_zone_name = "zn", .vpc_id = "v"}},
        .next_marker = "nm", .request_id = "r1"}},
      {"escaped member name", response(200, R"({"\u004darker": "m"})"), {.marker = "m"}},
      {"repeated member", response(200, R"({"Marker": "a", "Marker": "b", "NextMarker": "n", "NextMarker": null})"),
       {.marker = "b"}},
      {"skip 512 deep", response(200, nested_member(512)), {.marker = "m"}},
      {"skip 513 deep", response(200, nested_member(513)), {}, "exceeded max recursion depth while skipping value"},
      {"second value", response(200, "{} {}"), {}, "found more JSON tokens after completing parsing"},
      {"number for string", response(200, R"({"Marker": 1})"), {}, "expected ValueString or ValueNull"},
      {"array where key", response(200, R"({"MountTargets": [{"a": 1, ]}]})"), {}, "unexpected token"},
      {"truncated", response(200, R"({"Marker": "a)"), {}, "unexpected end of stream"},
      {"truncated object", response(200, R"({"Marker": "a")"), {}, "expected object key or end object, found: None"},
      {"truncated list", response(200, R"({"MountTargets": [{})"), {}, "expected start object or null"},
      {"short unicode escape", response(200, R"({"Marker": "\u12"})"), {}, "failed to unescape JSON string"},
      {"bad escape", response(200, R"({"Marker": "\x"})"), {}, "failed to unescape JSON string"},
      {"unpaired surrogate", response(200, R"({"Marker": "\ud800"})"), {}, "failed to unescape JSON string"},
      {"raw control character", response(200, "{\"Marker\": \"a\x01\"}"), {}, "unescaped control character"},
      {"not UTF-8", response(200, "{\"Marker\": \"\xff\"}"), {}, "invalid UTF-8"},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto result = deserialize_response(c.response, {});
    if (c.error.empty()) {
      ASSERT_TRUE(result) << result.error().to_string() << " " << cause_text(result.error());
      EXPECT_EQ(*result, c.output) << debug_text(*result);
    } else {
      ASSERT_FALSE(result);
      ASSERT_NE(result.error().as<UnhandledError>(), nullptr);
      EXPECT_EQ(result.error().meta(), ErrorMetadata{});
      EXPECT_EQ(result.error().to_string(), "unhandled error");
      EXPECT_NE(cause_text(result.error()).find(c.error), std::string::npos) << cause_text(result.error());
    }
  }
}

TEST(YrsWire, SanitizeErrorCode) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"ns#FileSystemNotFound", "FileSystemNotFound"}, {"BadRequest:extra", "BadRequest"},
      {"a#b#c", "b#c"}, {"ns#BadRequest:extra", "BadRequest"}, {"a:b#c", "a"}, {":x", ""}, {"#", ""},
      {"plain", "plain"},
  };
  for (const auto& [raw, clean] : cases) EXPECT_EQ(json_errors::sanitize_error_code(raw), clean) << raw;
}

TEST(YrsWire, ErrorResponses) {
  enum class Variant { AccessPointNotFound, BadRequest, FileSystemNotFound, InternalServerError, MountTargetNotFound, Unhandled };
  struct Case {
    std::string name;
    HttpResponse response;
    Variant variant;
    std::optional<std::string> code;
    std::optional<std::string> message = {};
    std::string_view read_error = {};  // the cause of an unhandled read failure
  };
  const auto variant_of = [](const DescribeMountTargetsError& e) { return static_cast<Variant>(e.variant().index()); };
  Case cases[] = {
      {"header beats body", response(400, R"({"code": "BadRequest"})", {{"x-vorp-errortype", "MountTargetNotFound:detail"}}),
       Variant::MountTargetNotFound, "MountTargetNotFound"},
      {"code beats __type", response(400, R"({"__type": "x#FileSystemNotFound", "code": "BadRequest"})"),
       Variant::BadRequest, "BadRequest"},
      {"__type with namespace", response(404, R"({"__type": "x#FileSystemNotFound"})"), Variant::FileSystemNotFound,
       "FileSystemNotFound"},
      {"access point", response(404, R"({"code": "AccessPointNotFound"})"), Variant::AccessPointNotFound, "AccessPointNotFound"},
      {"internal", response(500, R"({"code": "InternalServerError"})"), Variant::InternalServerError, "InternalServerError"},
      {"numeric code", response(400, R"({"code": 5})"), Variant::Unhandled, std::nullopt},
      {"string body", response(400, R"("BadRequest")"), Variant::Unhandled, std::nullopt},
      {"number body", response(400, "5"), Variant::Unhandled, std::nullopt},
      {"array body", response(400, R"(["BadRequest"])"), Variant::Unhandled, std::nullopt},
      {"empty body", response(400, ""), Variant::Unhandled, std::nullopt},
      {"plain text", response(502, "Bad Gateway"), Variant::Unhandled, std::nullopt, {}, "unexpected token 'B'"},
      {"markup", response(502, "<html></html>"), Variant::Unhandled, std::nullopt, {}, "unexpected token"},
      {"leading colon", response(400, R"({"code": ":BadRequest"})"), Variant::Unhandled, ""},
      {"unknown code", response(429, R"({"code": "Throttling", "message": "slow"})"), Variant::Unhandled, "Throttling", "slow"},
      {"message then Message", response(400, R"({"code": "Nope", "message": "a", "Message": "b"})"), Variant::Unhandled,
       "Nope", "b"},
      {"escaped code name", response(400, R"({"c\u006fde": "BadRequest"})"), Variant::Unhandled, std::nullopt},
      {"302", response(302, R"({"code": "BadRequest"})"), Variant::BadRequest, "BadRequest"},
      {"100", response(100, R"({"code": "BadRequest"})"), Variant::BadRequest, "BadRequest"},
      {"shape body fails", response(400, R"({"code": "BadRequest", "ErrorCode": 1})"), Variant::Unhandled, std::nullopt,
       {}, "expected ValueString or ValueNull"},
      {"trailing value", response(400, R"({"code": "BadRequest"} 1)"), Variant::Unhandled, std::nullopt, {},
       "found more JSON tokens after completing parsing"},
      {"key expected", response(400, R"({"code": "BadRequest", 1})"), Variant::Unhandled, std::nullopt, {}, "unexpected token"},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto result = deserialize_response(c.response, {});
    ASSERT_FALSE(result);
    const DescribeMountTargetsError& error = result.error();
    EXPECT_EQ(variant_of(error), c.variant) << debug_text(error);
    EXPECT_EQ(error.code(), c.code);
    if (!c.read_error.empty()) {
      EXPECT_EQ(error.meta(), ErrorMetadata{});
      EXPECT_NE(cause_text(error).find(c.read_error), std::string::npos) << cause_text(error);
    } else {
      EXPECT_EQ(error.message(), c.message);
    }
  }
}

TEST(YrsWire, ErrorMetadataAndShapeMessages) {
  const HeaderList ids = {{"x-vrx-request-id", "second"}, {"x-vorp-requestid", "first"}};
  // Known code: the shape keeps its own Message, else takes the metadata's.
  auto own =
      deserialize_response(response(400, R"({"code": "BadRequest", "message": "meta", "Message": "own"})", ids), {});
  ASSERT_FALSE(own);
  const auto* bad_request = own.error().as<BadRequest>();
  ASSERT_NE(bad_request, nullptr);
  EXPECT_EQ(bad_request->message(), "own");
  EXPECT_EQ(bad_request->error_code(), "");
  EXPECT_EQ(bad_request->meta().extras, (std::map<std::string, std::string>{{"qiz_request_id", "first"}}));

  auto taken = deserialize_response(response(400, R"({"code": "BadRequest", "errorMessage": "meta"})"), {});
  ASSERT_FALSE(taken);
  ASSERT_NE(taken.error().as<BadRequest>(), nullptr);
  EXPECT_EQ(taken.error().as<BadRequest>()->message(), "meta");
  EXPECT_EQ(taken.error().to_string(), "BadRequest: meta");

  // No code: the metadata is the cause and the error's own metadata is empty.
  auto no_code = deserialize_response(response(500, R"({"message": "m"})", {{"x-vrx-request-id", "second"}}), {});
  ASSERT_FALSE(no_code);
  ASSERT_NE(no_code.error().as<UnhandledError>(), nullptr);
  EXPECT_EQ(no_code.error().meta(), ErrorMetadata{});
  const auto* source = no_code.error().source()->downcast<ErrorMetadata>();
  ASSERT_NE(source, nullptr);
  EXPECT_EQ(source->message, "m");
  EXPECT_EQ(source->extras, (std::map<std::string, std::string>{{"qiz_request_id", "second"}}));

  // Unknown code: the metadata is both the cause and the error's metadata.
  auto unknown = deserialize_response(response(503, R"({"code": "SlowDown"})", ids), {});
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().to_string(), "unhandled error (SlowDown)");
  EXPECT_EQ(unknown.error().meta().extras, (std::map<std::string, std::string>{{"qiz_request_id", "first"}}));
  ASSERT_NE(unknown.error().source()->downcast<ErrorMetadata>(), nullptr);
  EXPECT_EQ(*unknown.error().source()->downcast<ErrorMetadata>(), unknown.error().meta());
}

}  // namespace
}  // namespace qiz::sdk::yrs::describe_mount_targets
