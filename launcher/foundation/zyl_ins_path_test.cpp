/*
 * Pins down the path rules and the UTF-8/UTF-16 conversions with tables of inputs and expected
 * results, touching no files. Expected paths are compared as normalised text, and the construction
 * and move tests check rootEnd too, since text and root have to agree. Most loops print the input
 * on failure to identify the row.
 */
#include "launcher/foundation/zyl_ins_path.h"

#include <gtest/gtest.h>

#include "launcher/foundation/zyl_ins_file.h"

namespace {

TEST(ZYLInsPath, Construction) {
  struct Case {
    std::string input;
    std::string text;
    std::int64_t rootEnd;
  };
  // The rows with a lone quote differ on purpose: a single one vanishes, a double one stays. The
  // NUL row passes its length of 3, since a string built from the bare literal would stop after
  // "a".
  const Case cases[] = {
      {"\"/a//b/\"", "/a/b", 0},
      {"/", "/", 0},
      {"///", "/", 0},
      {"'", "", -1},
      {"\"", "\"", -1},
      {"'a/b'", "a/b", -1},
      {"a//b///c//", "a/b/c", -1},
      {"\"'x'\"", "'x'", -1},  // at most one pair of quotes is removed
      {"C:\\dir", "C:\\dir", -1},  // a backslash is an ordinary character here
      {std::string("a\0b", 3), "", -1},
  };
  for (const auto& c : cases) {
    const ZYLInsPath path(c.input);
    EXPECT_EQ(path.text, c.text) << c.input;
    EXPECT_EQ(path.rootEnd, c.rootEnd) << c.input;
  }
}

TEST(ZYLInsPath, ParentAndFileName) {
  struct Case {
    std::string input;
    std::string parent;
    std::string fileName;
  };
  // The root and a bare name both have an empty parent, but "/a" has "/": climbing an absolute
  // path passes through the root before it ends.
  const Case cases[] = {
      {"/", "", ""},          {"/a", "/", "a"},      {"/srv/share/dir/f.txt", "/srv/share/dir", "f.txt"},
      {"a/b", "a", "b"},      {"name", "", "name"},  {"", "", ""},
  };
  for (const auto& c : cases) {
    const ZYLInsPath path(c.input);
    EXPECT_EQ(path.GetParent().text, c.parent) << c.input;
    EXPECT_EQ(path.GetFileName(), c.fileName) << c.input;
  }
}

TEST(ZYLInsPath, JoinAndMove) {
  // The component's trailing slash goes because the joined text is normalised as a whole; joining
  // onto "/" likewise leaves a single slash.
  EXPECT_EQ((ZYLInsPath("/a") / "b/").text, "/a/b");
  EXPECT_EQ((ZYLInsPath("/") / "b").text, "/b");
  // Joined onto nothing, a component stays relative instead of naming the root.
  const ZYLInsPath joined = ZYLInsPath() / "x";
  EXPECT_EQ(joined.text, "x");
  EXPECT_EQ(joined.rootEnd, -1);
  ZYLInsPath appended("a");
  appended.Append(ZYLInsPath("b//c"));
  EXPECT_EQ(appended.text, "a/b/c");
  ZYLInsPath source("/x/y");
  ZYLInsPath moved(std::move(source));
  EXPECT_EQ(moved.text, "/x/y");
  EXPECT_TRUE(source.IsEmpty());  // NOLINT(bugprone-use-after-move): the source is left empty
  EXPECT_EQ(source.rootEnd, -1);
}

TEST(ZYLInsPath, MakeRelative) {
  struct Case {
    std::string base;
    std::string target;
    std::string result;
  };
  // An empty result has several causes: equal absolute paths, an empty target, or one path with a
  // root and one without. From "/a/b" to "/x" nothing is common, so both components become "..".
  const Case cases[] = {
      {"/a/b", "/a/c/d", "../c/d"}, {"/a/b", "/x", "../../x"}, {"/", "/x", "x"},
      {"/a", "/a", ""},             {"/a", "/a/b", "b"},       {"/a/b", "/a", ".."},
      {"/a", "/", ".."},            {"a/b", "a/c", "../../a/c"}, {"/a", "b", ""},
      {"a", "/b", ""},              {"/a", "", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ZYLInsPath(c.base).MakeRelative(ZYLInsPath(c.target)).text, c.result) << c.base << " -> " << c.target;
  }
}

TEST(ZYLInsPath, LongPathIsTheNormalisedAbsoluteForm) {
  EXPECT_EQ(ZYLInsPath::ToLongPath("/a/../b"), "/b");
  EXPECT_EQ(ZYLInsPath::ToLongPath("/a/./b//c/"), "/a/b/c");
  // Climbing above the root stays at the root, while the relative text in the next check comes
  // back unchanged, ".." included.
  EXPECT_EQ(ZYLInsPath::ToLongPath("/.."), "/");
  EXPECT_EQ(ZYLInsPath::ToLongPath("rel/../x"), "rel/../x");
  EXPECT_EQ(ZYLInsPath::ToLongPathW("/a/../b"), u"/b");
  EXPECT_EQ(ZYLInsPath::ToBackslashes("a/b\\c"), "a\\b\\c");
  EXPECT_EQ(ZYLInsPath::ToForwardSlashes("a/b\\c"), "a/b/c");
}

TEST(ZYLInsPath, RequestPathsAreReadSegmentBySegment) {
  struct Case {
    std::string input;
    std::string result;
  };
  // A ".." is refused wherever it stands, even in "a/../x", which never leaves its start.
  // Separators of both kinds may be mixed, and empty or "." segments disappear.
  const Case cases[] = {
      {"icons\\app.ico", "icons/app.ico"},
      {"a\\.\\b//c\\", "a/b/c"},
      {"..\\x", ""},
      {"a\\..\\..\\x", ""},
      {"a/../x", ""},
      {"\\x", ""},
      {"/etc/passwd", ""},
      {"C:\\x", ""},
      {"", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ZYLInsPath::FromRequestPath(c.input).text, c.result) << c.input;
  }
}

TEST(ZYLInsFileText, Utf8AndUtf16) {
  struct Case {
    std::string utf8;
    std::u16string utf16;
  };
  // The number of U+FFFD follows how much of a sequence is a valid beginning. E2 82 could still
  // have become a character and gives one; after ED the byte A0 is not allowed, so ED, A0 and 80
  // give one each.
  const Case cases[] = {
      {"abc", u"abc"},
      {"\xC3\xA9t\xC3\xA9", u"\u00E9t\u00E9"},
      {"\xE2\x82\xAC", u"\u20AC"},
      {"\xF0\x9F\x98\x80", u"\U0001F600"},
      {"a\xFFz", u"a\uFFFDz"},          // a byte that is never UTF-8
      {"a\xC3z", u"a\uFFFDz"},          // a truncated sequence
      {"\xC0\xAF", u"\uFFFD\uFFFD"},    // an overlong form
      {"\xED\xA0\x80", u"\uFFFD\uFFFD\uFFFD"},  // an encoded surrogate
      {"\xE2\x82", u"\uFFFD"},          // truncated at the end
      {"", u""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ZYLInsFile::ToUtf16(c.utf8), c.utf16) << c.utf8;
  }
  EXPECT_EQ(ZYLInsFile::ToUtf8(u"\u00E9\U0001F600"), "\xC3\xA9\xF0\x9F\x98\x80");
  const char16_t loneSurrogate[] = {u'a', 0xD800, u'b', 0};
  // The literal is split before "b", since b is a hex digit and would otherwise be read as part of
  // the \xBD escape.
  EXPECT_EQ(ZYLInsFile::ToUtf8(loneSurrogate), "a\xEF\xBF\xBD" "b");
  EXPECT_EQ(ZYLInsFile::ToUtf16(static_cast<const char*>(nullptr)), u"");
  EXPECT_EQ(ZYLInsFile::ToUtf8(static_cast<const char16_t*>(nullptr)), "");
  EXPECT_EQ(ZYLInsFile::ToUtf16("ab\0cd"), u"ab");  // read up to the first NUL
}

}  // namespace
