// The program's own resources on Windows: every text of both tables in both
// languages, read back from the image exactly as the catalog holds it, and no
// fallback to another language when one is asked for by name.
#ifdef _WIN32

#include <gtest/gtest.h>

#include <utility>

#include "messages/catalog_tables.h"
#include "platform/resources/resources.h"

namespace {

TEST(Resources, EveryStringTableTextInBothLanguages) {
  for (const auto& e : catalog::STRING_TABLE) {
    for (const auto& [language, text] : {std::pair{catalog::STRING_LANGUAGE_ENGLISH, e.english},
                                         std::pair{catalog::STRING_LANGUAGE_JAPANESE, e.japanese}}) {
      WString loaded;
      ASSERT_TRUE(resources::LoadStringResource(e.id, language, loaded)) << e.id << " " << language;
      EXPECT_EQ(loaded, WString(text)) << e.id << " " << language;
    }
    WString loaded;
    // The English strings are the neutral entries, not US English ones.
    EXPECT_FALSE(resources::LoadStringResource(e.id, LANG_ENGLISH_US, loaded)) << e.id;
  }
}

TEST(Resources, EveryMessageTableTextInBothLanguages) {
  for (const auto& e : catalog::MESSAGE_TABLE) {
    for (const auto& [language, text] : {std::pair{catalog::MESSAGE_LANGUAGE_ENGLISH, e.english},
                                         std::pair{catalog::MESSAGE_LANGUAGE_JAPANESE, e.japanese}}) {
      WString loaded;
      ASSERT_TRUE(resources::LoadMessageResource(e.id, language, loaded)) << std::hex << e.id << " " << language;
      EXPECT_EQ(loaded, WString(text)) << std::hex << e.id << " " << language;
    }
    WString loaded;
    EXPECT_FALSE(resources::LoadMessageResource(e.id, 0x0407, loaded)) << std::hex << e.id;
  }
}

TEST(Resources, UnknownIdsAreNotFound) {
  WString loaded;
  // 100 and 125 share blocks with table strings; 0xFFFF's block has none.
  for (UINT id : {100u, 125u, 0xFFFFu, 0x10065u}) {
    EXPECT_FALSE(resources::LoadStringResource(id, catalog::STRING_LANGUAGE_ENGLISH, loaded)) << id;
  }
  // 0x40000002 lies between two ids of the table; 0xC0000BB9 next to the last block's.
  for (DWORD id : {0x40000002u, 0xC0000004u, 0xC0000BB9u, 0x00000001u}) {
    EXPECT_FALSE(resources::LoadMessageResource(id, catalog::MESSAGE_LANGUAGE_ENGLISH, loaded)) << std::hex << id;
  }
}

}  // namespace

#endif
