// The XML tree: elements with ordered attributes and ordered children,
// comments and text nodes, all held by shared pointers. A child has no link to
// its parent. The media manifests, the media checker's report and the
// installer's report are built and read as such trees.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace XML {

class Element;

// The kind of a node, as GetType returns it.
enum class NodeType : int {
  Element = 0,
  Comment = 1,
  Text = 2,
  // Childless sibling elements kept together (ElementRun).
  ElementRun = 3,
};

class Node {
 public:
  Node(const Node&) = delete;
  Node& operator=(const Node&) = delete;

  // A deep copy as a new shared node.
  virtual std::shared_ptr<Node> Clone() const = 0;
  virtual ~Node() = default;
  virtual NodeType GetType() const = 0;

  // An element's name, or the content of a comment or text node.
  std::string GetName() const { return m_text; }

 protected:
  friend class Writer;

  explicit Node(std::string text) : m_text(std::move(text)) {}

  std::string m_text;
};

using NodePtr = std::shared_ptr<Node>;
using ElementPtr = std::shared_ptr<Element>;
using Attribute = std::pair<std::string, std::string>;

class Element final : public Node {
 public:
  static ElementPtr Create(std::string name);

  explicit Element(std::string name) : Node(std::move(name)) {}
  // Frees the subtree without recursion, so a tree nested arbitrarily deep
  // (as hostile input can make it) does not exhaust the stack.
  ~Element() override;

  // Deep copy; attributes are set one by one with SetAttribute, so a name the
  // element holds twice is held once in the copy, at its first place, with
  // its last value.
  NodePtr Clone() const override;
  NodeType GetType() const override { return NodeType::Element; }

  // Replaces the value of the first attribute with that name, or appends the
  // pair at the end.
  void SetAttribute(const std::string& name, const std::string& value);
  void SetAttribute(const std::string& name, const char* value);
  // The value of the first attribute with that name, or the default.
  std::string GetAttribute(const std::string& name, const std::string& defaultValue) const;
  // The value of the first attribute with that name, without a copy; null
  // when there is none. Valid until the element's attributes change.
  const std::string* FindAttribute(const std::string& name) const;
  std::vector<Attribute> GetAttributes() const { return m_attributes; }
  std::size_t AttributeCount() const { return m_attributes.size(); }

  void AddChild(NodePtr node) { m_children.push_back(std::move(node)); }
  std::vector<NodePtr> GetChildren() const { return m_children; }
  // The same without a copy; valid until the children change.
  const std::vector<NodePtr>& GetChildrenView() const { return m_children; }
  // The child elements only, in order; comments and text nodes are skipped,
  // and so are elements kept in runs (ElementRun).
  std::vector<ElementPtr> GetChildElements() const;
  // The number of child elements, those kept in runs included.
  std::size_t ChildElementCount() const;

 private:
  friend class Writer;
  friend class Reader;

  // The reader keeps every attribute it reads, names held twice included.
  void AppendAttribute(std::string name, std::string value) {
    m_attributes.emplace_back(std::move(name), std::move(value));
  }

  std::vector<Attribute> m_attributes;
  std::vector<NodePtr> m_children;
};

class Comment final : public Node {
 public:
  static std::shared_ptr<Comment> Create(std::string content);
  explicit Comment(std::string content) : Node(std::move(content)) {}
  NodePtr Clone() const override;
  NodeType GetType() const override { return NodeType::Comment; }
};

// A run of character data, references already decoded.
class Text final : public Node {
 public:
  static std::shared_ptr<Text> Create(std::string content);
  explicit Text(std::string content) : Node(std::move(content)) {}
  NodePtr Clone() const override;
  NodeType GetType() const override { return NodeType::Text; }
};

}  // namespace XML
