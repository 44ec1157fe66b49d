// Reads XML text held whole in memory into an element tree, in one pass.
// No namespaces, no document type definitions, no CDATA sections, and no
// entities beyond the five predefined ones and numeric character references.
// Errors carry the line at which they were found.
#pragma once

#include <cstddef>
#include <istream>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "launcher/foundation/xml_element.h"

namespace XML {

// A reading error: what() is the error text, " (line ", the line number and
// ")" followed by a line feed.
class Exception : public std::runtime_error {
 public:
  Exception(const std::string& text, std::size_t line);
};

// A parsed document: the root element (null when the input holds no element)
// and the top-level nodes in document order: the root and the comments before
// and after it. Processing instructions and declarations are not kept.
struct Document {
  ElementPtr root;
  std::vector<NodePtr> nodes;
};

class Reader {
 public:
  // Reads the whole stream into memory; a stream already failed throws
  // std::runtime_error("Cannot read XML data").
  explicit Reader(std::istream& stream);
  // Reads the text itself, without a copy.
  explicit Reader(std::string text) : m_input(std::move(text)) {}

  // Keeps the elements named `name` that are written as empty-element tags
  // inside an element named `parentName` in runs (ElementRun) instead of one
  // node each: a long list of such elements is held compactly. Neighbours
  // with the same attribute names in the same order share a run. Call before
  // Parse.
  void KeepInRuns(std::string parentName, std::string name) {
    m_runParent = std::move(parentName);
    m_runName = std::move(name);
  }

  // Parses the input. Throws Exception on malformed input, and
  // std::range_error("bad conversion") for a character reference that names
  // no Unicode scalar value.
  std::unique_ptr<Document> Parse();

 private:
  bool AtEnd() const { return m_position >= m_input.size(); }
  char Current() const { return m_input[m_position]; }
  [[noreturn]] void Fail(const std::string& text) const;
  // The current byte, failing with "Unexpected end of file" past the input.
  char Need() const;
  void Advance();
  void SkipWhiteSpace();
  // Moves past the first occurrence of the terminator and returns the bytes
  // before it; without one, returns the rest of the input and stops at its end.
  std::string ReadUntil(const std::string& terminator);
  std::string ReadName();
  void ReadReference(std::string& out);
  void SettleText();
  void ReadStartTag(Document& document);
  // Adds a childless element to the run that ends the parent's children, or
  // to a new one.
  static void AddToRun(Element& parent, Element& element);
  void ReadEndTag();
  void ReadCommentOrDeclaration(Document& document);
  void CheckTrailingBytes(std::size_t rawStart) const;

  std::string m_input;
  std::size_t m_position = 0;
  std::size_t m_line = 1;
  // Open elements, innermost last; they are owned by the document's tree.
  std::vector<Element*> m_open;
  std::string m_text;
  std::string m_runParent;
  std::string m_runName;
};

}  // namespace XML
