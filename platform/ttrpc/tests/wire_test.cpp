#include "platform/ttrpc/wire.hpp"

#include <google/protobuf/any.pb.h>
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

}  // namespace
}  // namespace kelvo::platform::ttrpc
