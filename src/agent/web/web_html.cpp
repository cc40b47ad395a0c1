#include "agent/web/web_html.hpp"
#include "agent/web/web_html_internal.hpp"

#include <gumbo.h>
#include <sys/mman.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <unordered_map>

#include "core/strings.hpp"

namespace agent {

namespace {

// Gumbo's nodes come from an arena freed in one go: allocation is a pointer bump, and a page
// nested a hundred thousand levels deep cannot overflow the stack in gumbo's recursive free.
class Arena {
 public:
  ~Arena() {
    for (char* b : blocks_) std::free(b);
  }
  void* allocate(std::size_t n) {
    n = (n + 15) & ~std::size_t{15};
    if (n > kLarge) return fresh_block(n, false);
    if (left_ < n) {
      // The first block is of ordinary pages, enough for a small page's tree. Nothing is freed
      // before the end, so a large page takes over 10 MB: its further blocks ask for huge pages,
      // one fault for 2 MiB instead of 512 (a tenth of a 1 MB page's whole parse).
      const bool huge = bump_blocks_++ > 0;
      const std::size_t size = huge ? kHugeBlock : kFirstBlock;
      cur_ = fresh_block(size, huge);
      left_ = size;
    }
    char* p = cur_;
    cur_ += n;
    left_ -= n;
    return p;
  }

 private:
  static constexpr std::size_t kFirstBlock = 1 << 20;
  static constexpr std::size_t kHugeBlock = 2 << 20;
  static constexpr std::size_t kLarge = kFirstBlock / 4;
  char* fresh_block(std::size_t n, bool huge) {
    char* b = static_cast<char*>(huge ? std::aligned_alloc(kHugeBlock, n) : std::malloc(n));
    if (!b) std::abort();  // as gumbo's own malloc use: it cannot go on without memory
    if (huge) ::madvise(b, n, MADV_HUGEPAGE);
    blocks_.push_back(b);
    return b;
  }
  std::vector<char*> blocks_;
  char* cur_ = nullptr;
  std::size_t left_ = 0;
  unsigned bump_blocks_ = 0;
};

void* arena_alloc(void* user, std::size_t n) { return static_cast<Arena*>(user)->allocate(n); }
void arena_free(void*, void*) {}

const GumboNode* node_of(HtmlDocument::Element e) { return static_cast<const GumboNode*>(e); }

// The element's local name in lower case.
std::string_view tag_name(const GumboElement& el, std::string& scratch) {
  if (el.tag != GUMBO_TAG_UNKNOWN) return gumbo_normalized_tagname(el.tag);
  GumboStringPiece piece = el.original_tag;
  gumbo_tag_from_original_text(&piece);
  scratch = core::ascii_lower(std::string_view(piece.data, piece.length));
  return scratch;
}

const char* attribute_value(const GumboElement& el, std::string_view name) {
  for (unsigned i = 0; i < el.attributes.length; ++i) {
    const auto* a = static_cast<const GumboAttribute*>(el.attributes.data[i]);
    if (core::ascii_iequals(a->name, name)) return a->value;
  }
  return nullptr;
}

bool is_element(const GumboNode* n) { return n && (n->type == GUMBO_NODE_ELEMENT || n->type == GUMBO_NODE_TEMPLATE); }

bool is_text(const GumboNode* n) {
  return n->type == GUMBO_NODE_TEXT || n->type == GUMBO_NODE_WHITESPACE || n->type == GUMBO_NODE_CDATA;
}

// Walks the subtree below n in document order without recursion; visit(node) returns false to
// skip a node's children.
template <class Visit>
void walk_below(const GumboNode* n, Visit visit) {
  if (!is_element(n) && n->type != GUMBO_NODE_DOCUMENT) return;
  struct Frame {
    const GumboVector* children;
    unsigned next;
  };
  std::vector<Frame> stack;
  stack.push_back({n->type == GUMBO_NODE_DOCUMENT ? &n->v.document.children : &n->v.element.children, 0});
  while (!stack.empty()) {
    Frame& f = stack.back();
    if (f.next >= f.children->length) {
      stack.pop_back();
      continue;
    }
    const auto* child = static_cast<const GumboNode*>(f.children->data[f.next++]);
    if (visit(child) && is_element(child)) stack.push_back({&child->v.element.children, 0});
  }
}

// ---- selectors -----------------------------------------------------------------------------

enum class AttrOp { Exists, Equals, Prefix, Suffix, Contains, Word };

struct AttrTest {
  std::string name;
  AttrOp op = AttrOp::Exists;
  std::string value;
};

struct Compound {
  std::string type;  // empty: any
  std::vector<std::string> classes;
  std::vector<std::string> ids;
  std::vector<AttrTest> attrs;
};

// Compounds right to left: parts[0] is the subject; combinators[i] joins parts[i] to parts[i+1]
// (true: child, false: descendant).
struct Complex {
  std::vector<Compound> parts;
  std::vector<bool> child_of;
};

bool is_ident_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
         static_cast<unsigned char>(c) >= 0x80;
}

class SelectorParser {
 public:
  explicit SelectorParser(std::string_view s) : s_(s) {}

