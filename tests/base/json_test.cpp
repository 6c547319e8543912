/*
 * Pins down the exact text the JSON writer gives for the model records, and what the reader does
 * to a record. The write tests compare whole outputs, or search for a fragment when the rest of
 * the record is not the point. The read tests often parse several texts into the same object,
 * because the values left by one step are the starting point of the next; reordering those steps
 * changes what is tested.
 */
#include "base/json.h"

#include <gtest/gtest.h>

#include "updater/model.h"

namespace kelvo {
namespace {

using json::compact;
using json::indented;
using json::parse;

TEST(JsonWrite, DeclarationOrderAndOmitIfEmpty) {
  // An empty Compression is left out, while the false preserve is still written, so omission is a
  // property of the field and not of empty values in general.
  File gz{.Path = "system/l2.exe",
          .Size = 3,
          .SHA256 = "a",
          .Archive = "objects/b.gz",
          .ArchiveSize = 5,
          .ArchiveSHA256 = "b"};
  EXPECT_EQ(compact(gz),
            R"({"path":"system/l2.exe","size":3,"sha256":"a","archive":"objects/b.gz",)"
            R"("archiveSize":5,"archiveSha256":"b","preserve":false})");
  File zst = gz;
  zst.Compression = "zstd";
  // Thirty characters end just after the opening quote of the path value, enough to show that
  // compression, once set, comes first.
  EXPECT_EQ(compact(zst).substr(0, 30), R"({"compression":"zstd","path":")");

  ServerCard card{.ID = 2, .Status = "open"};
  EXPECT_EQ(compact(card),
            R"({"id":2,"name":"","rate":0,"status":"open","startDate":"","obtDate":"","url":""})");
  // Animated is optional: unset it is omitted, but a set false must appear, so the writer tests
  // presence and not the value.
  card.Animated = false;
  EXPECT_NE(compact(card).find(R"("url":"","animated":false})"), std::string::npos);

  Config c{.Schema = 1};
  EXPECT_EQ(compact(c),
            R"({"schema":1,"profiles":null,"news":null,"launcher":{"version":"","url":"",)"
            R"("sha256":"","size":0}})");
  // An empty but present Interface is written in full, with its own lists as null.
  c.Interface = InterfaceConfig{};
  std::string withInterface = compact(c);
  EXPECT_NE(withInterface.find(R"("size":0},"interface":{"servers":null,"links":null,)"
                               R"("sidebarCollapsed":false}})"),
            std::string::npos)
      << withInterface;
}

TEST(JsonWrite, NullVersusEmptyListsAndMaps) {
  UploadSettings u;
  EXPECT_EQ(compact(u),
            R"({"afterPack":false,"includeConfig":false,"selected":"","servers":null})");
  // Bases is made present and empty while Exclude stays absent, so one output shows both [] and
  // null.
  PackRequest p;
  p.Bases = List<std::string>::emptyList();
  EXPECT_NE(compact(p).find(R"("bases":[],"exclude":null)"), std::string::npos);
  Manifest m;  // a new manifest starts with a present, empty file list
  EXPECT_NE(compact(m).find(R"("bases":null,"files":[])"), std::string::npos);
  // Adding to an absent list makes it present.
  List<std::string> l;
  l.push_back("x");
  EXPECT_FALSE(l.null());
  Settings s;
  s.Folders = Map<std::string>::emptyMap();
  EXPECT_NE(compact(s).find(R"("folders":{})"), std::string::npos);
}

TEST(JsonWrite, MapKeysSortedByBytes) {
  SourceCheckReport r;
  // Order is by raw byte, not by alphabet: Z is 0x5A and precedes c at 0x63, and é starts with
  // 0xC3, after every ASCII key.
  r.PatchFiles = {{"interlude", 2}, {"classic", 10}, {"Zeta", 1}, {"\xc3\xa9", 4}};
  EXPECT_NE(compact(r).find(R"("patchFiles":{"Zeta":1,"classic":10,"interlude":2,"é":4})"),
            std::string::npos);
}

TEST(JsonWrite, StringEscapes) {
  struct Case {
    std::string in, out;
  };
  // Bytes that are not valid UTF-8 become one U+FFFD each, so the three bytes of an encoded
  // surrogate give three. The literals around \xff are split because a hex escape would otherwise
  // take the following b as another digit.
  const Case cases[] = {
      {"https://a/?x=1&y=<2>", R"("https://a/?x=1\u0026y=\u003c2\u003e")"},
      {"q\"b\\s/", R"("q\"b\\s/")"},
      {"\n\r\t\b\f", R"("\n\r\t\b\f")"},
      {std::string("\x01\x1f\x7f", 3), "\"\\u0001\\u001f\x7f\""},
      {"\xe2\x80\xa8|\xe2\x80\xa9", R"("\u2028|\u2029")"},
      {"Привет ✓ 😀", "\"Привет ✓ 😀\""},
      {"a\xff"
       "b",
       "\"a\xef\xbf\xbd"
       "b\""},                                                       // stray byte
      {"\xe2\x82", "\"\xef\xbf\xbd\xef\xbf\xbd\""},                  // truncated sequence
      {"\xed\xa0\x80", "\"\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\""},  // encoded surrogate
      {"\xc0\xaf", "\"\xef\xbf\xbd\xef\xbf\xbd\""},                  // overlong
  };
  for (const auto& c : cases) {
    // Calling the string method directly tests the escaping alone, without a record around it.
    json::Writer w(false);
    w.string(c.in);
    EXPECT_EQ(w.take(), c.out) << c.in;
  }
}

TEST(JsonWrite, IndentedForm) {
  Manifest m{.CompressionPreset = "zstd-balanced",
             .Schema = 2,
             .Profile = "classic",
             .Kind = "patch",
             .Version = "2026.12.15"};
  m.Files.push_back(File{.Compression = "zstd",
                         .Path = "a",
                         .Size = 1,
                         .SHA256 = "s",
                         .Archive = "objects/x.zst",
                         .ArchiveSize = 2,
                         .ArchiveSHA256 = "x"});
  // A present but empty list stays on one line as [] even in the indented form.
  m.Bases = List<std::string>::emptyList();
  EXPECT_EQ(indented(m),
            "{\n"
            "  \"compressionPreset\": \"zstd-balanced\",\n"
            "  \"schema\": 2,\n"
            "  \"profile\": \"classic\",\n"
            "  \"kind\": \"patch\",\n"
            "  \"version\": \"2026.12.15\",\n"
            "  \"bases\": [],\n"
            "  \"files\": [\n"
            "    {\n"
            "      \"compression\": \"zstd\",\n"
            "      \"path\": \"a\",\n"
            "      \"size\": 1,\n"
            "      \"sha256\": \"s\",\n"
            "      \"archive\": \"objects/x.zst\",\n"
            "      \"archiveSize\": 2,\n"
            "      \"archiveSha256\": \"x\",\n"
            "      \"preserve\": false\n"
            "    }\n"
            "  ]\n"
            "}");
  Envelope e{.Payload = "cGF5bG9hZA==", .Signature = "c2ln"};
  EXPECT_EQ(indented(e), "{\n  \"payload\": \"cGF5bG9hZA==\",\n  \"signature\": \"c2ln\"\n}");
  Settings s;
  s.Folders = {{"classic", "/games/c"}};
  EXPECT_NE(indented(s).find("\"folders\": {\n    \"classic\": \"/games/c\"\n  },"),
            std::string::npos);
}

TEST(JsonRead, MemberNamesCaseAndDuplicates) {
  Bootstrap b;
  // Names match in any letter case, and the unknown member is skipped together with its nested
  // values.
  ASSERT_TRUE(parse(R"({"ConfigURL":"https://x/a","PUBLICKEY":"k","other":[1,{"a":null}]})", b));
  EXPECT_EQ(b.ConfigURL, "https://x/a");
  EXPECT_EQ(b.PublicKey, "k");
  // Later duplicate wins; an exact match is preferred over a folded one only
  // for choosing the field, the order of members still decides the value.
  ASSERT_TRUE(parse(R"({"configUrl":"first","configUrl":"second"})", b));
  EXPECT_EQ(b.ConfigURL, "second");

  Envelope e;
  ASSERT_TRUE(parse(R"({"Payload":"p","Signature":"s"})", e));
  EXPECT_EQ(e.Payload, "p");
}

TEST(JsonRead, MergeAndNullRules) {
  Settings s{.Selected = "interlude",
             .Folders = {{"interlude", "/own"}},
             .Concurrent = 4,
             .Cache = true,
             .Language = "ru",
             .AfterLaunch = "minimize"};
  // Map members are merged by key, so interlude survives next to classic. A null leaves the number
  // and the string as they were, unlike the map below, which null makes absent.
  ASSERT_TRUE(parse(R"({"folders":{"classic":"/c"},"concurrent":null,"language":null})", s));
  EXPECT_EQ(s.Folders.size(), 2u);
  EXPECT_EQ(s.Folders["interlude"], "/own");
  EXPECT_EQ(s.Folders["classic"], "/c");
  EXPECT_EQ(s.Concurrent, 4);
  EXPECT_TRUE(s.Cache);  // absent member keeps the default
  EXPECT_EQ(s.Language, "ru");
  ASSERT_TRUE(parse(R"({"folders":null})", s));
  EXPECT_TRUE(s.Folders.null());

  PackRequest p;
  // Lists are replaced, not merged: a and b are gone after reading c.
  p.Exclude = {"a", "b"};
  ASSERT_TRUE(parse(R"({"exclude":["c"]})", p));
  EXPECT_EQ(p.Exclude, List<std::string>({"c"}));
  ASSERT_TRUE(parse(R"({"exclude":[]})", p));
  EXPECT_FALSE(p.Exclude.null());
  EXPECT_TRUE(p.Exclude.empty());
  ASSERT_TRUE(parse(R"({"exclude":null})", p));
  EXPECT_TRUE(p.Exclude.null());

  Config c;
  c.Interface = InterfaceConfig{.SidebarCollapsed = true};
  ASSERT_TRUE(parse(R"({"interface":{"links":{"a":"b"}}})", c));
  ASSERT_TRUE(c.Interface);
  EXPECT_TRUE(c.Interface->SidebarCollapsed);  // merged into the existing value
  // Null clears the optional Interface, while for the plain launcher record it is merely accepted.
  ASSERT_TRUE(parse(R"({"interface":null,"launcher":null})", c));
  EXPECT_FALSE(c.Interface);

  ServerCard card;
  ASSERT_TRUE(parse(R"({"animated":false})", card));
  ASSERT_TRUE(card.Animated.has_value());
  EXPECT_FALSE(*card.Animated);
  ASSERT_TRUE(parse(R"({"animated":null})", card));
  EXPECT_FALSE(card.Animated.has_value());
}

TEST(JsonRead, StringsAndUnicode) {
  News n;
  ASSERT_TRUE(parse(R"({"title":"a\u0026b \u003c\/ \ud83d\ude00 \u00e9","text":"\ud800x"})", n));
  EXPECT_EQ(n.Title, "a&b </ 😀 é");
  EXPECT_EQ(n.Text, "\xef\xbf\xbdx");
  // An ordinary literal is needed here, since a raw one would pass the text \xff and not the byte.
  ASSERT_TRUE(parse("{\"url\":\"a\xff\xe2\x82z\"}", n));
  EXPECT_EQ(n.URL, "a\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbdz");  // one per bad byte

  // Round trip of every escaped form.
  News all{.Title = "<&>\xe2\x80\xa8\"\\\x01 Юникод", .URL = "https://h/?a=1&b=2"};
  News back;
  ASSERT_TRUE(parse(indented(all), back));
  EXPECT_EQ(back, all);
}

TEST(JsonRead, Failures) {
  // The integer that overflows is one above the largest signed 64-bit value. The length 13 counts
  // the 12 visible characters plus the zero byte, which must be rejected as trailing data.
  const std::string bad[] = {
      "",
      "nul",
      R"({"schema":"1"})",  // text into integer
      R"({"schema":1.0})",  // not an integer
      R"({"schema":1e2})",
      R"({"schema":9223372036854775808})",  // overflow
      R"({"profiles":{}})",                 // object into list
      R"({"launcher":[]})",                 // array into record
      R"({"news":[{"title":5}]})",
      R"({"schema":1,})",
      R"({"schema":1} x)",
      std::string("{\"schema\":1}\0", 13),
      R"({"news":"\x"})",
      "{\"news\":\"a\nb\"}",  // raw control character
      R"({"schema":01})",
      R"([1,2])",
  };
  for (const auto& text : bad) {
    // A new record for each text keeps a partly read one from affecting the next.
    Config c;
    auto s = parse(text, c);
    ASSERT_FALSE(s) << text;
    EXPECT_NE(s.error().message().find("JSON"), std::string::npos);
  }
  Config c;
  EXPECT_TRUE(parse(R"({"schema":-0,"unknown":{"deep":[1.5e-3,true,null,"x"]}})", c));
  // A bare null is accepted as a whole document, with spaces around it.
  EXPECT_TRUE(parse(" null ", c));

  // The unclosed brackets are invalid anyway; what matters is that deep nesting under an unknown
  // member returns an error and does not exhaust the stack.
  std::string deep(100000, '[');
  EXPECT_FALSE(parse(R"({"x":)" + deep, c));
}

}  // namespace
}  // namespace kelvo
