// Writes an element tree as indented UTF-8 XML text. Attributes are written in
// ascending byte order of their written form, text sticks to the tags around
// it, and blank text nodes write nothing. The elements of a run (ElementRun)
// are written as the childless elements they stand for.
#pragma once

#include <functional>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "launcher/foundation/xml_element.h"

namespace XML {

// Escapes the five markup bytes (" & ' < >) with their predefined entities;
// every other byte is kept as it is.
std::string EscapeText(std::string_view text);

class ElementRun;

class Writer {
 public:
  Writer() = default;

  // Writes the declaration and the tree; no line feed ends the text.
  void Write(std::ostream& stream, const Element& element);
  // The same text; without the declaration it starts with the element's start
  // tag.
  std::string ToString(const Element& element, bool withDeclaration);
  // The same text, given to `sink` in pieces of about 64 KiB as it is
  // written: a large tree is serialised (and hashed) without its whole text
  // in memory.
  void ToPieces(const Element& element, bool withDeclaration,
                const std::function<void(const std::string& piece)>& sink);

 private:
  void AppendLineBreak(std::string& out) const;
  using AttributeView = std::pair<std::string_view, std::string_view>;
  void AppendStartTag(std::string& out, const std::string& name, const std::vector<AttributeView>& attributes) const;
  void AppendStartTag(std::string& out, const Element& element) const;
  // Writes the run's elements; `flush` passes on a full piece.
  void AppendRun(std::string& out, const ElementRun& run, const std::function<void()>& flush);
  void AppendComment(std::string& out, const std::string& content);
  void AppendText(std::string& out, const std::string& content);

  std::string m_indent = "  ";
  int m_level = 1;
  NodeType m_lastWritten = NodeType::Element;
};

}  // namespace XML
