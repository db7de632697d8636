/*
 * Checks the text a QizUserAgent renders, the length limit on its metrics list, the characters
 * metadata may hold and the table of metric texts. A rendering case builds an agent from an
 * in-memory environment, lets an optional callback change it, then compares header_value() with a
 * shared prefix plus the case's own tail. The cutting rule is checked directly and again through
 * BusinessMetrics::render(). The metric table is first fetched from several threads at once, then
 * sampled at the points where its alphabet changes.
 */
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "sdk/qiz-runtime/user_agent/business_metrics.hpp"
#include "sdk/qiz-runtime/user_agent/qiz_user_agent.hpp"

namespace qiz::runtime::user_agent {
namespace {

using forgix::types::Env;
using metrics::BusinessMetric;

// The segments every value starts with, for service svc 1.2.3.
std::string expected_base() {
  // The language version is read from an agent, so the expected prefix follows whatever value the
  // agent holds; the rest of the prefix is literal.
  const auto agent = QizUserAgent::new_from_environment(Env::from_map({}), {});
  return "qiz-sdk-cpp/1.7.0 ua/2.1 api/svc/1.2.3 os/linux lang/cpp/" + std::string(agent.language_metadata.version);
}

struct RenderCase {
  const char* name;
  std::map<std::string, std::string> env;
  // Runs after the agent is built from env and before it renders; nullptr leaves the agent as
  // built.
  std::function<void(QizUserAgent&)> change;
  // The expected text after expected_base().
  std::string expected_tail;
};

AdditionalMetadata metadata(std::string text) { return *AdditionalMetadata::create(std::move(text)); }

TEST(QizRuntimeUserAgentRendering, RendersTheSegmentsInOrder) {
  const RenderCase cases[] = {
      RenderCase{"no_optional_parts", {}, nullptr, " md/internal"},
        RenderCase{"language_extras",
                   {},
                   [](QizUserAgent& a) { a.language_metadata.extras.items = {metadata("a"), metadata("b")}; },
                   " md/a md/b md/internal"},
        RenderCase{"exec_env_with_spaces", {{"QIZ_EXECUTION_ENV", "my env here"}}, nullptr,
                   " exec-env/my env here md/internal"},
        RenderCase{"metrics",
                   {},
                   [](QizUserAgent& a) {
                     // Ids 0 and 4 fall among the capitals, 52 is the first digit after 26
                     // capitals and 26 small letters, and 64 is the first id that needs two
                     // characters.
                     for (std::uint8_t id : {0, 4, 52, 64}) a.add_business_metric(BusinessMetric{id});
                   },
                   " m/A,E,0,AA md/internal"},
        RenderCase{"all_parts_in_order",
                   {{"QIZ_EXECUTION_ENV", "lambda"}},
                   [](QizUserAgent& a) {
                     a.add_business_metric(BusinessMetric{1});
                     a.add_framework_metadata({"fw", "2"});
                     // Without a version the segment stops after the name: lib/bare, with no
                     // trailing slash.
                     a.add_framework_metadata({"bare", std::nullopt});
                     a.add_additional_metadata(metadata("extra"));
                     a.set_app_name(AppName{"svc"});
                   },
                   " exec-env/lambda m/B lib/fw/2 lib/bare md/extra app/svc md/internal"},
  };
  for (const RenderCase& c : cases) {
    SCOPED_TRACE(c.name);
    QizUserAgent agent = QizUserAgent::new_from_environment(Env::from_map(c.env), ApiMetadata{"svc", "1.2.3"});
    if (c.change) c.change(agent);
    EXPECT_EQ(agent.header_value(), expected_base() + c.expected_tail);
  }
}

TEST(QizRuntimeUserAgentRendering, OsVersionFollowsTheFamily) {
  QizUserAgent agent = QizUserAgent::new_from_environment(Env::from_map({}), ApiMetadata{"svc", "1.2.3"});
  agent.os_metadata.version = "5.10";
  EXPECT_NE(agent.header_value().find(" os/linux/5.10 lang/"), std::string::npos) << agent.header_value();
}

TEST(QizRuntimeUserAgentMetrics, LongListsAreCutAtTheLastCommaWithin1024Bytes) {
  // A comma at byte 1021 keeps the 1021 bytes before it.
  std::string with_comma(1021, 'A');
  with_comma += ',';
  with_comma += std::string(8, 'B');
  ASSERT_EQ(with_comma.size(), 1030u);
  EXPECT_EQ(metrics::cut_metric_text(with_comma), std::string(1021, 'A'));
  // With no comma to cut at, the text is cut at 1024 bytes exactly, and a text of just that length
  // comes back whole.
  EXPECT_EQ(metrics::cut_metric_text(std::string(1030, 'A')), std::string(1024, 'A'));
  EXPECT_EQ(metrics::cut_metric_text(std::string(1024, 'A')), std::string(1024, 'A'));

  // Through the rendering: 600 two-byte texts and their commas stop before byte 1024.
  metrics::BusinessMetrics many;
  // The full list would be 600 * 2 + 599 = 1799 bytes. Its commas sit at indexes 2, 5, 8 and so
  // on; 1022 is the last one below 1024, which leaves 341 texts and 340 commas, 682 + 340 = 1022
  // bytes.
  many.items.assign(600, BusinessMetric{64});
  const std::string rendered = many.render();
  // The 2 counts the leading "m/", which the limit does not include.
  EXPECT_EQ(rendered.size(), 2 + 1022u);
  EXPECT_TRUE(rendered.ends_with(",AA"));
}

struct ValidationCase {
  const char* name;
  std::string text;
  bool accepted;
};

TEST(QizRuntimeUserAgentValidation, AcceptsOnlyTokenCharacters) {
  // An empty text is accepted, so there is no minimum length. The last row ends in a two-byte
  // UTF-8 letter: being a letter is not enough, it must be ASCII.
  const ValidationCase cases[] = {
      {"letters_digits_dot_dash_low_line", "Abc.1-2_z", true},
      {"token_punctuation", "!#$%&'*+^`|~", true},
      {"empty", "", true},
      {"space", "a b", false},
      {"slash", "a/b", false},
      {"equals", "a=b", false},
      {"e_acute", "caf\xC3\xA9", false},
  };
  for (const ValidationCase& c : cases) {
    SCOPED_TRACE(c.name);
    const auto result = AdditionalMetadata::create(c.text);
    ASSERT_EQ(result.has_value(), c.accepted);
    if (!result) {
      EXPECT_EQ(result.error().to_string(),
                "User agent metadata can only have alphanumeric characters, or any of '!' |  '#' |  '$' |  '%' |  "
                "'&' |  '\\'' |  '*' |  '+' |  '-' | '.' |  '^' |  '_' |  '`' |  '|' |  '~'");
      EXPECT_EQ(result.error().to_string().size(), 170u);
    } else {
      EXPECT_EQ(result->value(), c.text);
    }
  }
}

TEST(QizRuntimeUserAgentMetrics, CatalogueTextsComeFromTheBase64Counter) {
  std::vector<std::thread> threads;
  // Sized before the threads start, so each one writes its own element and the vector does not
  // reallocate under them.
  std::vector<const std::string*> seen(16);
  for (std::size_t i = 0; i < seen.size(); ++i) {
    threads.emplace_back([&seen, i] { seen[i] = metrics::feature_id_to_metric_value().data(); });
  }
  for (auto& thread : threads) thread.join();
  // Equal addresses show that every thread got the same table, even if several made the first call
  // together.
  for (const auto* table : seen) EXPECT_EQ(table, seen.front());

  // Ids run from 0 to 97. From 64 on there are two characters: 97 is 64 + 33, so "A" is followed
  // by the character at index 33, "h". Index 63 is "-", where standard Base64 has "/".
  const auto texts = metrics::feature_id_to_metric_value();
  ASSERT_EQ(texts.size(), 98u);
  EXPECT_EQ(texts[0], "A");
  EXPECT_EQ(texts[25], "Z");
  EXPECT_EQ(texts[26], "a");
  EXPECT_EQ(texts[52], "0");
  EXPECT_EQ(texts[62], "+");
  EXPECT_EQ(texts[63], "-");
  EXPECT_EQ(texts[64], "AA");
  EXPECT_EQ(texts[97], "Ah");
}

}  // namespace
}  // namespace qiz::runtime::user_agent