  bool parse(std::vector<Complex>& out) {
    for (;;) {
      Complex c;
      skip_ws();
      std::vector<Compound> left_to_right;
      std::vector<bool> joins;
      Compound first;
      if (!compound(first)) return false;
      left_to_right.push_back(std::move(first));
      for (;;) {
        const bool had_ws = skip_ws();
        if (at_end() || peek() == ',') break;
        bool child = false;
        if (peek() == '>') {
          ++i_;
          skip_ws();
          child = true;
        } else if (!had_ws) {
          return false;
        }
        Compound next;
        if (!compound(next)) return false;
        joins.push_back(child);
        left_to_right.push_back(std::move(next));
      }
      c.parts.assign(left_to_right.rbegin(), left_to_right.rend());
      c.child_of.assign(joins.rbegin(), joins.rend());
      out.push_back(std::move(c));
      if (at_end()) return true;
      ++i_;  // ','
    }
  }

 private:
  bool at_end() const { return i_ >= s_.size(); }
  char peek() const { return s_[i_]; }
  bool skip_ws() {
    const std::size_t start = i_;
    while (!at_end() && (peek() == ' ' || peek() == '\t' || peek() == '\n' || peek() == '\r' || peek() == '\f')) ++i_;
    return i_ != start;
  }
  std::string ident() {
    const std::size_t start = i_;
    while (!at_end() && is_ident_char(peek())) ++i_;
    return std::string(s_.substr(start, i_ - start));
  }
  bool compound(Compound& c) {
    bool any = false;
    if (!at_end() && peek() == '*') {
      ++i_;
      any = true;
    } else if (!at_end() && is_ident_char(peek())) {
      c.type = core::ascii_lower(ident());
      any = true;
    }
    while (!at_end()) {
      const char ch = peek();
      if (ch == '.' || ch == '#') {
        ++i_;
        std::string name = ident();
        if (name.empty()) return false;
        (ch == '.' ? c.classes : c.ids).push_back(std::move(name));
      } else if (ch == '[') {
        ++i_;
        AttrTest t;
        if (!attribute(t)) return false;
        c.attrs.push_back(std::move(t));
      } else {
        break;
      }
      any = true;
    }
    return any;
  }
  bool attribute(AttrTest& t) {
    skip_ws();
    t.name = core::ascii_lower(ident());
    if (t.name.empty()) return false;
    skip_ws();
    if (at_end()) return false;
    if (peek() == ']') {
      ++i_;
      return true;
    }
    const char op = peek();
    if (op == '=') {
      t.op = AttrOp::Equals;
      ++i_;
    } else {
      if (i_ + 1 >= s_.size() || s_[i_ + 1] != '=') return false;
      switch (op) {
        case '^': t.op = AttrOp::Prefix; break;
        case '$': t.op = AttrOp::Suffix; break;
        case '*': t.op = AttrOp::Contains; break;
        case '~': t.op = AttrOp::Word; break;
        default: return false;
      }
      i_ += 2;
    }
    skip_ws();
    if (at_end()) return false;
    if (peek() == '"' || peek() == '\'') {
      const char q = peek();
      const std::size_t end = s_.find(q, i_ + 1);
      if (end == std::string_view::npos) return false;
      t.value = std::string(s_.substr(i_ + 1, end - i_ - 1));
      i_ = end + 1;
    } else {
      t.value = ident();
      if (t.value.empty()) return false;
    }
    skip_ws();
    if (at_end() || peek() != ']') return false;
    ++i_;
    return true;
  }

