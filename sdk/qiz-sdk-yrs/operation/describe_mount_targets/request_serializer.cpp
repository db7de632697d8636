/*
 * Turns a DescribeMountTargetsInput into a bodiless GET whose whole content is the URI. The query
 * is appended in place to the path, one present member at a time, and the finished text is then
 * parsed as a URI.
 */
#include "sdk/qiz-sdk-yrs/operation/describe_mount_targets/request_serializer.hpp"

#include <fmt/format.h>

#include "sdk/qiz-forgix-types/fatal.hpp"
#include "sdk/qiz-zentag/http_request/percent_encoding.hpp"

namespace qiz::sdk::yrs::describe_mount_targets {
namespace {

class QueryText {
 public:
  explicit QueryText(std::string& out) : out_(out) {}

  // Writes both parts as given, so a value must arrive already encoded.
  void add(std::string_view name, std::string_view encoded_value) {
    out_ += first_ ? '?' : '&';
    first_ = false;
    out_ += name;
    out_ += '=';
    out_ += encoded_value;
  }
  void add_text(std::string_view name, const std::optional<std::string>& value) {
    // An absent value adds nothing, but a present empty one still adds its name, as in "Marker=".
    if (value) add(name, kelvo::shared_types::percent_encode(*value, zentag::http_request::kQuerySet));
  }

 private:
  std::string& out_;
  bool first_ = true;
};

}  // namespace

std::string build_uri(const DescribeMountTargetsInput& input) {
  std::string uri = "/2015-02-01/mount-targets";
  QueryText query(uri);
  // Digits need no encoding. With max_items 10 and marker "a b" the result is
  // "/2015-02-01/mount-targets?MaxItems=10&Marker=a%20b".
  if (input.max_items) query.add("MaxItems", fmt::format("{}", *input.max_items));
  query.add_text("Marker", input.marker);
  query.add_text("FileSystemId", input.file_system_id);
  query.add_text("MountTargetId", input.mount_target_id);
  query.add_text("AccessPointId", input.access_point_id);
  return uri;
}

forgix::runtime_api::HttpRequest serialize_request(const DescribeMountTargetsInput& input) {
  auto uri = forgix::runtime_api::Uri::parse(build_uri(input));
  // Every byte of the query is unreserved or a percent triplet.
  if (!uri) forgix::types::fatal("DescribeMountTargets request URI did not parse");
  return forgix::runtime_api::HttpRequest{.method = "GET", .uri = std::move(*uri), .headers = {}};
}

}  // namespace qiz::sdk::yrs::describe_mount_targets
