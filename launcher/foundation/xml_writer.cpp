/*
 * Turns an element tree into indented XML text. Write and ToString both end in ToPieces, which
 * walks the tree, appends to one buffer and hands that buffer to a sink each time it has grown to
 * 64 KiB. Two members carry the layout from step to step: m_level sets the indent, and
 * m_lastWritten, when it is Text, suppresses the next line break. ToPieces resets both, so one
 * Writer can write tree after tree, but it cannot write two at the same time.
 */
#include "launcher/foundation/xml_writer.h"

#include <algorithm>
#include <string_view>
#include <vector>

#include "launcher/foundation/xml_element_run.h"

namespace XML {

namespace {

constexpr std::string_view kDeclaration = R"(<?xml version="1.0" encoding="UTF-8"?>)";

bool IsBlankOnly(const std::string& text) {
  // An empty text counts as blank too, because the search finds nothing in it.
  return text.find_first_not_of(" \t\r\n") == std::string::npos;
}

}  // namespace

std::string EscapeText(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    // Working byte by byte is sound for UTF-8: every byte of a multi-byte character is 0x80 or
    // above, so none can match a case here.
    switch (c) {
      case '"': out += "&quot;"; break;
      case '&': out += "&amp;"; break;
      case '\'': out += "&apos;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      default: out += c; break;
    }
  }
  return out;
}

void Writer::Write(std::ostream& stream, const Element& element) {
  const std::string text = ToString(element, true);
  stream.write(text.data(), static_cast<std::streamsize>(text.size()));
}

void Writer::AppendLineBreak(std::string& out) const {
  out += '\n';
  // The loop starts at 1 because the outermost level is 1 and has no indent; level 3 gives two
  // indents, four spaces.
  for (int i = 1; i < m_level; ++i) {
    out += m_indent;
  }
}

void Writer::AppendStartTag(std::string& out, const std::string& name,
                            const std::vector<AttributeView>& attributes) const {
  out += '<';
  out += name;
  // The written forms are sorted as whole texts, so the equals sign takes part
  // in the order ("id2" before "id").
  std::vector<std::string> written;
  written.reserve(attributes.size());
  for (const auto& [attributeName, value] : attributes) {
    std::string form = " ";
    form += attributeName;
    form += "=\"";
    form += EscapeText(value);
    form += '"';
    written.push_back(std::move(form));
  }
  // Each form starts with the same space, so the names decide first: ' id2="3"' precedes ' id="4"'
  // because '2' (0x32) is below '=' (0x3D).
  std::sort(written.begin(), written.end());
  for (const auto& attribute : written) {
    out += attribute;
  }
}

void Writer::AppendStartTag(std::string& out, const Element& element) const {
  std::vector<AttributeView> attributes;
  attributes.reserve(element.m_attributes.size());
  for (const auto& [name, value] : element.m_attributes) {
    attributes.emplace_back(name, value);
  }
  AppendStartTag(out, element.m_text, attributes);
}

void Writer::AppendRun(std::string& out, const ElementRun& run, const std::function<void()>& flush) {
  const std::vector<std::string>& names = run.AttributeNames();
  // One vector serves the whole run: the names are the same for each element, and every slot is
  // overwritten before it is used.
  std::vector<AttributeView> attributes(names.size());
  for (std::size_t e = 0; e < run.Size(); ++e) {
    for (std::size_t a = 0; a < names.size(); ++a) {
      attributes[a] = {names[a], run.Value(e, a)};
    }
    // Only the first element of a run can stick to preceding text; after it m_lastWritten is
    // Element, so the others start on their own lines.
    if (m_lastWritten != NodeType::Text) {
      AppendLineBreak(out);
    }
    AppendStartTag(out, run.m_text, attributes);
    out += "/>";
    m_lastWritten = NodeType::Element;
    // A run is a single child in the walk of ToPieces, so without this call a long run would pile
    // up in the buffer.
    flush();
  }
}

void Writer::AppendComment(std::string& out, const std::string& content) {
  if (m_lastWritten != NodeType::Text) {
    AppendLineBreak(out);
  }
  out += "<!--";
  out += content;
  // Only the indent is added, no line break, so a content that ends in a line feed gets its "-->"
  // lined up under its "<!--".
  if (content.find_first_of("\r\n") != std::string::npos) {
    for (int i = 1; i < m_level; ++i) {
      out += m_indent;
    }
  }
  out += "-->";
  m_lastWritten = NodeType::Comment;
}

void Writer::AppendText(std::string& out, const std::string& content) {
  // Returning before m_lastWritten changes lets the next tag still start on a new line, as if the
  // blank text were not there.
  if (IsBlankOnly(content)) {
    return;
  }
  out += EscapeText(content);
  m_lastWritten = NodeType::Text;
}

std::string Writer::ToString(const Element& element, bool withDeclaration) {
  std::string text;
  ToPieces(element, withDeclaration, [&text](const std::string& piece) { text += piece; });
  return text;
}

void Writer::ToPieces(const Element& element, bool withDeclaration,
                      const std::function<void(const std::string& piece)>& sink) {
  constexpr std::size_t kPiece = 64 * 1024;
  m_level = 1;
  m_lastWritten = NodeType::Element;
  std::string out;
  if (withDeclaration) {
    out += kDeclaration;
  }

  // Open elements with the index of their next child to write; an explicit
  // stack keeps arbitrarily deep trees off the call stack.
  struct Open {
    const Element* element;
    std::size_t next;
  };
  std::vector<Open> open;

  // Writes an element's start tag; an element with children stays open.
  auto start = [&](const Element& e, bool lineBreak) {
    if (lineBreak && m_lastWritten != NodeType::Text) {
      AppendLineBreak(out);
    }
    AppendStartTag(out, e);
    // The test is for child nodes, not for output: an element whose only child is a blank text
    // still gets a start and an end tag.
    if (e.m_children.empty()) {
      out += "/>";
      m_lastWritten = NodeType::Element;
      return;
    }
    out += '>';
    ++m_level;
    // This may reallocate the stack, so a reference to an entry taken earlier must not be used
    // after start returns.
    open.push_back({&e, 0});
  };

  const std::function<void()> flushFull = [&] {
    // The size is checked between nodes, so a piece can exceed 64 KiB by the length of one text or
    // tag. The buffer is reused, so a sink must copy what it wants to keep.
    if (out.size() >= kPiece) {
      sink(out);
      out.clear();
    }
  };

  start(element, withDeclaration);
  while (!open.empty()) {
    flushFull();
    Open& top = open.back();
    if (top.next < top.element->m_children.size()) {
      const Node& child = *top.element->m_children[top.next++];
      switch (child.GetType()) {
        case NodeType::Element: start(static_cast<const Element&>(child), true); break;
        case NodeType::Comment: AppendComment(out, child.m_text); break;
        case NodeType::Text: AppendText(out, child.m_text); break;
        case NodeType::ElementRun: AppendRun(out, static_cast<const ElementRun&>(child), flushFull); break;
      }
      continue;
    }
    // The level drops before the line break so that the end tag lines up with its start tag.
    --m_level;
    if (m_lastWritten != NodeType::Text) {
      AppendLineBreak(out);
    }
    out += "</";
    out += top.element->m_text;
    out += '>';
    m_lastWritten = NodeType::Element;
    open.pop_back();
  }
  if (!out.empty()) sink(out);
}

}  // namespace XML
