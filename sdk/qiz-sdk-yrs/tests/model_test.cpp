/*
 * Exercises the values and errors of one operation without any network: converting state texts,
 * building the mount target description and error shapes, displaying errors and following their
 * causes, and reading the JSON body of an error. Where a test runs over a table, a trace names the
 * failing row. Required members are enforced when a builder is built, whereas the body reader
 * accepts absent ones and leaves them unset.
 */
#include <gtest/gtest.h>

#include "sdk/qiz-sdk-yrs/operation/describe_mount_targets/describe_mount_targets_error.hpp"
#include "sdk/qiz-sdk-yrs/operation/describe_mount_targets/error_shape_body.hpp"
#include "sdk/qiz-sdk-yrs/operation/describe_mount_targets/mount_target_description.hpp"

namespace qiz::sdk::yrs::describe_mount_targets {
namespace {

using forgix::types::ErrorMetadata;

TEST(YrsModel, StateTextsConvertExactly) {
  struct Case {
    std::string_view text;
    LifeCycleState::Kind kind;
  };
  // Matching is case-sensitive: Available and the empty text both become Unknown.
  const Case cases[] = {
      {"available", LifeCycleState::Kind::Available}, {"creating", LifeCycleState::Kind::Creating},
      {"deleted", LifeCycleState::Kind::Deleted},     {"deleting", LifeCycleState::Kind::Deleting},
      {"error", LifeCycleState::Kind::Error},         {"updating", LifeCycleState::Kind::Updating},
      {"Available", LifeCycleState::Kind::Unknown},   {"AVAILABLE", LifeCycleState::Kind::Unknown},
      {"", LifeCycleState::Kind::Unknown},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const LifeCycleState state = LifeCycleState::from_wire(c.text);
    EXPECT_EQ(state.kind(), c.kind);
    if (c.kind == LifeCycleState::Kind::Unknown) {
      // The unknown text must survive as received; for a known kind the pointer is null and must
      // not be followed.
      ASSERT_NE(state.unknown_value(), nullptr);
      EXPECT_EQ(state.unknown_value()->text, c.text);
    } else {
      EXPECT_EQ(state.unknown_value(), nullptr);
    }
  }
  EXPECT_EQ(debug_text(LifeCycleState::from_wire("Available")), R"(Unknown(UnknownVariantValue("Available")))");
  EXPECT_EQ(debug_text(LifeCycleState::from_wire("available")), "Available");
}

TEST(YrsModel, DescriptionBuildNamesTheFirstMissingRequiredMember) {
  struct Case {
    MountTargetDescriptionBuilder builder;
    std::string_view error;
  };
  // Each call gives a fresh builder with all four required members, so a case can clear just one
  // of them. The first case instead sets only subnet_id: three members are missing and the error
  // names mount_target_id, the first checked.
  const auto complete = [] {
    return MountTargetDescriptionBuilder{.mount_target_id = "fsmt-1", .file_system_id = "fs-1", .subnet_id = "sn-1",
                                         .life_cycle_state = LifeCycleState::from_wire("available")};
  };
  Case cases[] = {
      {MountTargetDescriptionBuilder{.subnet_id = "sn-1"},
       "mount_target_id was not specified but it is required when building MountTargetDescription"},
      {[&] { auto b = complete(); b.file_system_id.reset(); return b; }(),
       "file_system_id was not specified but it is required when building MountTargetDescription"},
      {[&] { auto b = complete(); b.subnet_id.reset(); return b; }(),
       "subnet_id was not specified but it is required when building MountTargetDescription"},
      {[&] { auto b = complete(); b.life_cycle_state.reset(); return b; }(),
       "life_cycle_state was not specified but it is required when building MountTargetDescription"},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.error);
    // build() is called on a moved builder, hence the non-const cases and the loop by plain
    // reference.
    auto built = std::move(c.builder).build();
    ASSERT_FALSE(built);
    EXPECT_EQ(built.error().kind(), forgix::types::BuildError::Kind::MissingField);
    EXPECT_NE(built.error().to_string().find(c.error), std::string::npos) << built.error().to_string();
  }
  auto built = complete().build();
  ASSERT_TRUE(built);
  EXPECT_EQ(built->mount_target_id, "fsmt-1");
  // ip_address is optional: left unset, it doesn't stop the build.
  EXPECT_FALSE(built->ip_address);
}

TEST(YrsModel, ShapeBuildRequiresItsErrorCode) {
  // The message is set, so the missing error_code alone must fail the build.
  auto built = ErrorShapeBuilder<BadRequestTag>{.error_code = std::nullopt, .message = "m", .meta = {}}.build();
  ASSERT_FALSE(built);
  EXPECT_NE(built.error().to_string().find("error_code was not specified but it is required when building BadRequest"),
            std::string::npos)
      << built.error().to_string();
}

TEST(YrsModel, ErrorDisplaysAndCauses) {
  const ErrorMetadata throttling{.code = "Throttling"};
  // Kept in a variable so its address can be compared with source() further down.
  const auto unhandled_cause = forgix::types::box_error(throttling);
  struct Case {
    DescribeMountTargetsError error;
    std::string_view display;
  };
  // The display adds a colon and the message only when there is one, and the code in brackets only
  // when metadata was given.
  const Case cases[] = {
      {DescribeMountTargetsError(InternalServerError("", std::nullopt, {})), "InternalServerError"},
      {DescribeMountTargetsError(InternalServerError("", "disk on fire", {})), "InternalServerError: disk on fire"},
      {DescribeMountTargetsError::unhandled(unhandled_cause, throttling), "unhandled error (Throttling)"},
      {DescribeMountTargetsError::unhandled(unhandled_cause), "unhandled error"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.display);
    EXPECT_EQ(c.error.to_string(), c.display);
  }

  const DescribeMountTargetsError not_found(FileSystemNotFound("FileSystemNotFound", "gone", ErrorMetadata{.code = "FileSystemNotFound"}));
  const forgix::types::SdkError* cause = not_found.source();
  ASSERT_NE(cause, nullptr);
  // The cause is the very error object held inside, not a copy, and its own source is null, so the
  // chain ends there.
  EXPECT_EQ(cause, not_found.as<FileSystemNotFound>());
  EXPECT_EQ(cause->display(), "FileSystemNotFound: gone");
  EXPECT_EQ(cause->source(), nullptr);
  EXPECT_EQ(not_found.code(), "FileSystemNotFound");
  EXPECT_EQ(cases[2].error.source(), unhandled_cause.get());
  EXPECT_EQ(cases[2].error.code(), "Throttling");
}

TEST(YrsModel, ShapeBodyReads) {
  struct Case {
    std::string_view body;
    std::optional<std::string> error_code;
    std::optional<std::string> message;
    std::string_view error;
  };
  // An empty body reads like an empty object. For a repeated key the last value wins, and a later
  // null clears an earlier text; an ErrorCode nested inside another member is skipped.
  const Case cases[] = {
      {"", std::nullopt, std::nullopt, ""},
      {"{}", std::nullopt, std::nullopt, ""},
      {R"({"ErrorCode": null, "Message": "m"})", std::nullopt, "m", ""},
      {R"({"ErrorCode": "a", "ErrorCode": "b", "Message": "m", "Message": null})", "b", std::nullopt, ""},
      {R"({"Other": [[{"ErrorCode": 1}]], "ErrorCode": "X"})", "X", std::nullopt, ""},
      {R"({"ErrorCode": "a"} {})", {}, {}, "found more JSON tokens after completing parsing"},
      {R"({"ErrorCode": 5})", {}, {}, "expected ValueString or ValueNull"},
      {"[]", {}, {}, "expected StartObject"},
      {R"({"Message": "\x"})", {}, {}, "failed to unescape JSON string"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    auto read = read_shape_body(c.body);
    // An empty expected error means the body must read.
    if (c.error.empty()) {
      ASSERT_TRUE(read) << read.error().to_string();
      EXPECT_EQ(read->error_code, c.error_code);
      EXPECT_EQ(read->message, c.message);
    } else {
      ASSERT_FALSE(read);
      EXPECT_NE(read.error().to_string().find(c.error), std::string::npos) << read.error().to_string();
    }
  }
}

}  // namespace
}  // namespace qiz::sdk::yrs::describe_mount_targets
