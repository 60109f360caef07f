// The characters that break or reorder a line without being seen: shown
// escaped by the terminal escaping (the viewer's and zolt-check's text), their
// neighbours and look-alikes left as they are.
#include <gtest/gtest.h>

#include "platform/text/escape.h"

namespace {

TEST(HiddenLayout, SeparatorsAndBidirectionalControlsAreShownEscaped) {
  const std::pair<const char*, const char*> cases[] = {
      {"a\xe2\x80\xa8z", "a\\u2028z"},  // line separator
      {"a\xe2\x80\xa9z", "a\\u2029z"},  // paragraph separator
      {"a\xe2\x80\xaa\xe2\x80\xab\xe2\x80\xac\xe2\x80\xad\xe2\x80\xaez", "a\\u202a\\u202b\\u202c\\u202d\\u202ez"},
      {"a\xe2\x81\xa6\xe2\x81\xa7\xe2\x81\xa8\xe2\x81\xa9z", "a\\u2066\\u2067\\u2068\\u2069z"},
      // Neighbours that are ordinary text stay.
      {"\xe2\x80\xa7\xe2\x80\xaf\xe2\x81\xa5\xe2\x81\xaa", "\xe2\x80\xa7\xe2\x80\xaf\xe2\x81\xa5\xe2\x81\xaa"},
      {"\xe2\x80\x94 \xe6\x97\xa5\xe6\x9c\xac", "\xe2\x80\x94 \xe6\x97\xa5\xe6\x9c\xac"},
  };
  for (const auto& [in, out] : cases) {
    EXPECT_EQ(text::VisibleText(in), out) << in;
    EXPECT_EQ(text::VisibleText(in, false), out) << in;
  }
  EXPECT_TRUE(text::IsHiddenLayoutCharacter("\xe2\x80\xae"));
  EXPECT_FALSE(text::IsHiddenLayoutCharacter("\xe2\x80"));
  EXPECT_FALSE(text::IsHiddenLayoutCharacter("\xe2\x80\xae!"));
}

}  // namespace