  std::string_view s_;
  std::size_t i_ = 0;
};

bool has_word(std::string_view list, std::string_view word) {
  std::size_t i = 0;
  while (i < list.size()) {
    while (i < list.size() && (list[i] == ' ' || list[i] == '\t' || list[i] == '\n' || list[i] == '\r' || list[i] == '\f')) ++i;
    std::size_t j = i;
    while (j < list.size() && !(list[j] == ' ' || list[j] == '\t' || list[j] == '\n' || list[j] == '\r' || list[j] == '\f')) ++j;
    if (j > i && list.substr(i, j - i) == word) return true;
    i = j;
  }
  return false;
}

bool matches(const Compound& c, const GumboNode* n) {
  if (!is_element(n)) return false;
  const GumboElement& el = n->v.element;
  if (!c.type.empty()) {
    std::string scratch;
    if (tag_name(el, scratch) != c.type) return false;
  }
  if (!c.classes.empty()) {
    const char* cls = attribute_value(el, "class");
    if (!cls) return false;
    for (const auto& k : c.classes)
      if (!has_word(cls, k)) return false;
  }
  for (const auto& id : c.ids) {
    const char* v = attribute_value(el, "id");
    if (!v || id != v) return false;
  }
  for (const auto& t : c.attrs) {
    const char* raw = attribute_value(el, t.name);
    if (!raw) return false;
    const std::string_view v(raw);
    switch (t.op) {
      case AttrOp::Exists: break;
      case AttrOp::Equals:
        if (v != t.value) return false;
        break;
      case AttrOp::Prefix:
        if (t.value.empty() || !v.starts_with(t.value)) return false;
        break;
      case AttrOp::Suffix:
        if (t.value.empty() || !v.ends_with(t.value)) return false;
        break;
      case AttrOp::Contains:
        if (t.value.empty() || v.find(t.value) == std::string_view::npos) return false;
        break;
      case AttrOp::Word:
        if (!has_word(v, t.value)) return false;
        break;
    }
  }
  return true;
}

const GumboNode* element_parent(const GumboNode* n) {
  const GumboNode* p = n->parent;
  return is_element(p) ? p : nullptr;
}

// Matching with memoised "an ancestor matches the rest" answers, so that a selector with a
// descendant combinator costs time linear in the document however deep it nests.
class Matcher {
 public:
  explicit Matcher(const std::vector<Complex>& list) : list_(list), below_(list.size()) {
    for (std::size_t i = 0; i < list.size(); ++i) below_[i].resize(list[i].parts.size());
  }
  bool match(const GumboNode* n) {
    for (std::size_t i = 0; i < list_.size(); ++i)
      if (subject(i, 0, n)) return true;
    return false;
  }

 private:
  // n matches parts[k] and its ancestors the parts after it.
  bool subject(std::size_t i, std::size_t k, const GumboNode* n) {
    const Complex& c = list_[i];
    if (!matches(c.parts[k], n)) return false;
    if (k + 1 == c.parts.size()) return true;
    const GumboNode* p = element_parent(n);
    if (!p) return false;
    return c.child_of[k] ? subject(i, k + 1, p) : self_or_above(i, k + 1, p);
  }
  // p or one of its ancestors matches parts[k..].
  bool self_or_above(std::size_t i, std::size_t k, const GumboNode* p) {
    auto& memo = below_[i][k];
    std::vector<const GumboNode*> chain;
    const GumboNode* q = p;
    while (q && !memo.contains(q)) {
      chain.push_back(q);
      q = element_parent(q);
    }
    bool result = q ? memo[q] : false;
    for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
      result = result || subject(i, k, *it);
      memo[*it] = result;
    }
    return memo[p];
  }

  const std::vector<Complex>& list_;
  std::vector<std::vector<std::unordered_map<const GumboNode*, bool>>> below_;
};

}  // namespace

struct HtmlSelector::Compiled {
  std::vector<Complex> list;
};

HtmlSelector::HtmlSelector(std::unique_ptr<Compiled> c) : c_(std::move(c)) {}
HtmlSelector::~HtmlSelector() = default;
HtmlSelector::HtmlSelector(HtmlSelector&&) noexcept = default;
HtmlSelector& HtmlSelector::operator=(HtmlSelector&&) noexcept = default;

core::Result<HtmlSelector> HtmlSelector::compile(std::string_view text) {
  auto c = std::make_unique<Compiled>();
  SelectorParser p(text);
  if (!p.parse(c->list) || c->list.empty()) return core::fail("CSS selector parse error");
  return HtmlSelector(std::move(c));
}

// ---- documents -----------------------------------------------------------------------------

struct HtmlDocument::Impl {
  Arena arena;
  std::string text;  // gumbo points into the source text: this, or the caller's (borrowed)
  GumboOutput* output = nullptr;
  const GumboNode* body = nullptr;
};

