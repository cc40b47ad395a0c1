#pragma once
// HTML for the web tools: pages parsed by the standard HTML parsing rules (gumbo), a small CSS
// selector matcher for what the result-page readers need, and the reduction of a page to
// readable text.
//
// Selectors understood: lists ("a, b"), descendant (" ") and child (">") combinators, and
// compounds of a type or "*", ".class", "#id" and attribute tests ([x], [x=v], [x^=v], [x$=v],
// [x*=v], [x~=v], values bare or quoted). Anything else fails to compile.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"

namespace agent {

class HtmlSelector {
 public:
  // Error: "CSS selector parse error".
  static core::Result<HtmlSelector> compile(std::string_view text);
  ~HtmlSelector();
  HtmlSelector(HtmlSelector&&) noexcept;
  HtmlSelector& operator=(HtmlSelector&&) noexcept;

  struct Compiled;
  const Compiled& compiled() const { return *c_; }

 private:
  explicit HtmlSelector(std::unique_ptr<Compiled> c);
  std::unique_ptr<Compiled> c_;
};

// A parsed page. Elements are handles into it, valid while it lives.
class HtmlDocument {
 public:
  using Element = const void*;

  // A complete document: html, head and body are supplied when the page lacks them.
  static HtmlDocument parse(std::string_view html);
  // A piece of markup parsed in the context of a body element; root() is its html element.
  static HtmlDocument parse_fragment(std::string_view html);
  ~HtmlDocument();
  HtmlDocument(HtmlDocument&&) noexcept;
  HtmlDocument& operator=(HtmlDocument&&) noexcept;

  Element root() const;
  Element body() const;  // the first body element, or nullptr

  // Every matching element of the document, in document order.
  std::vector<Element> select_all(const HtmlSelector& selector) const;
  // The first match, in document order, among the descendants of scope (scope itself excluded).
  Element select_first(Element scope, const HtmlSelector& selector) const;

  struct Impl;

 private:
  explicit HtmlDocument(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// All text under the element, in document order, joined with nothing inserted or removed
// (script and style contents included).
std::string element_text(HtmlDocument::Element element);
// The attribute's value as parsed (character references decoded), or nothing.
std::optional<std::string> element_attribute(HtmlDocument::Element element, std::string_view name);

// Readable text of a page: the body's text with a line break before each block element
// (p, div, br, h1-h6, li, tr), script, style, noscript, iframe and svg left out, lines trimmed,
// empty ones dropped, cut to the first 8192 characters.
std::string html_to_text(std::string_view html);
// The same, reading a prefix of first_prefix bytes first and growing it while it cannot yet tell
// the result: a prefix is taken only where it gives the whole page's text by construction (its
// text reaches the cut and no table, template, select or frameset is open at its end), else the
// whole page is parsed. The answer is always the whole page's; the size only changes the cost.
std::string html_to_text(std::string_view html, std::size_t first_prefix);
// The same walk over a fragment (blockquote also starts a line), not cut.
std::string html_fragment_to_text(std::string_view html);

}  // namespace agent
