// Letter case in names: the simple (one to one) lower-case mapping that every
// comparison of paths and names ignoring case goes through.
#include "base/text.h"

#include <gtest/gtest.h>

#include <string_view>

namespace kelvo {
namespace {

TEST(LowerText, Table) {
  struct Case {
    const char* name;
    std::string_view text;
    std::string_view lower;
  };
  const Case cases[] = {
      {"ASCII", "Kelvo Updater.EXE [42]_@", "kelvo updater.exe [42]_@"},
      {"Latin-1", "ÀÉÎÕÜÝÞ àéü", "àéîõüýþ àéü"},
      // × lies between Ö and Ø, ÷ between ö and ø; ß has no one-letter
      // upper case.
      {"Latin-1 signs without case", "×÷ßÿ", "×÷ßÿ"},
      {"Latin Extended", "ĀăŸİ", "āăÿi"},
      {"Greek", "ΩΜΈΓΑ ΆΉΊΌΎΏ", "ωμέγα άήίόύώ"},
      // One to one: Σ lowers to σ wherever it stands, and the final form ς
      // is a lower-case letter of its own that stays.
      {"Greek sigma", "ΟΔΟΣ οδος", "οδοσ οδος"},
      {"Cyrillic", "ЁЛКА Привет ЂЉЊ", "ёлка привет ђљњ"},
      {"without case", "中文 ٣ € 😀", "中文 ٣ € 😀"},
      {"bytes that are not UTF-8", "\xff" "A\xc3" "B\xc3", "\xff" "a\xc3" "b\xc3"},
      {"empty", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(lowerText(c.text), c.lower);
    std::string appended = "Kept:";
    appendLower(appended, c.text);
    EXPECT_EQ(appended, "Kept:" + std::string(c.lower));
  }
}

TEST(EqualFold, Table) {
  struct Case {
    std::string_view a, b;
    bool equal;
  };
  const Case cases[] = {
      {"Kelvo.EXE", "kelvo.exe", true},
      {"ÄRGER.ini", "ärger.INI", true},
      {"ΩΜΈΓΑ", "ωμέγα", true},
      {"ΟΔΟΣ", "οδοσ", true},
      {"ΟΔΟΣ", "οδος", false},
      {"ΜΈΓΑ", "ΜΕΓΑ", false},  // an accent is not letter case
      {"КЛИЕНТ", "клиент", true},
      {"Ёлка", "елка", false},
      {"STRASSE", "straße", false},  // one letter never becomes two
      {"中文", "中文", true},
      {"a\xff", "A\xff", true},
      {"a\xff", "a\xfe", false},
      {"kelvo", "kelvo ", false},
      {"", "", true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(equalFold(c.a, c.b), c.equal) << c.a << " / " << c.b;
    EXPECT_EQ(equalFold(c.b, c.a), c.equal) << c.b << " / " << c.a;
  }
}

}  // namespace
}  // namespace kelvo