HtmlDocument::HtmlDocument(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
HtmlDocument::~HtmlDocument() = default;
HtmlDocument::HtmlDocument(HtmlDocument&&) noexcept = default;
HtmlDocument& HtmlDocument::operator=(HtmlDocument&&) noexcept = default;

namespace {

std::optional<std::string> limit_nesting(std::string_view in);

// The page parsed as given, or as limit_nesting leaves it. With `borrow` gumbo reads the caller's
// text where nothing was dropped from it, which must then outlive the document.
std::unique_ptr<HtmlDocument::Impl> parse_with(std::string_view html, GumboTag context, bool borrow = false) {
  auto impl = std::make_unique<HtmlDocument::Impl>();
  std::string_view text = html;
  if (auto limited = limit_nesting(html)) {
    impl->text = std::move(*limited);
    text = impl->text;
  } else if (!borrow) {
    impl->text = std::string(html);
    text = impl->text;
  }
  GumboOptions options = kGumboDefaultOptions;
  options.allocator = arena_alloc;
  options.deallocator = arena_free;
  options.userdata = &impl->arena;
  options.max_errors = 0;
  options.fragment_context = context;
  options.fragment_namespace = GUMBO_NAMESPACE_HTML;
  impl->output = gumbo_parse_with_options(&options, text.data(), text.size());
  walk_below(impl->output->document, [&](const GumboNode* n) {
    if (impl->body) return false;
    if (is_element(n) && n->v.element.tag == GUMBO_TAG_BODY && n->v.element.tag_namespace == GUMBO_NAMESPACE_HTML) {
      impl->body = n;
      return false;
    }
    return true;
  });
  return impl;
}

// The parser's cost grows with the depth of open elements at each tag, so a page of nothing but
// unclosed tags would take hours. This pass follows the open elements roughly as the parser
// will (void, self-closing foreign and implied-end elements are not counted; an end tag closes
// up to its open namesake, and one without it is ignored) and drops start tags that would nest
// deeper than browsers build trees (512); their text stays.
constexpr std::size_t kMaxNesting = 512;

bool is_tag_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

bool uncounted(std::string_view name) {
  static constexpr std::string_view names[] = {
      "area", "base", "br", "col", "embed", "hr", "img", "input", "link", "meta", "param", "source", "track", "wbr",
      "p", "li", "dd", "dt", "option", "optgroup", "tr", "td", "th", "tbody", "thead", "tfoot", "rb", "rt", "rp",
      "rtc", "frame", "keygen", "image", "basefont", "bgsound", "html", "head", "body"};
  for (auto n : names)
    if (n == name) return true;
  return false;
}

// Roughly (this pass only counts open elements): the exact set gumbo switches its tokenizer for
// is is_raw_text_element's below.
bool is_raw_text(std::string_view name) {
  return name == "script" || name == "style" || name == "textarea" || name == "title" || name == "xmp" ||
         name == "iframe" || name == "noembed" || name == "noframes" || name == "noscript" || name == "plaintext";
}

// Nothing when no tag is dropped (the text is parsed as it is).
std::optional<std::string> limit_nesting(std::string_view in) {
  std::string out;
  std::vector<std::string> open;
  std::size_t foreign = 0;  // open svg and math elements
  std::size_t i = 0, copied = 0;
  while (i < in.size()) {
    const std::size_t lt = in.find('<', i);
    if (lt == std::string_view::npos || lt + 1 >= in.size()) break;
    i = lt + 1;
    if (in.compare(lt, 4, "<!--") == 0) {
      const std::size_t end = in.find("-->", lt + 4);
      i = end == std::string_view::npos ? in.size() : end + 3;
      continue;
    }
    const bool closing = in[i] == '/';
    const std::size_t name_at = closing ? i + 1 : i;
    if (name_at >= in.size() || !is_tag_letter(in[name_at])) continue;
    std::size_t j = name_at;
    while (j < in.size() && in[j] != '>' && in[j] != '/' && in[j] != ' ' && in[j] != '\t' && in[j] != '\n' &&
           in[j] != '\r' && in[j] != '\f')
      ++j;
    const std::string name = core::ascii_lower(in.substr(name_at, j - name_at));
    // The end of the tag: '>' outside a quoted attribute value.
    char quote = 0;
    bool after_equals = false;
    while (j < in.size()) {
      const char c = in[j];
      if (quote) {
        if (c == quote) quote = 0;
      } else if (c == '>') {
        break;
      } else if ((c == '"' || c == '\'') && after_equals) {
        quote = c;
      }
      if (!quote) after_equals = c == '=' || (after_equals && (c == ' ' || c == '\t' || c == '\n'));
      ++j;
    }
    const std::size_t tag_end = j < in.size() ? j + 1 : in.size();
    const bool self_closing = j > 0 && j < in.size() && in[j - 1] == '/';
    i = tag_end;
    if (closing) {
      for (std::size_t k = open.size(); k-- > 0;) {
        if (open[k] == name) {
          for (std::size_t m = k; m < open.size(); ++m) foreign -= open[m] == "svg" || open[m] == "math";
          open.resize(k);
          break;
        }
      }
      continue;
    }
    if (is_raw_text(name)) {
      // Their content is text to the parser, tags and all.
      const std::string end_tag = "</" + name;
      std::size_t k = tag_end;
      for (;;) {
        k = in.find("</", k);
        if (k == std::string_view::npos) break;
        if (core::ascii_iequals(in.substr(k, end_tag.size()), end_tag)) break;
        k += 2;
      }
      i = k == std::string_view::npos ? in.size() : k;
      continue;
    }
    if (uncounted(name) || (self_closing && foreign > 0)) continue;
    if (open.size() >= kMaxNesting) {
      if (copied == 0) out.reserve(in.size());
      out.append(in.substr(copied, lt - copied));
      copied = tag_end;
      continue;
    }
    open.push_back(name);
    foreign += name == "svg" || name == "math";
  }
  if (copied == 0) return std::nullopt;
  out.append(in.substr(copied));
  return out;
}

// ---- the page as the text walk reads it ---------------------------------------------------
//
// On attribute-heavy markup gumbo spends a third to a half of a parse on attributes, and the text
// walk reads none. So html_to_text parses the page with start tags' attributes left out where
// they cannot change the tree: all but font's (its color, face or size ends foreign content),
// annotation-xml's (its encoding makes an HTML integration point) and input's (type=hidden stays
// in a table); a self-closing slash stays. A tag is rewritten only where gumbo's tokenizer reads
// it as a tag too: comments, bogus comments, doctypes and end tags are lexed to the end gumbo
// finds for them and copied, and so is raw text (script, style, textarea, title, xmp, iframe,
// noembed, noframes) up to its end tag. Where that end may not be gumbo's, the rest of the page is
// copied as it is: a script holding "<!" (its escapes can move its end), and, once svg, math,
// select or frameset has begun (where gumbo may read such an element as markup, or drop its tag),
// raw text that read as markup would not end within it or would open raw text or a comment
// itself. So is the rest after CDATA, plaintext, or a NUL in a tag.

bool is_html_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

bool is_raw_text_element(std::string_view name) {
  static constexpr std::string_view names[] = {"script", "style", "textarea", "title", "xmp", "iframe", "noembed", "noframes"};
  for (auto n : names)
    if (core::ascii_iequals(n, name)) return true;
  return false;
}

// Attributes that can change the tree: they are kept.
bool keeps_attributes(std::string_view name) {
  return core::ascii_iequals(name, "font") || core::ascii_iequals(name, "annotation-xml") || core::ascii_iequals(name, "input");
}

// A tag from its '<' as gumbo's tokenizer lexes it (its name, then attributes with quoted and
// unquoted values), or nothing when the input ends inside it.
struct LexedTag {
  std::size_t name_end = 0;
  std::size_t end = 0;  // just past its '>'
  bool attributes = false;
  bool self_closing = false;
  bool nul = false;
};

std::optional<LexedTag> lex_tag(std::string_view in, std::size_t lt) {
  enum { BeforeName, Name, AfterName, BeforeValue, Quoted, Unquoted, AfterQuoted, SelfClosing } state = BeforeName;
  LexedTag tag;
  std::size_t i = lt + 1;
  if (i < in.size() && in[i] == '/') ++i;
  while (i < in.size() && !is_html_space(in[i]) && in[i] != '/' && in[i] != '>') tag.nul |= in[i++] == '\0';
  tag.name_end = i;
  char quote = 0;
  for (; i < in.size(); ++i) {
    const char c = in[i];
    tag.nul |= c == '\0';
    switch (state) {
      case BeforeName:
      case AfterName:
        if (is_html_space(c)) break;
        if (c == '/') state = SelfClosing;
        else if (c == '>') return tag.end = i + 1, tag;
        else if (c == '=' && state == AfterName) state = BeforeValue;
        else state = Name, tag.attributes = true;
        break;
      case Name:
        if (is_html_space(c)) state = AfterName;
        else if (c == '/') state = SelfClosing;
        else if (c == '=') state = BeforeValue;
        else if (c == '>') return tag.end = i + 1, tag;
        break;
      case BeforeValue:
        if (is_html_space(c)) break;
        if (c == '"' || c == '\'') state = Quoted, quote = c;
        else if (c == '>') return tag.end = i + 1, tag;
        else state = Unquoted;
        break;
      case Quoted:
        if (c == quote) state = AfterQuoted;
        break;
      case Unquoted:
        if (is_html_space(c)) state = BeforeName;
        else if (c == '>') return tag.end = i + 1, tag;
        break;
      case AfterQuoted:
        if (is_html_space(c)) state = BeforeName;
        else if (c == '/') state = SelfClosing;
        else if (c == '>') return tag.end = i + 1, tag;
        else state = BeforeName, --i;  // read again before a name
        break;
      case SelfClosing:
        if (c == '>') return tag.self_closing = true, tag.end = i + 1, tag;
        state = BeforeName, --i;
        break;
    }
  }
  return std::nullopt;
}

// Just past a comment's end from its "<!--" as gumbo finds it ("-->", "--!>", or "<!-->" and
// "<!--->" at once); npos when the input ends first.
std::size_t comment_end(std::string_view in, std::size_t lt) {
  std::size_t i = lt + 4;
  if (i < in.size() && in[i] == '>') return i + 1;
  if (i + 1 < in.size() && in[i] == '-' && in[i + 1] == '>') return i + 2;
  for (;;) {
    i = in.find("--", i);
    if (i == std::string_view::npos) return i;
    std::size_t j = i + 2;
    while (j < in.size() && in[j] == '-') ++j;  // "--->" ends it too
    if (j < in.size() && in[j] == '>') return j + 1;
    if (j + 1 < in.size() && in[j] == '!' && in[j + 1] == '>') return j + 2;
    i = j;
  }
}

// Where raw text of `name` from `from` ends, at its end tag as gumbo's tokenizer takes it ("</"
// and the name in any case, then white space, '/' or '>'); npos when none comes.
std::size_t raw_text_end(std::string_view in, std::size_t from, std::string_view name) {
  for (std::size_t k = from;; k += 2) {
    k = in.find("</", k);
    if (k == std::string_view::npos) return k;
    const std::size_t after = k + 2 + name.size();
    if (after < in.size() && core::ascii_iequals(in.substr(k + 2, name.size()), name) &&
        (is_html_space(in[after]) || in[after] == '/' || in[after] == '>'))
      return k;
  }
}

// Whether raw text, were gumbo to read it as markup, would be markup that ends within it and
// opens neither raw text nor a comment: then gumbo reaches its end tag as this pass does.
bool markup_ends_within(std::string_view raw) {
  for (std::size_t i = raw.find('<'); i != std::string_view::npos; i = raw.find('<', i)) {
    if (i + 1 >= raw.size()) return true;  // a '<' of the text
    const char next = raw[i + 1];
    if (next == '!') return false;
    if (next == '?' || (next == '/' && (i + 2 >= raw.size() || !is_tag_letter(raw[i + 2])))) {
      i = raw.find('>', i);  // a bogus comment
      if (i == std::string_view::npos) return false;
      continue;
    }
    if (!is_tag_letter(next == '/' ? raw[i + 2] : next)) {
      ++i;
      continue;
    }
    const auto tag = lex_tag(raw, i);
    if (!tag || tag->nul) return false;
    const std::string_view name = raw.substr(i + 1, tag->name_end - i - 1);
    if (next != '/' && (is_raw_text_element(name) || core::ascii_iequals(name, "plaintext"))) return false;
    i = tag->end;
  }
  return true;
}

// Start tags after which gumbo may read a raw-text element's content as markup, or drop its tag.
bool may_unmake_raw_text(std::string_view name) {
  return core::ascii_iequals(name, "svg") || core::ascii_iequals(name, "math") || core::ascii_iequals(name, "select") ||
         core::ascii_iequals(name, "frameset");
}

}  // namespace

std::optional<std::string> without_attributes(std::string_view in) {
  std::string out;
  std::size_t copied = 0, i = 0;
  bool raw_text_unsure = false;  // once svg, math, select or frameset began
  auto rewrite = [&](const LexedTag& tag) {
    if (copied == 0) out.reserve(in.size());
    out.append(in.substr(copied, tag.name_end - copied));
    out.append(tag.self_closing ? "/>" : ">");
    copied = tag.end;
  };
  while (i < in.size()) {
    const std::size_t lt = in.find('<', i);
    if (lt == std::string_view::npos || lt + 1 >= in.size()) break;
    const char next = in[lt + 1];
    if (next == '!' || next == '?' || (next == '/' && (lt + 2 >= in.size() || !is_tag_letter(in[lt + 2])))) {
      if (in.compare(lt, 4, "<!--") == 0) {
        i = comment_end(in, lt);
      } else if (in.compare(lt, 9, "<![CDATA[") == 0) {
        break;
      } else if (in.compare(lt, 3, "</>") == 0) {
        i = lt + 3;  // dropped by the tokenizer
      } else {
        i = in.find('>', lt);  // bogus comments and doctypes end at the first '>'
        if (i != std::string_view::npos) ++i;
      }
      if (i == std::string_view::npos) break;
      continue;
    }
    if (!is_tag_letter(next == '/' ? in[lt + 2] : next)) {
      i = lt + 1;  // a '<' of the text
      continue;
    }
    const auto tag = lex_tag(in, lt);
    if (!tag || tag->nul) break;
    i = tag->end;
    if (next == '/') continue;  // an end tag, as it is
    const std::string_view name = in.substr(lt + 1, tag->name_end - lt - 1);
    if (core::ascii_iequals(name, "plaintext")) break;
    if (tag->attributes && !keeps_attributes(name)) rewrite(*tag);
    raw_text_unsure = raw_text_unsure || may_unmake_raw_text(name);
    if (!is_raw_text_element(name)) continue;
    const std::size_t end = raw_text_end(in, i, name);
    if (end == std::string_view::npos) break;
    const std::string_view raw = in.substr(i, end - i);
    if (raw_text_unsure ? !markup_ends_within(raw) : core::ascii_iequals(name, "script") && raw.find("<!") != std::string_view::npos)
      break;
    i = end;
  }
  if (copied == 0) return std::nullopt;
  out.append(in.substr(copied));
  return out;
}

HtmlDocument HtmlDocument::parse(std::string_view html) { return HtmlDocument(parse_with(html, GUMBO_TAG_LAST)); }

HtmlDocument HtmlDocument::parse_fragment(std::string_view html) {
  return HtmlDocument(parse_with(html, GUMBO_TAG_BODY));
}

HtmlDocument::Element HtmlDocument::root() const { return impl_->output->root; }
HtmlDocument::Element HtmlDocument::body() const { return impl_->body; }

std::vector<HtmlDocument::Element> HtmlDocument::select_all(const HtmlSelector& selector) const {
  std::vector<Element> out;
  Matcher m(selector.compiled().list);
  walk_below(impl_->output->document, [&](const GumboNode* n) {
    if (m.match(n)) out.push_back(n);
    return true;
  });
  return out;
}

HtmlDocument::Element HtmlDocument::select_first(Element scope, const HtmlSelector& selector) const {
  const GumboNode* found = nullptr;
  if (!scope) return nullptr;
  Matcher m(selector.compiled().list);
  walk_below(node_of(scope), [&](const GumboNode* n) {
    if (found) return false;
    if (m.match(n)) found = n;
    return !found;
  });
  return found;
}

std::string element_text(HtmlDocument::Element element) {
  std::string out;
  const GumboNode* n = node_of(element);
  if (!n) return out;
  if (is_text(n)) return n->v.text.text;
  walk_below(n, [&](const GumboNode* c) {
    if (is_text(c)) out += c->v.text.text;
    return true;
  });
  return out;
}

std::optional<std::string> element_attribute(HtmlDocument::Element element, std::string_view name) {
  const GumboNode* n = node_of(element);
  if (!is_element(n)) return std::nullopt;
  if (const char* v = attribute_value(n->v.element, name)) return std::string(v);
  return std::nullopt;
}

// ---- readable text -------------------------------------------------------------------------

namespace {

bool is_skipped(const GumboElement& el) {
  switch (el.tag) {
    case GUMBO_TAG_SCRIPT:
    case GUMBO_TAG_STYLE:
    case GUMBO_TAG_NOSCRIPT:
    case GUMBO_TAG_IFRAME:
    case GUMBO_TAG_SVG: return true;
    default: return false;
  }
}

bool starts_line(const GumboElement& el, bool fragment) {
  switch (el.tag) {
    case GUMBO_TAG_P:
    case GUMBO_TAG_DIV:
    case GUMBO_TAG_BR:
    case GUMBO_TAG_H1:
    case GUMBO_TAG_H2:
    case GUMBO_TAG_H3:
    case GUMBO_TAG_H4:
    case GUMBO_TAG_H5:
    case GUMBO_TAG_H6:
    case GUMBO_TAG_LI:
    case GUMBO_TAG_TR: return true;
    case GUMBO_TAG_BLOCKQUOTE: return fragment;
    default: return false;
  }
}

void append_walk(const GumboNode* node, std::string& buf, bool fragment) {
  walk_below(node, [&](const GumboNode* n) {
    if (is_text(n)) {
      const std::string_view t = core::trim(n->v.text.text);
      if (t.empty()) return false;
      if (!buf.empty() && buf.back() != ' ' && buf.back() != '\n') buf += ' ';
      buf.append(t);
      return false;
    }
    if (!is_element(n)) return false;
    if (is_skipped(n->v.element)) return false;
    if (starts_line(n->v.element, fragment)) buf += '\n';
    return true;
  });
}

std::string tidy_lines(std::string_view buf) {
  std::string out;
  out.reserve(buf.size());
  std::size_t i = 0;
  while (i <= buf.size()) {
    std::size_t j = buf.find('\n', i);
    if (j == std::string_view::npos) j = buf.size();
    std::string_view line = buf.substr(i, j - i);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    line = core::trim(line);
    if (!line.empty()) {
      if (!out.empty()) out += '\n';
      out.append(line);
    }
    i = j + 1;
  }
  return out;
}

}  // namespace

namespace {

constexpr std::size_t kMaxChars = 8192;  // html_to_text's text is cut there

std::string readable_text(const HtmlDocument::Impl& doc) {
  std::string buf;
  if (doc.body) append_walk(doc.body, buf, false);
  else buf = element_text(doc.output->root);
  return tidy_lines(buf);
}

// The page parsed for its text: its attributes left out (without_attributes), gumbo reading the
// text `kept` holds, or the page itself, which must outlive the document.
std::unique_ptr<HtmlDocument::Impl> parse_for_text(std::string_view html, std::optional<std::string>& kept) {
  kept = without_attributes(html);
  return parse_with(kept ? std::string_view(*kept) : html, GUMBO_TAG_LAST, true);
}

// Whether a table, template, select or frameset was still open where the text parsed ends (the
// parser closed it at the end of its input, which its end position says): the rest of the page
// could then put text in front of what the prefix holds (a table's foster parenting), or read it
// by other rules. Any element in the tree counts, not only those on its last path: after an early
// `</body>` a comment goes to the html element, behind a table still open in the body.
bool open_at_cut(const HtmlDocument::Impl& doc, std::size_t parsed_size) {
  bool open = false;
  walk_below(doc.output->document, [&](const GumboNode* n) {
    if (open || !is_element(n)) return false;
    const GumboElement& el = n->v.element;
    if (el.tag_namespace == GUMBO_NAMESPACE_HTML && el.end_pos.offset >= parsed_size) {
      switch (el.tag) {
        case GUMBO_TAG_TABLE:
        case GUMBO_TAG_TEMPLATE:
        case GUMBO_TAG_SELECT:
        case GUMBO_TAG_FRAMESET: open = true; return false;
        default: break;
      }
    }
    return true;
  });
  return open;
}

}  // namespace

std::string html_to_text(std::string_view html) { return html_to_text(html, 64 * 1024); }

std::string html_to_text(std::string_view html, std::size_t first_prefix) {
  // Only the first 8192 characters are kept, and the parser builds the tree in reading order:
  // every node of a prefix's tree is where the whole page's tree has it, unless a table,
  // template, select or frameset is still open at the cut (open_at_cut), whose rules may place
  // later text in front of it. So a prefix with none open whose text holds more than 8192
  // characters before its last line (which the cut may have ended early) gives the whole page's
  // result by construction, at a fraction of the cost for a large one; any other page is parsed
  // whole.
  //
  // A prefix that failed also tells how much text the page carries per byte; the next prefix is
  // made large enough to fill at that rate (with room to spare), and when that is most of the page
  // the whole is read at once, so a page with little text costs little more than one parse.
  std::size_t len = std::max<std::size_t>(first_prefix, 1);
  std::optional<std::string> kept;
  while (len < html.size() / 2) {
    const auto doc = parse_for_text(html.substr(0, len), kept);
    std::size_t chars = 0;
    if (!open_at_cut(*doc, kept ? kept->size() : len)) {
      std::string text = readable_text(*doc);
      if (const std::size_t last_line = text.rfind('\n'); last_line != std::string::npos) {
        text.resize(last_line);
        chars = core::char_count(text);
        if (chars >= kMaxChars) return std::string(core::utf8_prefix(text, kMaxChars));
      }
    }
    const double needed = 2.0 * kMaxChars / static_cast<double>(std::max<std::size_t>(chars, 1)) * static_cast<double>(len);
    len = needed >= static_cast<double>(html.size()) ? html.size() : std::max(len * 4, static_cast<std::size_t>(needed));
  }
  return std::string(core::utf8_prefix(readable_text(*parse_for_text(html, kept)), kMaxChars));
}

std::string html_to_text_reference(std::string_view html) {
  return std::string(core::utf8_prefix(readable_text(*parse_with(html, GUMBO_TAG_LAST)), kMaxChars));
}

std::string html_fragment_to_text(std::string_view html) {
  const HtmlDocument doc = HtmlDocument::parse_fragment(html);
  std::string buf;
  append_walk(node_of(doc.root()), buf, true);
  return tidy_lines(buf);
}

}  // namespace agent
