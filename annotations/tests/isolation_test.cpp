/*
 * Checks the throttle annotations through their public functions. A table runs single values
 * through parse_throttle_annotation and compares result, error text and logged warning, so the
 * wording of messages is pinned as well as the numbers. Further tests cover the range texts, the
 * defaults for an empty map and the stop at the first error. Descriptors are taken from the real
 * table by name, so its defaults and bounds are under test too.
 */
#include "annotations/isolation.hpp"

#include <gtest/gtest.h>

#include "platform/testing/log_capture.hpp"

namespace kelvo::annotations {
namespace {

// Written out again because the constant in the implementation is local to its file; the two must
// stay equal.
constexpr std::string_view kTarget = "kelvo_sandbox_shim::isolation_annotations";

// Returns a reference into the global table, so it stays valid for the whole run. A misspelt name
// throws and fails the test instead of testing some other row.
const ThrottleAnnotation& descriptor(std::string_view name) {
  for (const auto& annotation : kThrottleAnnotations) {
    if (annotation.name == name) return annotation;
  }
  throw std::invalid_argument(std::string(name));
}

TEST(ThrottleAnnotation, ValuesUnitsSuffixesAndBounds) {
  // An empty error means the value must be accepted and result is compared; otherwise result is
  // ignored. An empty warning means that nothing may be logged.
  struct Case {
    std::string_view name;
    std::string value;
    std::uint64_t result;  // when accepted
    std::string error;     // when refused
    std::string warning;   // the one warning line, if any
  };
  // Some of the arithmetic: "1Gi" is 1073741824 bits, or 134217728 bytes; "1.5k" is 1500 bits, or
  // 187.5 bytes cut to 187; "2.5Mi" is 2621440 bits, or 327680 bytes. "1e3" is unreadable while
  // "1.0e3" is 1000, because only a decimal point leads to the floating-point parser.
  // "16777215.0Ti" is 2^64 - 2^40, which a double holds exactly, whereas one more Ti reaches 2^64
  // and falls back to the default.
  const Case cases[] = {
      {"ingress-bandwidth", "100M", 12500000, "", ""},
      {"ingress-bandwidth", "1Gi", 134217728, "", ""},
      {"ingress-bandwidth", "1.5k", 187, "", ""},
      {"log-bandwidth", "8", 1, "", ""},
      {"log-bandwidth", "7", 0,
       "kelvo-sandbox.io/log-bandwidth value \"7\" resolves to 0 bytes/sec, which is not supported; use 8 or more "
       "bits/sec or \"disabled\" to install no limit",
       ""},
      {"conntrack-limit", "10", 64, "", "kelvo-sandbox.io/conntrack-limit value 10 below minimum 64, clamping"},
      {"conntrack-limit", "100000", 65536, "",
       "kelvo-sandbox.io/conntrack-limit value 100000 above maximum 65536, clamping"},
      {"conntrack-limit", "disabled", 0,
       "kelvo-sandbox.io/conntrack-limit cannot be \"disabled\"; use 64-65536 connections", ""},
      {"conntrack-limit", "0", 0,
       "kelvo-sandbox.io/conntrack-limit value \"0\" resolves to 0 connections, and this limit cannot be disabled; "
       "use 64-65536 connections",
       ""},
      {"conntrack-limit", "abc", 4096, "",
       "invalid throttle annotation kelvo-sandbox.io/conntrack-limit=\"abc\", using default 4096"},
      {"dns-packets-per-second", "1k", 512, "",
       "kelvo-sandbox.io/dns-packets-per-second value 1000 above maximum 512, clamping"},
      {"dns-packets-per-second", "disabled", 0, "",
       "kelvo-sandbox.io/dns-packets-per-second=disabled, installing no throttle for this pod"},
      {"egress-packets-per-second", " 20 ", 20, "", ""},
      {"egress-packets-per-second", "\t20\u3000", 20, "", ""},  // Unicode white space too
      {"egress-packets-per-second", "20 M", 1500, "",
       "invalid throttle annotation kelvo-sandbox.io/egress-packets-per-second=\"20 M\", using default 1500"},
      {"egress-packets-per-second", "20K", 1500, "",
       "invalid throttle annotation kelvo-sandbox.io/egress-packets-per-second=\"20K\", using default 1500"},
      {"egress-packets-per-second", "-5", 1500, "",
       "invalid throttle annotation kelvo-sandbox.io/egress-packets-per-second=\"-5\", using default 1500"},
      {"egress-packets-per-second", "+5", 5, "", ""},
      {"egress-packets-per-second", "+", 1500, "",
       "invalid throttle annotation kelvo-sandbox.io/egress-packets-per-second=\"+\", using default 1500"},
      {"egress-packets-per-second", "Mi", 1500, "",
       "invalid throttle annotation kelvo-sandbox.io/egress-packets-per-second=\"Mi\", using default 1500"},
      {"overlay-disk-iops", "0.4", 0,
       "kelvo-sandbox.io/overlay-disk-iops value \"0.4\" resolves to 0 operations/sec, which is not supported; use 1 "
       "or more operations/sec or \"disabled\" to install no limit",
       ""},
      {"overlay-disk-iops", "-0.0", 0,
       "kelvo-sandbox.io/overlay-disk-iops value \"-0.0\" resolves to 0 operations/sec, which is not supported; use "
       "1 or more operations/sec or \"disabled\" to install no limit",
       ""},
      {"overlay-disk-iops", "-1.5", 1500, "",
       "invalid throttle annotation kelvo-sandbox.io/overlay-disk-iops=\"-1.5\", using default 1500"},
      {"overlay-disk-iops", "+-1.5", 1500, "",
       "invalid throttle annotation kelvo-sandbox.io/overlay-disk-iops=\"+-1.5\", using default 1500"},
      {"overlay-disk-iops", "1e3", 1500, "",
       "invalid throttle annotation kelvo-sandbox.io/overlay-disk-iops=\"1e3\", using default 1500"},
      {"overlay-disk-iops", "1.0e3", 1000, "", ""},
      {"overlay-disk-iops", "", 1500, "",
       "invalid throttle annotation kelvo-sandbox.io/overlay-disk-iops=\"\", using default 1500"},
      {"rootfs-disk-bandwidth", "2.5Mi", 327680, "", ""},
      {"rootfs-disk-iops", "18446744073709551615", 18446744073709551615u, "", ""},
      {"rootfs-disk-iops", "18446744073709551616", 0, "",
       "invalid throttle annotation kelvo-sandbox.io/rootfs-disk-iops=\"18446744073709551616\", using default 0"},
      {"rootfs-disk-iops", "16777216Ti", 0, "",
       "invalid throttle annotation kelvo-sandbox.io/rootfs-disk-iops=\"16777216Ti\", using default 0"},
      // Products of 2^64 and more do not fit, even where the decimal reads just below it.
      {"rootfs-disk-iops", "16777216.0Ti", 0, "",
       "invalid throttle annotation kelvo-sandbox.io/rootfs-disk-iops=\"16777216.0Ti\", using default 0"},
      {"rootfs-disk-iops", "18446744073709551615.0", 0, "",
       "invalid throttle annotation kelvo-sandbox.io/rootfs-disk-iops=\"18446744073709551615.0\", using default 0"},
      {"rootfs-disk-iops", "16777215.0Ti", 18446742974197923840u, "", ""},
      {"rootfs-disk-bandwidth", "1e400.0", 0, "",
       "invalid throttle annotation kelvo-sandbox.io/rootfs-disk-bandwidth=\"1e400.0\", using default 0"},
  };
  for (const auto& c : cases) {
    // Created anew for each case, so that a warning from one value is not counted against the
    // next.
    platform::testing::LogCapture logs;
    google::protobuf::Map<std::string, std::string> annotations;
    // The prefix is spelled out and not built with annotation_key, so a change to the key format
    // makes this test fail.
    annotations["kelvo-sandbox.io/" + std::string(c.name)] = c.value;
    const auto parsed = parse_throttle_annotation(descriptor(c.name), annotations);
    // The streamed label is what tells the table's cases apart in a failure message.
    const std::string label = std::string(c.name) + "=" + c.value;
    if (c.error.empty()) {
      // The error is read only when the assertion fails, which is the one case where there is an
      // error to read. An ASSERT also ends the test, so later cases do not run.
      ASSERT_TRUE(parsed) << label << ": " << parsed.error().to_string();
      EXPECT_EQ(*parsed, c.result) << label;
    } else {
      ASSERT_FALSE(parsed) << label;
      EXPECT_EQ(parsed.error().to_string(), c.error) << label;
    }
    // Checked for refused values as well: a refusal is returned as an error and must not be logged
    // in addition.
    const auto lines = logs.lines();
    if (c.warning.empty()) {
      EXPECT_TRUE(lines.empty()) << label << ": " << (lines.empty() ? "" : lines[0].message);
    } else {
      // The count is asserted first because the lines below index the first entry.
      ASSERT_EQ(lines.size(), 1u) << label;
      EXPECT_EQ(lines[0].message, c.warning) << label;
      EXPECT_EQ(lines[0].level, platform::log::Level::Warn) << label;
      EXPECT_EQ(lines[0].target, kTarget) << label;
    }
  }
}

TEST(ThrottleAnnotation, RangeTextsAndDefaults) {
  // Covers the shapes of the text: both bounds, only a maximum, where the lower end becomes 1, and
  // neither. Bandwidth rows have no minimum, so their lowest value of one byte is shown as 8
  // bits/sec.
  const std::pair<std::string_view, std::string_view> ranges[] = {
      {"conntrack-limit", "64-65536 connections"},
      {"dns-packets-per-second", "1-512 packets/sec"},
      {"log-bandwidth", "8 or more bits/sec"},
      {"rootfs-disk-bandwidth", "8 or more bits/sec"},
      {"ingress-packets-per-second", "1 or more packets/sec"},
      {"overlay-disk-iops", "1 or more operations/sec"},
  };
  for (const auto& [name, text] : ranges) EXPECT_EQ(throttle_range_text(descriptor(name)), text) << name;

  platform::testing::LogCapture logs;
  // With an empty map every row takes its default, which also exercises the copying from table
  // positions to fields.
  const auto defaults = parse_throttle_annotations({});
  ASSERT_TRUE(defaults);
  // The two rootfs fields are not set below, since their default of 0 matches the initial value in
  // the struct. Equality compares every member, so a newly added limit with another default has to
  // be listed here.
  ThrottleValues expected;
  expected.conntrack_limit = 4096;
  expected.log_bandwidth = 262144;
  expected.ingress_bandwidth = 12500000;
  expected.egress_bandwidth = 12500000;
  expected.ingress_packets_per_second = 1500;
  expected.egress_packets_per_second = 1500;
  expected.dns_packets_per_second = 100;
  expected.overlay_disk_bandwidth = 52428800;
  expected.overlay_disk_iops = 1500;
  EXPECT_EQ(*defaults, expected);
  // An absent annotation is normal and must be silent, unlike an unreadable one that falls back to
  // the same default.
  EXPECT_TRUE(logs.lines().empty());
}

TEST(ThrottleAnnotation, TheFirstErrorEndsTheParse) {
  platform::testing::LogCapture logs;
  google::protobuf::Map<std::string, std::string> annotations;
  // This is the first row of the table, so the parse fails before it looks at any other key.
  annotations["kelvo-sandbox.io/conntrack-limit"] = "0";
  annotations["kelvo-sandbox.io/dns-packets-per-second"] = "junk";  // never reached
  const auto parsed = parse_throttle_annotations(annotations);
  ASSERT_FALSE(parsed);
  // Only the start is compared, as the table above already checks the full message.
  EXPECT_TRUE(parsed.error().to_string().starts_with("kelvo-sandbox.io/conntrack-limit value \"0\""));
  // Reading "junk" would have logged a warning about the default, so an empty log shows that the
  // later row was not parsed.
  EXPECT_TRUE(logs.lines().empty());
}

}  // namespace
}  // namespace kelvo::annotations
