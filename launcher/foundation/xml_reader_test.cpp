/*
 * Fixes the reader's behaviour from the outside: exact error texts with line numbers, text and
 * reference decoding, attribute order, top-level nodes and very deep input. Most tests go through
 * ParseText, which feeds a string stream to the reader, so the path that measures and loads a
 * stream is exercised too. Error cases compare the whole message, which means that a changed
 * wording, a changed line count or a different check firing first makes them fail. The writer is
 * used once, to send a parsed tree back to its text.
 */
#include "launcher/foundation/xml_reader.h"

#include <gtest/gtest.h>

#include <sstream>

#include "launcher/foundation/xml_writer.h"

namespace {

using XML::NodeType;

// The document may outlive the temporary reader and the stream, as the tree owns its nodes.
std::unique_ptr<XML::Document> ParseText(const std::string& text) {
  std::istringstream in(text);
  return XML::Reader(in).Parse();
}

// The what() text of the reading error, or "" when the text parses.
std::string ErrorOf(const std::string& text) {
  // Catches reading errors alone; a range error from a bad character reference passes through to
  // the test.
  try {
    ParseText(text);
  } catch (const XML::Exception& e) {
    return e.what();
  }
  return "";
}

// The input is a std::string so that cases can contain zero bytes, which then need an explicit
// length: \"<a/>\\n\" and two zeros make 7.
struct ErrorCase {
  std::string input;
  std::string expected;
};

TEST(XmlReader, ErrorTextsWithLines) {
  const ErrorCase cases[] = {
      {"\xEF\xBB\xBF<a/>", "Text found outside of the root Element (line 1)\n"},
      {"x\n<a/>", "Text found outside of the root Element (line 2)\n"},
      {"<a/>\nx", "Text found outside of the root Element (line 2)\n"},
      {"<a/>&amp;x", "Text found outside of the root Element (line 1)\n"},
      {"<1/>", "Malformed opening tag (line 1)\n"},
      {"<a>< b/></a>", "Malformed opening tag (line 1)\n"},
      {"<a\n x='1'\"/>", "Malformed opening tag: a. Missing closing > (line 2)\n"},
      {"<p:a/>", "Malformed opening tag: p. Missing closing > (line 1)\n"},
      {"<a x/>", "Malformed attribute: x (line 1)\n"},
      {"<a x=1/>", "Opening delimiter not found for attribute x (line 1)\n"},
      {"<a x=\"<\"/>", "Closing delimiter not found for attribute x (line 1)\n"},
      {"<a x='v\"/>", "Closing delimiter not found for attribute x (line 1)\n"},
      {"<a x='v", "Closing delimiter not found for attribute x (line 1)\n"},
      {"<a/>\n\n<b/>", "Unexpected opening tag b after end of XML tree (line 3)\n"},
      {"<a></ a>", "Malformed closing tag (line 1)\n"},
      {"<a></a b>", "Malformed closing tag: a (line 1)\n"},
      {"</a>", "Closing tag for a is not open (line 1)\n"},
      {"<a>\n<c>\n</b>", "Unexpected closing tag: b instead of c (line 3)\n"},
      {"<a><b>\n", "Not all opened tags are closed (2 remaining) (line 2)\n"},
      {"<a><!-- unclosed </a> -->", "Not all opened tags are closed (1 remaining) (line 1)\n"},
      {std::string("<a/>\n\0\0", 7),
       "Buffer too long. Make sure the file was opened in binary mode (line 2)\n"},
      {std::string("<a/> \0x", 7),
       "Buffer too long. Make sure the file was opened in binary mode (line 1)\n"},
      {"<", "Unexpected end of file (line 1)\n"},
      {"<a", "Unexpected end of file (line 1)\n"},
      {"<a x", "Unexpected end of file (line 1)\n"},
      {"<a x=", "Unexpected end of file (line 1)\n"},
      {"<a x='v'", "Unexpected end of file (line 1)\n"},
      {"<a/", "Unexpected end of file (line 1)\n"},
      {"<a></", "Unexpected end of file (line 1)\n"},
      {"<a></a", "Unexpected end of file (line 1)\n"},
      {"<a>&", "Unexpected end of file (line 1)\n"},
      {"<a>&#", "Unexpected end of file (line 1)\n"},
      {"<a>&#x4", "Unexpected end of file (line 1)\n"},
      {"<a>&#0;</a>", "Unexpected character ';' found in character reference (line 1)\n"},
      {"<a>&#x;</a>", "Unexpected character ';' found in character reference (line 1)\n"},
      {"<a>&#X41;</a>", "Unexpected character 'X' found in character reference (line 1)\n"},
      {"<a>&#4a;</a>", "Unexpected character 'a' found in character reference (line 1)\n"},
      {"<a x='&#;'/>", "Unexpected character ';' found in character reference (line 1)\n"},
      {"<a>&copy;</a>", "Unknown reference starting with c (line 1)\n"},
      {"<a>&AMP;</a>", "Unknown reference starting with A (line 1)\n"},
      {"<a>& </a>", "Unknown reference starting with   (line 1)\n"},
      // A named reference counts only when a byte follows it.
      {"<a/>&amp;", "Unknown reference starting with a (line 1)\n"},
      // Line feeds in declarations, instructions, comments, attributes and
      // tags are all counted.
      {"<?pi\n?>\n<!DOCTYPE\nx>\n<!--\n-->\n<a\nx='1\n'\n>\n</b>",
       "Unexpected closing tag: b instead of a (line 11)\n"},
      // An internal subset is cut at its first '>'.
      {"<!DOCTYPE a [<!ENTITY e 'x'>]><a/>", "Text found outside of the root Element (line 1)\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ErrorOf(c.input), c.expected) << c.input;
  }
}

TEST(XmlReader, ReferencesWithoutUtf8FormAreRangeErrors) {
  // The values are one past the last code point, a surrogate half, and two numbers too long for 32
  // bits. The long ones would pass as some valid character if the reader let them wrap around.
  for (const std::string input : {"<a>&#x110000;</a>", "<a>&#xD800;</a>", "<a>&#99999999999999999999;</a>",
                                  "<a v='&#xFFFFFFFFF;'/>"}) {
    try {
      ParseText(input);
      // Reached when nothing was thrown. It records the failure without leaving the test, so the
      // remaining inputs still run.
      ADD_FAILURE() << input;
    } catch (const XML::Exception& e) {
      ADD_FAILURE() << input << ": " << e.what();
    } catch (const std::range_error& e) {
      EXPECT_STREQ(e.what(), "bad conversion") << input;
    }
  }
}

TEST(XmlReader, TextKeepsItsBytesAndDecodesReferences) {
  struct Case {
    std::string input;
    std::string text;
  };
  // The decimal 128512 is 0x1F600 and takes four bytes in UTF-8, while 0xe9 takes two. A CDATA
  // section is treated as a declaration cut at its first '>', so \"x\" is lost and \"y]]>\"
  // remains as text. Carriage returns are kept as they stand.
  const Case cases[] = {
      {"<a>\n  hi\n</a>", "\n  hi\n"},
      {"<a>&#x41;&#66;&amp;</a>", "AB&"},
      {"<a>&quot;&apos;&lt;&gt;&amp;</a>", "\"'<>&"},
      {"<a>&#xe9;&#x20AC;&#128512;</a>", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"},
      {"<a> x\r\n y </a>", " x\r\n y "},
      {"<a>&#32;x</a>", " x"},
      {"<a><![CDATA[x>y]]></a>", "y]]>"},
      {std::string("<a>\0\x01\xff</a>", 10), std::string("\0\x01\xff", 3)},
  };
  for (const auto& c : cases) {
    const auto doc = ParseText(c.input);
    const auto children = doc->root->GetChildren();
    ASSERT_EQ(children.size(), 1u) << c.input;
    EXPECT_EQ(children[0]->GetType(), NodeType::Text);
    EXPECT_EQ(children[0]->GetName(), c.text) << c.input;
  }
}

TEST(XmlReader, BlankTextIsDroppedEvenFromReferences) {
  // The references decode to a space and a tab, and with the line feed the text is blank, so no
  // node is made. The case \"&#32;x\" above keeps its space because the text as a whole is not
  // blank.
  EXPECT_TRUE(ParseText("<a>&#32;&#x9;\n</a>")->root->GetChildren().empty());
}

TEST(XmlReader, AttributesInDocumentOrderWithDuplicates) {
  const auto doc =
      ParseText("<a\tb='1' a = \"x &lt;\n y\" b='2'\r\nc=\"it's\"\n/>");
  EXPECT_EQ(doc->root->GetAttributes(),
            (std::vector<XML::Attribute>{{"b", "1"}, {"a", "x <\n y"}, {"b", "2"}, {"c", "it's"}}));
  // With b given as 1 and then 2, a lookup by name finds the first.
  EXPECT_EQ(doc->root->GetAttribute("b", ""), "1");
}

TEST(XmlReader, TreeAndTopLevelNodes) {
  const auto doc = ParseText(
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<!--before-->\n<!DOCTYPE m>"
      "<m v='1'>\n  <!-- in -->\n  <\xC3\xA9l-1.x_/>text<d><f/></d>\n</m>\n<!--after-->\n");
  ASSERT_TRUE(doc->root);
  EXPECT_EQ(doc->root->GetName(), "m");
  // The instruction and the document type leave no node, so the two comments and the root remain.
  ASSERT_EQ(doc->nodes.size(), 3u);
  EXPECT_EQ(doc->nodes[0]->GetName(), "before");
  EXPECT_EQ(doc->nodes[1], doc->root);
  EXPECT_EQ(doc->nodes[2]->GetName(), "after");

  const auto children = doc->root->GetChildren();
  // The blank text between the children is dropped. What remains is the comment, the element with
  // the accented name, the text and d.
  ASSERT_EQ(children.size(), 4u);
  EXPECT_EQ(children[0]->GetType(), NodeType::Comment);
  EXPECT_EQ(children[0]->GetName(), " in ");
  EXPECT_EQ(children[1]->GetName(), "\xC3\xA9l-1.x_");
  EXPECT_EQ(children[2]->GetName(), "text");
  EXPECT_EQ(children[3]->GetName(), "d");
  // Index 1 among the element children is d, since the comment and the text are not counted there.
  EXPECT_EQ(doc->root->GetChildElements()[1]->GetChildElements()[0]->GetName(), "f");
}

TEST(XmlReader, DocumentsWithoutRoot) {
  // Input without any element is no error: empty, blank or comment-only text gives a document with
  // a null root.
  for (const std::string input : {"", " \r\n\t", "<?xml version='1.0'?>\n<!--only-->\n"}) {
    const auto doc = ParseText(input);
    EXPECT_FALSE(doc->root) << input;
  }
  EXPECT_EQ(ParseText("<?xml version='1.0'?><!--only-->")->nodes.size(), 1u);
}

TEST(XmlReader, FailedStreamIsRefused) {
  std::istringstream in("<a/>");
  in.setstate(std::ios::failbit);
  try {
    // The constructor itself must throw; the input is never parsed.
    XML::Reader reader(in);
    FAIL();
  } catch (const XML::Exception&) {
    FAIL() << "no line is given for an unreadable stream";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Cannot read XML data");
  }
}

// A stream whose measured size is larger than what it delivers, as a file
// opened in text mode with carriage-return line ends is on Windows.
class ShortReadBuffer : public std::stringbuf {
 public:
  explicit ShortReadBuffer(const std::string& text) : std::stringbuf(text, std::ios::in) {}

 protected:
  // After a seek to the end, the reported position (and so tellg) is two
  // bytes beyond the bytes the buffer holds.
  pos_type seekoff(off_type off, std::ios::seekdir dir, std::ios::openmode which) override {
    // A call to tellg arrives here as a seek by 0 from the current position. It must not change
    // m_atEnd, or the seek to the end just before it would be forgotten.
    const bool reportCurrent = dir == std::ios::cur && off == 0;
    if (!reportCurrent) {
      m_atEnd = dir == std::ios::end;
    }
    const pos_type pos = std::stringbuf::seekoff(off, dir, which);
    // A failed seek gives -1 and is passed on unchanged, as adding 2 would turn it into a
    // valid-looking position.
    return m_atEnd && pos != pos_type(-1) ? pos + off_type(2) : pos;
  }

 private:
  // Set by a seek to the end and cleared by a seek elsewhere, so the extra two bytes show up in
  // the measured size and not after the return to the start.
  bool m_atEnd = false;
};

TEST(XmlReader, ShortReadIsReportedAsTextMode) {
  ShortReadBuffer buffer("<a>\n</a>\n");
  std::istream in(&buffer);
  try {
    XML::Reader(in).Parse();
    FAIL();
  } catch (const XML::Exception& e) {
    EXPECT_STREQ(e.what(), "Buffer too long. Make sure the file was opened in binary mode (line 3)\n");
  }
}

TEST(XmlReader, WrittenDocumentsReadBackUnchanged) {
  // The text already has the writer's own layout, two spaces per level and no line feed at the
  // end. The reader keeps neither the declaration nor the blank text, so the writer has to produce
  // both again for the comparison to hold.
  const std::string text =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<m a=\"&quot;&amp;\" b=\"2\">\n"
      "  <!-- c -->\n  <d n=\"x\">\n    <f h=\"&lt;&gt;\"/>\n  </d>\n  <t>a &lt; b</t>\n</m>";
  const auto doc = ParseText(text);
  EXPECT_EQ(XML::Writer().ToString(*doc->root, true), text);
}

TEST(XmlReader, DeepNestingDoesNotExhaustTheStack) {
  // Deep enough that one call frame per level in parsing, cloning or freeing would be likely to
  // overflow a usual stack.
  constexpr int kDepth = 200000;
  std::string text;
  for (int i = 0; i < kDepth; ++i) {
    text += "<n>";
  }
  for (int i = 0; i < kDepth; ++i) {
    text += "</n>";
  }
  auto doc = ParseText(text);
  auto copy = doc->root->Clone();
  // The original goes first, so the copy is freed without any help from the tree it was made from.
  doc.reset();
  copy.reset();

  // Cuts the last \"</n>\", which is 4 bytes, and leaves exactly the outermost element open.
  text.resize(text.size() - 4);
  EXPECT_EQ(ErrorOf(text), "Not all opened tags are closed (1 remaining) (line 1)\n");
}

}  // namespace
