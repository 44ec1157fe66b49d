/*
 * Parses XML in a single loop over m_input, with m_position as the cursor and m_line following the
 * line feeds passed. Parse looks at the current byte: markup goes to the tag, comment or
 * instruction readers, while plain text and decoded references gather in m_text until the next
 * markup settles them into the innermost open element. Nesting lives in the m_open stack instead
 * of in recursion, so depth costs heap and not call stack. Whoever moves the cursor over a line
 * feed must count it, since Advance does not.
 */
#include "launcher/foundation/xml_reader.h"

#include "launcher/foundation/xml_element_run.h"
#include "platform/utf8.h"

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <string_view>
#include <utility>

namespace XML {

namespace {

// Works on single bytes: bytes of 0x80 and above pass, so a name may start with a UTF-8 letter,
// apart from the two values excluded here. A colon is refused here and in IsNameByte, so a
// prefixed name such as p:a ends after p.
bool IsNameStart(char c) {
  const auto b = static_cast<unsigned char>(c);
  return (b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z') || b == '_' ||
         (b >= 0x80 && b != 0x97 && b != 0xB7);
}

bool IsNameByte(char c) {
  const auto b = static_cast<unsigned char>(c);
  return (b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z') || (b >= '0' && b <= '9') ||
         b == '_' || b == '-' || b == '.' || b >= 0x80;
}

bool IsWhiteSpace(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

// Also true for empty text, so tags that touch each other produce no text node.
bool IsBlankOnly(std::string_view text) {
  return std::all_of(text.begin(), text.end(), IsWhiteSpace);
}

// Returns -1 for a byte that is no digit of the base; 'a' gives 10 in hexadecimal and -1 in
// decimal.
int DigitValue(char c, bool hex) {
  if (c >= '0' && c <= '9') {
    return c - '0';
  }
  if (hex && c >= 'a' && c <= 'f') {
    return c - 'a' + 10;
  }
  if (hex && c >= 'A' && c <= 'F') {
    return c - 'A' + 10;
  }
  return -1;
}

// Appends the UTF-8 form of a code point. Values above 0x10FFFF and the
// surrogate halves have none.
void AppendUtf8(std::string& out, std::uint32_t code) {
  if (code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) {
    throw std::range_error("bad conversion");
  }
  Utf8::Append(out, code);
}

// The name includes its semicolon, so one comparison checks both the word and its end: \"lt;\"
// matches, \"ltx\" does not.
struct NamedReference {
  std::string_view name;
  char value;
};

constexpr NamedReference kNamedReferences[] = {
    {"quot;", '"'}, {"apos;", '\''}, {"lt;", '<'}, {"gt;", '>'}, {"amp;", '&'},
};

}  // namespace

Exception::Exception(const std::string& text, std::size_t line)
    : std::runtime_error(text + " (line " + std::to_string(line) + ")\n") {}

Reader::Reader(std::istream& stream) {
  if (!stream) {
    throw std::runtime_error("Cannot read XML data");
  }
  // The buffer has the measured size; when the stream delivers fewer bytes
  // the rest stays zero, which the parse reports at the end.
  stream.seekg(0, std::ios::end);
  // A failed tellg gives -1, which leads to the branch that reads without knowing the size.
  const std::streamoff size = stream.tellg();
  if (size >= 0) {
    m_input.assign(static_cast<std::size_t>(size), '\0');
    stream.seekg(0, std::ios::beg);
    stream.read(m_input.data(), static_cast<std::streamsize>(size));
  } else {
    // A stream that cannot be measured (a pipe) is read to its end.
    stream.clear();
    m_input.assign(std::istreambuf_iterator<char>(stream), std::istreambuf_iterator<char>());
  }
}

void Reader::Fail(const std::string& text) const {
  throw Exception(text, m_line);
}

char Reader::Need() const {
  if (AtEnd()) {
    Fail("Unexpected end of file");
  }
  return Current();
}

void Reader::Advance() {
  ++m_position;
}

void Reader::SkipWhiteSpace() {
  while (!AtEnd() && IsWhiteSpace(Current())) {
    if (Current() == '\n') {
      ++m_line;
    }
    Advance();
  }
}

// Counts the line feeds of the skipped bytes and of the terminator, so callers must not count them
// again.
std::string Reader::ReadUntil(const std::string& terminator) {
  std::size_t end = m_input.find(terminator, m_position);
  std::size_t next = end == std::string::npos ? m_input.size() : end + terminator.size();
  if (end == std::string::npos) {
    end = m_input.size();
  }
  std::string skipped = m_input.substr(m_position, end - m_position);
  m_line += static_cast<std::size_t>(
      std::count(m_input.begin() + static_cast<std::ptrdiff_t>(m_position),
                 m_input.begin() + static_cast<std::ptrdiff_t>(next), '\n'));
  m_position = next;
  return skipped;
}

// Takes the first byte without looking at it: callers have already tested it with IsNameStart.
std::string Reader::ReadName() {
  const std::size_t start = m_position;
  Advance();
  while (!AtEnd() && IsNameByte(Current())) {
    Advance();
  }
  return m_input.substr(start, m_position - start);
}

// Starts just after the '&' and appends the decoded bytes to out, which is an attribute value or
// the gathered text. On return the cursor is behind the semicolon.
void Reader::ReadReference(std::string& out) {
  const char first = Need();
  if (first == '#') {
    Advance();
    const bool hex = Need() == 'x';
    if (hex) {
      Advance();
    }
    // Saturates just above the Unicode range, so an overlong number fails
    // as out of range instead of wrapping around.
    constexpr std::uint32_t kTooLarge = 0x110000;
    std::uint32_t value = 0;
    for (;;) {
      const char c = Need();
      // A semicolon ends the number once it is above zero. For \"&#;\" and \"&#0;\" the value is
      // still 0, so the semicolon falls through to the digit check and is reported as an
      // unexpected character.
      if (c == ';' && value != 0) {
        Advance();
        break;
      }
      const int digit = DigitValue(c, hex);
      if (digit < 0) {
        Fail(std::string("Unexpected character '") + c + "' found in character reference");
      }
      // The largest step is 0x110000 * 16 + 15 = 0x110000F, which fits in 32 bits, so the product
      // cannot wrap before min cuts it back.
      value = std::min<std::uint32_t>(value * (hex ? 16 : 10) + static_cast<std::uint32_t>(digit),
                                      kTooLarge);
      Advance();
    }
    AppendUtf8(out, value);
    return;
  }
  for (const auto& reference : kNamedReferences) {
    // A named reference counts only when at least one byte follows it.
    if (m_input.compare(m_position, reference.name.size(), reference.name) == 0 &&
        m_position + reference.name.size() < m_input.size()) {
      out += reference.value;
      m_position += reference.name.size();
      return;
    }
  }
  Fail(std::string("Unknown reference starting with ") + first);
}

// Called before each piece of markup, so text on both sides of a comment becomes two nodes.
// Blankness is judged after references are decoded, and blank text is dropped even outside the
// root.
void Reader::SettleText() {
  if (!IsBlankOnly(m_text)) {
    if (m_open.empty()) {
      Fail("Text found outside of the root Element");
    }
    m_open.back()->AddChild(Text::Create(std::move(m_text)));
  }
  // Needed after the move as well, because a moved-from string has no specified content and the
  // next text is appended to it.
  m_text.clear();
}

void Reader::ReadStartTag(Document& document) {
  const std::string name = ReadName();
  ElementPtr element = Element::Create(name);
  SkipWhiteSpace();
  while (IsNameStart(Need())) {
    std::string attributeName = ReadName();
    SkipWhiteSpace();
    if (Need() != '=') {
      Fail("Malformed attribute: " + attributeName);
    }
    Advance();
    SkipWhiteSpace();
    const char delimiter = Need();
    if (delimiter != '"' && delimiter != '\'') {
      Fail("Opening delimiter not found for attribute " + attributeName);
    }
    Advance();
    std::string value;
    // A '<' also stops the loop, so a forgotten closing quote is reported near its tag instead of
    // swallowing the following markup up to the next quote.
    while (!AtEnd() && Current() != delimiter && Current() != '<') {
      if (Current() == '&') {
        Advance();
        // The decoded bytes go straight into the value and are not looked at again, so \"&quot;\"
        // cannot end the value and \"&lt;\" does not stop the loop.
        ReadReference(value);
        continue;
      }
      if (Current() == '\n') {
        ++m_line;
      }
      value += Current();
      Advance();
    }
    if (AtEnd() || Current() != delimiter) {
      Fail("Closing delimiter not found for attribute " + attributeName);
    }
    Advance();
    SkipWhiteSpace();
    // Appends without looking for an equal name, so a repeated attribute is kept in its place.
    element->AppendAttribute(std::move(attributeName), std::move(value));
  }

  // Taken before the element is moved into the tree. It is used below for an element that stays
  // open, and such an element is never put in a run, so its parent or the document still owns it.
  Element* placed = element.get();
  // The attribute loop stopped at a byte: the end of the input is not reached.
  const bool emptyElement = Current() == '/';
  // Four conditions must hold: an empty-element tag, a run name that was set, a matching name, and
  // an open parent of the right name. \"<File></File>\" fails the first and becomes a node, as it
  // could still receive children.
  if (emptyElement && !m_runName.empty() && name == m_runName && !m_open.empty() &&
      m_open.back()->m_text == m_runParent) {
    AddToRun(*m_open.back(), *element);
  } else if (!m_open.empty()) {
    m_open.back()->AddChild(std::move(element));
  } else if (document.root) {
    Fail("Unexpected opening tag " + name + " after end of XML tree");
  } else {
    // The root is shared between both members, so the first assignment copies the pointer and the
    // second moves it.
    document.root = element;
    document.nodes.push_back(std::move(element));
  }
  if (emptyElement) {
    Advance();
  }
  if (Need() != '>') {
    Fail("Malformed opening tag: " + name + ". Missing closing >");
  }
  Advance();
  if (!emptyElement) {
    m_open.push_back(placed);
  }
}

// Empties the element's attribute list by moving the strings out; the caller drops the element
// afterwards.
void Reader::AddToRun(Element& parent, Element& element) {
  std::vector<std::string> names;
  std::vector<std::string> values;
  names.reserve(element.m_attributes.size());
  values.reserve(element.m_attributes.size());
  for (auto& [name, value] : element.m_attributes) {
    names.push_back(std::move(name));
    values.push_back(std::move(value));
  }
  ElementRun* run = nullptr;
  // Looks at the last child alone, which keeps document order: a comment, text or other element in
  // between forces a new run.
  if (!parent.m_children.empty() && parent.m_children.back()->GetType() == NodeType::ElementRun) {
    run = static_cast<ElementRun*>(parent.m_children.back().get());
    if (run->GetName() != element.m_text || run->AttributeNames() != names) run = nullptr;
  }
  if (run == nullptr) {
    // The names can be given away here because the comparison above is finished with them.
    auto created = ElementRun::Create(element.m_text, std::move(names));
    run = created.get();
    parent.AddChild(std::move(created));
  }
  run->Append(values);
}

void Reader::ReadEndTag() {
  Advance();
  if (!IsNameStart(Need())) {
    Fail("Malformed closing tag");
  }
  const std::string name = ReadName();
  SkipWhiteSpace();
  if (Need() != '>') {
    Fail("Malformed closing tag: " + name);
  }
  if (m_open.empty()) {
    Fail("Closing tag for " + name + " is not open");
  }
  // Tags must close in reverse order of opening, so comparing with the innermost open element is
  // enough.
  if (name != m_open.back()->m_text) {
    Fail("Unexpected closing tag: " + name + " instead of " + m_open.back()->m_text);
  }
  m_open.pop_back();
  Advance();
}

void Reader::ReadCommentOrDeclaration(Document& document) {
  Advance();
  // With the input ending right after \"<!\" the comparison sees an empty range and simply
  // differs, so this goes the declaration way.
  if (m_input.compare(m_position, 2, "--") != 0) {
    // A declaration, cut at its first '>' whatever it holds.
    ReadUntil(">");
    return;
  }
  m_position += 2;
  // An unclosed comment keeps the rest of the input as its content.
  auto comment = Comment::Create(ReadUntil("-->"));
  if (!m_open.empty()) {
    m_open.back()->AddChild(std::move(comment));
  } else {
    document.nodes.push_back(std::move(comment));
  }
}

// Looks at the raw bytes and not at m_text, so that zero bytes left from a short read are told
// apart from real text after the root.
void Reader::CheckTrailingBytes(std::size_t rawStart) const {
  const std::size_t first = m_input.find_first_not_of(" \t\r\n", rawStart);
  if (first == std::string::npos) {
    return;
  }
  if (m_input[first] == '\0') {
    Fail("Buffer too long. Make sure the file was opened in binary mode");
  }
  Fail("Text found outside of the root Element");
}

std::unique_ptr<Document> Reader::Parse() {
  // The input itself is not consumed, so resetting the cursor and the gathered state lets a second
  // call start from the beginning.
  m_position = 0;
  m_line = 1;
  m_open.clear();
  m_text.clear();
  auto document = std::make_unique<Document>();
  // Start of the raw bytes after the last markup or reference.
  std::size_t rawStart = 0;
  while (!AtEnd()) {
    const char c = Current();
    if (c == '<') {
      SettleText();
      Advance();
      const char next = Need();
      if (IsNameStart(next)) {
        ReadStartTag(*document);
      } else if (next == '/') {
        ReadEndTag();
      } else if (next == '!') {
        ReadCommentOrDeclaration(*document);
      } else if (next == '?') {
        Advance();
        ReadUntil("?>");
      } else {
        Fail("Malformed opening tag");
      }
      // Moved forward after each markup and reference but not after plain text, so at the end it
      // marks where the last stretch of plain text begins.
      rawStart = m_position;
    } else if (c == '&') {
      Advance();
      ReadReference(m_text);
      rawStart = m_position;
    } else {
      // A run of plain text up to the next markup or reference.
      std::size_t end = m_input.find_first_of("<&", m_position);
      if (end == std::string::npos) {
        end = m_input.size();
      }
      const std::string_view run(m_input.data() + m_position, end - m_position);
      m_line += static_cast<std::size_t>(std::count(run.begin(), run.end(), '\n'));
      // Appends, because a reference splits plain text: \"a&amp;b\" arrives in three parts and
      // must become one node.
      m_text += run;
      m_position = end;
    }
  }
  // Checked before the trailing bytes, so text after an unclosed tag is reported as the missing
  // close.
  if (!m_open.empty()) {
    Fail("Not all opened tags are closed (" + std::to_string(m_open.size()) + " remaining)");
  }
  CheckTrailingBytes(rawStart);
  m_text.clear();
  return document;
}

}  // namespace XML
