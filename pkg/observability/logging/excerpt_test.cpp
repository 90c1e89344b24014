#include "pkg/observability/logging/excerpt.h"

#include <gtest/gtest.h>

namespace velthorin::logging {
namespace {

TEST(ExcerptTest, LongValuesAreCutWithAMarkOfWhatWasLeftOut) {
  struct Case {
    std::string value;
    std::size_t limit;
    std::string want;
  };
  const Case cases[] = {
      {"", 4, ""},
      {"abcd", 4, "abcd"},
      {"abcde", 4, "abcd...(+1 bytes)"},
      {std::string(1000, 'x'), 10, "xxxxxxxxxx...(+990 bytes)"},
      // "é" is two bytes; the limit falls between them, so the character goes whole.
      {"abc\xc3\xa9z", 4, "abc...(+3 bytes)"},
      {"ab\xe2\x82\xac", 3, "ab...(+3 bytes)"},  // "€": three bytes, the limit after its first
      {"ab\xe2\x82\xac", 4, "ab...(+3 bytes)"},  // ... after its second
      {"ab\xe2\x82\xacz", 5, "ab\xe2\x82\xac...(+1 bytes)"},  // whole before the limit
      // Continuation bytes without a start are no character: cut where the limit falls.
      {"a\x80\x80\x80\x80\x80", 3, "a\x80\x80...(+3 bytes)"},
      {"aaa\x80", 3, "aaa...(+1 bytes)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(Excerpt(c.value, c.limit), c.want);
  }
}

TEST(ExcerptTest, ARecordOfRemoteValuesStaysSmallWhateverTheyHold) {
  // Control bytes are escaped to six bytes each; the record still holds only the excerpt.
  const std::string hostile(8 << 20, '\x01');
  const std::string record =
      EncodeJson(Level::kDebug, {}, "", "Parsing", {Remote("data", hostile), Remote("path", "/")});
  EXPECT_LT(record.size(), 6 * kRemoteValueLimit + 200);
  EXPECT_NE(record.find(R"x(\u0001...(+8388096 bytes)")x"), std::string::npos)
      << record.substr(0, 80);
  EXPECT_NE(record.find(R"("path":"/")"), std::string::npos);
}

}  // namespace
}  // namespace velthorin::logging
