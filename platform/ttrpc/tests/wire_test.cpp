#include "platform/ttrpc/wire.hpp"

#include <string>
#include <vector>

#include <google/protobuf/any.pb.h>
#include <google/protobuf/wire_format_lite.h>
#include <gtest/gtest.h>

#include "ttrpc/request.pb.h"

namespace kelvo::platform::ttrpc {
namespace {

// The head is written before a payload that is not copied in: together they
// must be what protobuf makes of the whole Response, at every varint length.
TEST(ResponseHead, ThenThePayloadIsTheResponseProtobufEncodes) {
  google::protobuf::Any detail;
  detail.set_type_url("type.googleapis.com/kelvo.Detail");
  detail.set_value("why");
  Status failed(Code::NotFound, "not found");
  failed.details.push_back(detail.SerializeAsString());
  for (const Status& status : {Status(), failed}) {
    for (std::size_t size : {0, 1, 127, 128, 16383, 16384, 70000}) {
      const std::string payload(size, 'p');
      ::ttrpc::Response expected;
      expected.mutable_status()->set_code(status.code);
      expected.mutable_status()->set_message(status.message);
      if (!status.details.empty()) *expected.mutable_status()->add_details() = detail;
      expected.set_payload(payload);
      EXPECT_EQ(encode_response_head(status, size) + payload, expected.SerializeAsString())
          << "code " << status.code << ", " << size << " bytes";
    }
  }
}

// The head goes before a payload that is not copied in, which comes last: protobuf must read them together as
// the Request, at every varint length, with and without the fields numbered after the payload's.
TEST(RequestHead, ThenThePayloadIsTheRequestProtobufReads) {
  using namespace std::chrono_literals;
  for (const CallOptions& options : {CallOptions(), CallOptions(5s, {{"k", "v"}, {"k", "w"}})}) {
    for (std::size_t size : {0, 1, 127, 128, 16383, 16384, 70000}) {
      const std::string payload(size, 'p');
      ::ttrpc::Request parsed;
      ASSERT_TRUE(parsed.ParseFromString(encode_request_head("svc", "m", size, options) + payload)) << size;
      EXPECT_EQ(parsed.service(), "svc");
      EXPECT_EQ(parsed.method(), "m");
      EXPECT_EQ(parsed.payload(), payload) << size;
      EXPECT_EQ(parsed.timeout_nano(), options.timeout.count());
      ASSERT_EQ(parsed.metadata_size(), static_cast<int>(options.metadata.size()));
      for (int i = 0; i < parsed.metadata_size(); ++i) {
        EXPECT_EQ(parsed.metadata(i).key(), options.metadata[i].first);
        EXPECT_EQ(parsed.metadata(i).value(), options.metadata[i].second);
      }
    }
  }
}

// Bytes of a Request or Response made of these pieces, one message's encoding after another: protobuf reads that
// as their merge, so fields come in any order and a field may come twice.
template <class Message>
std::string pieces(std::initializer_list<Message> parts) {
  std::string bytes;
  for (const auto& part : parts) bytes += part.SerializeAsString();
  return bytes;
}

::ttrpc::Request request_part(std::string service, std::string method, std::string payload, std::int64_t timeout = 0,
                              std::vector<std::pair<std::string, std::string>> metadata = {}) {
  ::ttrpc::Request part;
  part.set_service(std::move(service));
  part.set_method(std::move(method));
  part.set_payload(std::move(payload));
  part.set_timeout_nano(timeout);
  for (auto& [key, value] : metadata) {
    auto* entry = part.add_metadata();
    entry->set_key(key);
    entry->set_value(value);
  }
  return part;
}

// The payload is taken out of the bytes by hand, the rest parsed by protobuf: the two must read every encoding as
// protobuf alone does, the last of a repeated payload winning, and refuse what it refuses.
TEST(DecodeRequest, ReadsWhatProtobufReads) {
  const std::string large(70000, 'p');
  std::string truncated = pieces({request_part("s", "m", large)});
  truncated.resize(truncated.size() - 1);
  std::string payload_as_varint = pieces({request_part("s", "m", "")});
  payload_as_varint += {static_cast<char>(google::protobuf::internal::WireFormatLite::MakeTag(
                            3, google::protobuf::internal::WireFormatLite::WIRETYPE_VARINT)),
                        7};
  const std::vector<std::pair<std::string, std::string>> cases{
      {"in field order", pieces({request_part("svc", "m", large, 5, {{"k", "v"}, {"k", "w"}})})},
      {"payload first", pieces({request_part("", "", "first"), request_part("svc", "m", "", 5, {{"k", "v"}})})},
      {"payload twice", pieces({request_part("svc", "", large), request_part("", "m", "second", 9)})},
      {"no payload", pieces({request_part("svc", "m", "", 5)})},
      {"empty", ""},
      {"payload as a varint", payload_as_varint},
      {"truncated payload", truncated},
      {"service not UTF-8", pieces({request_part("\xff", "m", "p")})},
      {"service overruns", "\x0a\xff\xff\xff\xff\x0f"},
      {"payload overruns", "\x1a\xff\xff\xff\xff\x0f"},
  };
  for (const auto& [name, bytes] : cases) {
    ::ttrpc::Request expected;
    const bool parses = expected.ParseFromString(bytes);
    auto got = decode_request(bytes);
    ASSERT_EQ(got.has_value(), parses) << name;
    if (!parses) continue;
    EXPECT_EQ(got->service, expected.service()) << name;
    EXPECT_EQ(got->method, expected.method()) << name;
    EXPECT_EQ(got->payload, expected.payload()) << name;
    EXPECT_EQ(got->timeout_nano, expected.timeout_nano()) << name;
    ASSERT_EQ(got->metadata.size(), static_cast<std::size_t>(expected.metadata_size())) << name;
    for (int i = 0; i < expected.metadata_size(); ++i) {
      EXPECT_EQ(got->metadata[i].first, expected.metadata(i).key()) << name;
      EXPECT_EQ(got->metadata[i].second, expected.metadata(i).value()) << name;
    }
  }
}

// A large payload stays in the buffer it arrived in: a copy of it would cost as much as the rest of the call.
TEST(DecodeRequest, LeavesTheLargePayloadInItsBuffer) {
  std::string bytes = pieces({request_part("svc", "m", std::string(70000, 'p'), 5)});
  const char* const buffer = bytes.data();
  auto request = decode_request(std::move(bytes));
  ASSERT_TRUE(request);
  EXPECT_EQ(request->payload, std::string(70000, 'p'));
  EXPECT_EQ(request->payload.data(), buffer);
}

TEST(DecodeResponse, ReadsWhatProtobufReads) {
  ::ttrpc::Response failed;
  failed.mutable_status()->set_code(5);
  failed.mutable_status()->set_message("not found");
  ::ttrpc::Response first;
  first.set_payload("first");
  ::ttrpc::Response second;
  second.set_payload(std::string(70000, 'p'));
  for (const std::string& bytes : {pieces({second, failed}), pieces({first, failed, second}), pieces({failed})}) {
    ::ttrpc::Response expected;
    ASSERT_TRUE(expected.ParseFromString(bytes));
    auto got = decode_response(bytes);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->status.code, expected.status().code());
    EXPECT_EQ(got->status.message, expected.status().message());
    EXPECT_EQ(got->payload, expected.payload());
  }
}

}  // namespace
}  // namespace kelvo::platform::ttrpc
