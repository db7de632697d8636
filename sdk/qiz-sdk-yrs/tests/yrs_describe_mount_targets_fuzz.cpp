// Any status, header and body reads as an output or an error value.
#include <cstddef>
#include <cstdint>
#include <string>

#include "sdk/qiz-sdk-yrs/operation/describe_mount_targets/response_deserializer.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  using namespace qiz::sdk::yrs::describe_mount_targets;
  qiz::forgix::runtime_api::HttpResponse response;
  response.status = static_cast<std::uint16_t>(data[0] % 2 == 0 ? 200 : 400 + data[1] % 100);
  if (data[0] & 2) (void)response.headers.insert("x-vorp-errortype", "ns#BadRequest:x");
  const std::string body(reinterpret_cast<const char*>(data + 2), size - 2);
  response.body = qiz::forgix::types::SdkBody::from_bytes(kelvo::platform::bytes::Bytes(body));
  auto result = deserialize_response(response, {});
  if (!result) (void)result.error().to_string();
  return 0;
}
