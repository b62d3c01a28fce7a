/*
 * Checks the text and JSON forms of MetricType, then pins properties of the generated messages:
 * defaults of absent fields, clearing, field numbers and one-line text.
 */
#include "velmora/exposition/metric_type.h"

#include <google/protobuf/descriptor.h>
#include <gtest/gtest.h>

namespace velmora::exposition {
namespace {

TEST(MetricType, StringNamesKnownValuesAndPrintsOthersInDecimal) {
  EXPECT_EQ(MetricTypeString(HISTOGRAM), "HISTOGRAM");
  EXPECT_EQ(MetricTypeString(COUNTER), "COUNTER");
  // Values outside the enumeration have no name, so these two reach the decimal branch, including
  // its minus sign.
  EXPECT_EQ(MetricTypeString(static_cast<MetricType>(9)), "9");
  EXPECT_EQ(MetricTypeString(static_cast<MetricType>(-1)), "-1");
}

// Names are case-sensitive, so "gauge" fails. 4294967297 is 2^32 + 1 and must be refused rather
// than cut down to 1. 1.5 is a number but not an integer, and the empty input is not JSON at all.
TEST(MetricType, UnmarshalJSON) {
  const struct {
    const char* json;
    bool ok;
    MetricType want;
  } cases[] = {
      {R"("GAUGE")", true, GAUGE},    {"4", true, HISTOGRAM},        {"0", true, COUNTER},
      {R"("gauge")", false, COUNTER}, {R"("NOPE")", false, COUNTER}, {"9", false, COUNTER},
      {"-1", false, COUNTER},         {"1.5", false, COUNTER},       {"4294967297", false, COUNTER},
      {"true", false, COUNTER},       {"", false, COUNTER},          {"[1]", false, COUNTER},
  };
  for (const auto& c : cases) {
    auto got = UnmarshalMetricTypeJSON(c.json);
    // Fatal, because the lines below read either the value or the error, and only the one that
    // matches c.ok exists.
    ASSERT_EQ(got.has_value(), c.ok) << c.json;
    if (c.ok) {
      EXPECT_EQ(*got, c.want) << c.json;
    } else {
      EXPECT_NE(got.error().message().find("MetricType"), std::string::npos) << got.error().message();
    }
  }
}

TEST(MetricType, RegisteredWithTheRuntime) {
  const auto* e =
      google::protobuf::DescriptorPool::generated_pool()->FindEnumTypeByName("velmora.exposition.MetricType");
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->FindValueByName("SUMMARY")->number(), 2);
  EXPECT_EQ(e->FindValueByNumber(3)->name(), "UNTYPED");
}

TEST(Messages, AbsentMembersReadAsDefaults) {
  Metric m;
  EXPECT_FALSE(m.has_counter());
  // Reading an absent submessage gives the shared default instance and does not create the field;
  // mutable_counter() would.
  EXPECT_FALSE(m.counter().has_value());
  EXPECT_EQ(m.counter().value(), 0);
  MetricFamily f;
  EXPECT_FALSE(f.has_type());
  EXPECT_EQ(f.type(), COUNTER);
}

TEST(Messages, ResetMakesEveryFieldAbsent) {
  MetricFamily f;
  f.set_name("n");
  f.set_help("h");
  f.set_type(SUMMARY);
  Metric* m = f.add_metric();
  m->add_label()->set_name("a");
  m->mutable_summary()->add_quantile()->set_quantile(0.5);
  m->set_timestamp_ms(7);
  f.Clear();
  EXPECT_FALSE(f.has_name());
  EXPECT_EQ(f.name(), "");
  EXPECT_EQ(f.help(), "");
  EXPECT_EQ(f.type(), COUNTER);
  EXPECT_EQ(f.metric_size(), 0);
  // A size of zero shows that nothing is left to serialize, including the nested label and
  // quantile.
  EXPECT_EQ(f.ByteSizeLong(), 0u);
}

// Field numbers are part of the data model (histogram 7, timestamp_ms 6).
TEST(Messages, FieldNumbers) {
  const auto* d = Metric::descriptor();
  EXPECT_EQ(d->FindFieldByName("histogram")->number(), 7);
  EXPECT_EQ(d->FindFieldByName("timestamp_ms")->number(), 6);
  // field() takes a zero-based position in declaration order, not a field number: histogram is
  // declared sixth but numbered 7.
  EXPECT_EQ(d->field(5)->name(), "histogram");
  EXPECT_EQ(Bucket::descriptor()->FindFieldByName("upper_bound")->number(), 2);
}

TEST(Messages, OneLineText) {
  Metric m;
  m.add_label()->set_name("a");
  m.mutable_label(0)->set_value("b");
  m.mutable_counter()->set_value(1);
  // The whole text is compared, so a field that was never set, such as the timestamp, must not
  // appear.
  EXPECT_EQ(m.ShortDebugString(), R"(label { name: "a" value: "b" } counter { value: 1 })");
}

}  // namespace
}  // namespace velmora::exposition
