/*
 * Pins down how DecodeObject fills a struct from parsed JSON through a table of names and member
 * pointers. Every case goes through the decode helper, which parses the text and then decodes into
 * a Sample that already holds preset values. One test compares exact error texts for mismatched
 * types, and the other covers key matching and null.
 */
#include "gojson/members.h"

#include <gtest/gtest.h>

namespace norvan::gojson {
namespace {

// The presets differ from the zero values, so a test can tell a field that was left alone from one
// that was cleared.
struct Sample {
  std::string Name = "preset";
  int64_t Count = 7;
  bool On = true;
  std::vector<std::string> Tags{"preset"};
  std::optional<std::vector<std::string>> Servers;
  nlohmann::json Extra;
};

constexpr MemberField<Sample> kFields[] = {
    {"name", &Sample::Name}, {"count", &Sample::Count}, {"on", &Sample::On},
    {"tags", &Sample::Tags}, {"servers", &Sample::Servers}, {"extra", &Sample::Extra},
};

Result<Sample> decode(std::string_view text) {
  auto doc = ParseFirstValue(text);
  if (!doc) return Fail(doc.error());
  Sample s;
  // The two names serve different messages: "pkg.Sample" appears when the whole value has the
  // wrong type, "Sample" when a single field does.
  if (auto st = DecodeObject<Sample>(*doc, "pkg.Sample", "Sample", kFields, s); !st) return Fail(st.error());
  return s;
}

TEST(DecodeObject, TypeErrorsNameTheFieldAsGoDoes) {
  struct Case {
    const char* body;
    const char* error;
  } cases[] = {
      {R"({"name":1})", "json: cannot unmarshal number into Go struct field Sample.name of type string"},
      {R"({"count":"3"})", "json: cannot unmarshal string into Go struct field Sample.count of type int"},
      {R"({"count":1.5})", "json: cannot unmarshal number 1.5 into Go struct field Sample.count of type int"},
      {R"({"count":9223372036854775808})",
       "json: cannot unmarshal number 9223372036854775808 into Go struct field Sample.count of type int"},
      {R"({"on":"yes"})", "json: cannot unmarshal string into Go struct field Sample.on of type bool"},
      {R"({"tags":"a"})", "json: cannot unmarshal string into Go struct field Sample.tags of type []string"},
      {R"({"servers":[1]})", "json: cannot unmarshal number into Go struct field Sample.servers of type string"},
      {R"({"extra":[]})",
       "json: cannot unmarshal array into Go struct field Sample.extra of type map[string]interface {}"},
      {R"([1])", "json: cannot unmarshal array into Go value of type pkg.Sample"},
      // The first error wins, whichever member comes later.
      {R"({"on":1,"name":2})", "json: cannot unmarshal number into Go struct field Sample.on of type bool"},
  };
  // The count 9223372036854775808 is one more than int64_t can hold, so it fails although it is a
  // whole number. A wrong list item is reported with the item's type, string, while a wrong list
  // is reported as []string.
  for (const auto& c : cases) {
    auto s = decode(c.body);
    // Stops the test here on success, because error() may only be read from a failed result.
    ASSERT_FALSE(s.has_value()) << c.body;
    EXPECT_EQ(s.error().message(), c.error) << c.body;
  }
}

TEST(DecodeObject, MatchesKeysAndNullsAsGoDoes) {
  // The exact key wins over one that differs only in case; other cases still match.
  auto s = decode(R"({"NAME":"folded","name":"exact","COUNT":-3,"unknown":true})");
  ASSERT_TRUE(s.has_value()) << s.error().message();
  EXPECT_EQ(s->Name, "exact");
  EXPECT_EQ(s->Count, -3);

  // null empties lists and maps and leaves texts, numbers and booleans; null items become "".
  s = decode(R"({"name":null,"count":null,"on":null,"tags":null,"servers":["a",null],"extra":{"k":1}})");
  ASSERT_TRUE(s.has_value()) << s.error().message();
  EXPECT_EQ(s->Name, "preset");
  EXPECT_EQ(s->Count, 7);
  EXPECT_TRUE(s->On);
  // The list started with one item, so being empty shows that null cleared it.
  EXPECT_TRUE(s->Tags.empty());
  EXPECT_EQ(s->Servers, (std::vector<std::string>{"a", ""}));
  EXPECT_EQ(s->Extra, nlohmann::json({{"k", 1}}));

  // A document that is null decodes to the defaults.
  s = decode("null");
  ASSERT_TRUE(s.has_value());
  // Here the preset item survives, unlike with "tags":null above, because a null document touches
  // no field.
  EXPECT_EQ(s->Tags, std::vector<std::string>{"preset"});
}

}  // namespace
}  // namespace norvan::gojson
