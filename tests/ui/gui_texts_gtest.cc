// The texts of the programs with windows (TavUI's and TavWin's tables) against the shipped
// English language file, both ways: every key has an English text with the same conversions,
// and the sections hold no key the tables do not know.
#include <gtest/gtest.h>

#include "app/app_texts.h"
#include "core/tav_xml.h"
#include "tests/core/language_test_support.h"
#include "ui/ui_texts.h"

namespace {

constexpr char kShippedEnglish[] = TAV_SOURCE_DIR "/lang/lang.en-us.xml";

TEST(GuiTexts, ShippedEnglishCoversTheWindowsTables) {
  CTavXml doc(1);
  ASSERT_EQ(doc.Load(kShippedEnglish), kXmlOk);
  for (const tav::LanguageTable& t : tav::ui::ui_language_tables()) {
    ASSERT_NO_FATAL_FAILURE(tav::test_support::expect_section_matches_table(doc, t));
  }
  for (const tav::LanguageTable& t : tav::app::app_language_tables()) {
    ASSERT_NO_FATAL_FAILURE(tav::test_support::expect_section_matches_table(doc, t));
  }
}

}  // namespace
