#include "agent/web/web_html.hpp"
#include "agent/web/web_html_internal.hpp"

#include <gtest/gtest.h>

#include <random>

#include "agent/web/web_engines.hpp"
#include "agent/web/web_test_support.hpp"
#include "core/paths.hpp"

namespace {

using agent::HtmlDocument;
using agent::HtmlSelector;

using agent::testing::web_fixture;

std::size_t chars(std::string_view s) {
  std::size_t n = 0;
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

TEST(HtmlToText, BlocksInlineAndSkippedElements) {
  struct Case {
    const char* html;
    const char* text;
  } cases[] = {
      {"<p>a</p><p>b</p>", "a\nb"},
      {"<div>x<span>y</span></div>", "x y"},
      {"<p>wo<b>rd</b></p>", "wo rd"},
      {"<p>a &amp; b&nbsp;&lt;c&gt;</p>", "a & b\u00A0<c>"},
      {"<div><div><p></p><div>\n  </div></div><p> a </p></div><br><h3>b</h3>", "a\nb"},
      {"<p>keep</p><script>var s='x';</script><style>p{}</style><noscript>ns</noscript>"
       "<iframe>if</iframe><svg><text>sv</text></svg><p>end</p>",
       "keep\nend"},
      {"<ul><li>one</li><li>two</li></ul><table><tr><td>c1</td><td>c2</td></tr></table>", "one\ntwo\nc1 c2"},
      {"a<blockquote>q</blockquote>", "a q"},
      {"<html><head><title>T</title></head><body>only body</body></html>", "only body"},
      {"text without markup", "text without markup"},
      {"<p>line\r\nbreak</p>", "line\nbreak"},
  };
  for (const auto& c : cases) EXPECT_EQ(agent::html_to_text(c.html), c.text) << c.html;
}

TEST(HtmlToText, FragmentWalkerAlsoBreaksAtBlockquote) {
  EXPECT_EQ(agent::html_fragment_to_text("a<blockquote>q</blockquote>"), "a\nq");
  EXPECT_EQ(agent::html_fragment_to_text("<p>a</p><script>x</script><p>b<b>c</b></p>"), "a\nb c");
}

TEST(HtmlToText, CutsAt8192Characters) {
  std::string body;
  for (int i = 0; i < 10000; ++i) body += "汉";
  const std::string text = agent::html_to_text("<p>" + body + "</p>");
  EXPECT_EQ(chars(text), 8192u);
  EXPECT_EQ(text.size(), 8192u * 3);
  // The fragment walker is not cut.
  EXPECT_EQ(chars(agent::html_fragment_to_text("<p>" + body + "</p>")), 10000u);
}

// A prefix is read first only where it gives the whole page's text by construction; pages whose
// tree rules put later text in front of what a prefix holds are read whole. Each page's first
// 8192 characters of text lie in a long cell of a table begun before every cut, whose text
// outside the cells, after the cell, the parser moves in front of it; the table comes after an early </body>
// (and a comment, which then goes to the html element), after </html>, inside a template, or
// the cut falls in a select or a frameset.
TEST(HtmlToText, PrefixReadingGivesTheWholePagesAnswer) {
  // Longer than every prefix tried: each cut falls inside it.
  std::string words;
  for (int i = 0; words.size() < 100 * 1024; ++i) words += (i % 10 == 9 ? "<br>w" : "w") + std::to_string(i) + " ";
  std::string padding;
  while (padding.size() < 200 * 1024) padding += "<p>padding after the table</p>";
  const std::string table = "<table><tr><td>" + words + "</td></tr>moved in front</table>";
  const struct {
    const char* name;
    std::string page;
  } pages[] = {
      {"a table begun before the cut", "<p>start</p>" + table + padding},
      {"an early </body>", "<p>start</p></body>" + table + padding},
      {"an early </body> and a comment", "<p>start</p></body><!-- c -->" + table + padding},
      {"text after </html>", "<p>start</p></body></html>after html" + table + padding},
      {"text after </html> and a comment", "<p>start</p></html><!-- c -->after html" + table + padding},
      {"a table in a template", "<p>start</p><template>" + table + "</template>" + padding},
      {"a select", "<p>start</p><select><option>" + words + "</option></select><table>moved</table>" + padding},
      {"a frameset", "<frameset><noframes>" + words + "</noframes></frameset>" + padding},
  };
  for (const auto& c : pages) {
    SCOPED_TRACE(c.name);
    const std::string whole = agent::html_to_text_reference(c.page);
    ASSERT_FALSE(whole.empty());
    for (std::size_t first : {std::size_t{64}, std::size_t{1000}, std::size_t{20000}, std::size_t{64} * 1024})
      EXPECT_EQ(agent::html_to_text(c.page, first), whole) << first;
    EXPECT_EQ(agent::html_to_text(c.page), whole);
  }
  EXPECT_TRUE(agent::html_to_text(pages[0].page).starts_with("start moved in front\nw0 w1")) << pages[0].page.substr(0, 40);
}

// The text is read from the page with its attributes left out: it must be the text of the page
// as it is, also where a naive reading of tags would take markup for text or text for markup.
TEST(HtmlToText, LeavingAttributesOutNeverChangesTheText) {
  // What is left out, and what is left as it is.
  EXPECT_EQ(agent::without_attributes("<div class=\"a\" id=b data-x='c>'>x</div><br/><img src=/i/>"
                                      "<p title=t/>y</p><font color=red>f</font><input type=hidden>"),
            "<div>x</div><br/><img><p>y</p><font color=red>f</font><input type=hidden>");  // "t/" is a value
  EXPECT_EQ(agent::without_attributes("<p>plain</p>"), std::nullopt);
  EXPECT_EQ(agent::without_attributes("<b a=1></b><![CDATA[<i a=1>]]><i a=1>"), "<b></b><![CDATA[<i a=1>]]><i a=1>");
  EXPECT_EQ(agent::without_attributes("<style>p{}</style><i a=1><script>if(a<!b)</script><i a=1>"),
            "<style>p{}</style><i><script>if(a<!b)</script><i a=1>");
  const char* pages[] = {
      "<!foo <a b=\">\">shown",                               // a bogus comment ends at its first '>'
      "<!DOCTYPE html PUBLIC \"-//x>y\"><p class=a>d</p>",     // so does a doctype
      "<!--><p class=\"z\">a</p><!---><p class=z>b</p><!-- x --!><p class=q>c</p><!-- y ---><p class=r>e</p>",
      "<textarea><b class=\"x\">t</b></textarea ><p class=y>after</p>",
      "<TEXTAREA>a<b c=d></textareax><b c=d>q</TEXTAREA><p x=y>z</p>",
      "<body><title><i a=\"b\">t</i></title><p a=b>c</p>",
      "<script><!--<script></script><a b=\"--></script><p>hi</p><b c=\">tail",
      "<script>for(i=0;i<n;i++){}</script><p class=a>after the script</p>",
      "<svg><style><a b=\"</style><i c='\">x'><p>hi</p>",
      "<svg><title>icon</title></svg><style>a<b c=\"</style><i c='\">x'><p>hi</p>",
      "<select><style><a b=\"</style><i c='\">x'></select><p>hi</p>",
      "<frameset><textarea><noframes></textarea><b x=\">\">y</noframes></frameset>",
      "<svg><font color=red>out of svg</font></svg><svg><font>in svg</font></svg>",
      "<math><annotation-xml encoding=\"text/html\"><svg><font>x</font></svg><p>y</p></annotation-xml></math>",
      "<svg><rect x=1 y=2/><text>a</text></svg>b<svg><path d=\"M0\"/></svg>c<svg/>d",
      "<svg><foreignObject a=\"1\"/><p>out of svg</p></svg><svg><foreignObject a=1/><p>in svg</p></svg>",
      "<a href=/x/>in a</a> after",
      "<math><mi><![CDATA[<b x=1>]]></mi></math><p a=b>c</p>",
      "<p a=b>x<plaintext><b class=x>y</b>",
      "<p>a</p x=\">\">b</>c</ x y=\">\">d",
      "<table><tr><td a=b>c</td></tr><input type=hidden><input type=text>t</table>",
      "<p class=\"x",
  };
  for (const char* page : pages) EXPECT_EQ(agent::html_to_text(page), agent::html_to_text_reference(page)) << page;
  // A NUL inside a tag stops the rewriting (the name gumbo reads is another).
  const std::string nul = std::string("<i a=1></i><div cl") + '\0' + "ass=x>a</div><p class=y>b</p>";
  EXPECT_EQ(agent::without_attributes(nul), "<i>" + nul.substr(7));
  EXPECT_EQ(agent::html_to_text(nul), agent::html_to_text_reference(nul));

  // Pages made of such pieces at random, and the saved result pages with them put in.
  const std::string_view pieces[] = {
      "<", "</", ">", "/>", "/", "=", "\"", "'", " a=", " b=\"x>y\"", " c='q'", "<!--", "-->", "--!>", "<!-->", "<!", "<?",
      "<![CDATA[", "]]>", "</>", "</ ", "<p class=k>", "<div id=d>", "<b>", "</b>", "<table>", "<td>", "<tr>", "<svg>",
      "</svg>", "<math>", "</math>", "<mi>", "<font color=red>", "<font>", "<annotation-xml encoding=text/html>",
      "<foreignObject>", "<select>", "</select>", "<frameset>", "<noframes>", "</noframes>", "<textarea>", "</textarea>",
      "<title>", "</title>", "<style>", "</style>", "<script>", "</script>", "<xmp>", "</xmp>", "<iframe>", "</iframe>",
      "<noscript>", "<plaintext>", "<input type=hidden>", "text", " ", "\n", "&amp;", std::string_view("\0", 1)};
  std::mt19937 rng(20261225);
  for (int round = 0; round < 3000; ++round) {
    std::string page;
    for (int n = 3 + static_cast<int>(rng() % 40); n > 0; --n) page += pieces[rng() % std::size(pieces)];
    ASSERT_EQ(agent::html_to_text(page, SIZE_MAX), agent::html_to_text_reference(page)) << page;
  }
  const std::string saved[] = {web_fixture("bing.html"), web_fixture("duckduckgo_html.html"), web_fixture("sogou.html")};
  for (int round = 0; round < 150; ++round) {
    std::string page = saved[round % std::size(saved)];
    ASSERT_FALSE(page.empty());
    for (int e = 1 + static_cast<int>(rng() % 8); e > 0; --e) page.insert(rng() % page.size(), pieces[rng() % std::size(pieces)]);
    ASSERT_EQ(agent::html_to_text(page, SIZE_MAX), agent::html_to_text_reference(page)) << round;
  }
}

// Every piece of a page's text is in its text, in order, and nothing of its comments: pages are
// made of text words, markup and comments of every shape the tokenizer knows, and what they say
// is known as they are made, without any parser (so a fault shared by every reading of a page,
// such as text lost beside a comment, is seen). Long pages check the prefix reading the same way,
// as far as the cut.
TEST(HtmlToText, EveryTextOfThePageAndNoCommentIsRead) {
  // Pieces that are no text, each holding words that must not come out ("c…" for a comment's).
  const std::string_view quiet[] = {
      "<!-- c1 -->", "<!---->", "<!-->", "<!--->", "<!-- c2 --!>", "<!-- c3 -- c4 -->", "<!-- c5 <!-- c6 -->",
      "<!-- c7 > c8 -->", "<!-- c9 --->", "<!-- c10\nc11 -->", "<!--c12-->", "<!x c13>", "<?c14 ?>", "</ c15>",
      "<![CDATA[ c16 ]]>", "<!DOCTYPE c17>", "<!-- <p>c18</p> -->", "<script>c19</script>", "<style>c20{}</style>",
      "<p>", "</p>", "<div class=\"c21\">", "</div>", "<b>", "</b>", "<span title='c22 -->'>", "</span>", "<br>",
      "<h3>", "</h3>", "<ul><li>", "</li></ul>", "\n", " ", "</>"};
  std::mt19937 rng(20260211);
  const auto make = [&](std::size_t pieces, std::vector<std::string>& words) {
    std::string page;
    for (std::size_t k = 0; k < pieces; ++k) {
      if (rng() % 3 == 0) {
        words.push_back("t" + std::to_string(words.size()));
        // A word with or without blanks around it, wherever it falls.
        page += (rng() % 2 ? " " : "") + words.back() + (rng() % 2 ? " " : "");
        // Two words with nothing between them would be one.
        if (page.back() != ' ') page += ' ';
      } else {
        page += quiet[rng() % std::size(quiet)];
      }
    }
    return page;
  };
  const auto read_words = [](std::string_view text) {
    std::vector<std::string> out;
    std::size_t i = 0;
    while (i < text.size()) {
      const std::size_t j = text.find_first_of(" \n", i);
      const std::size_t end = j == std::string_view::npos ? text.size() : j;
      if (end > i) out.emplace_back(text.substr(i, end - i));
      i = end + 1;
    }
    return out;
  };
  for (int round = 0; round < 3000; ++round) {
    std::vector<std::string> words;
    const std::string page = make(3 + rng() % 60, words);
    ASSERT_EQ(read_words(agent::html_to_text(page)), words) << page;
  }
  // Pages past the first prefix: the text as far as the cut, the last word maybe cut.
  for (int round = 0; round < 12; ++round) {
    std::vector<std::string> words;
    const std::string page = make(60000, words);
    ASSERT_GT(page.size(), 128u * 1024);
    std::vector<std::string> got = read_words(agent::html_to_text(page));
    ASSERT_GT(got.size(), 1000u);
    got.pop_back();
    ASSERT_LE(got.size(), words.size());
    EXPECT_TRUE(std::equal(got.begin(), got.end(), words.begin())) << round;
  }
}

TEST(HtmlSelectors, MatchTheSubsetTheReadersUse) {
  const HtmlDocument doc = HtmlDocument::parse(
      "<div class='a b' id=top><h2><a href='/1'>one</a></h2><p class=x>p1</p>"
      "<section><p>p2</p><a href='http://e/2' data-k='v w'>two</a></section></div><p>p3</p>");
  auto count = [&](const char* sel) {
    auto s = HtmlSelector::compile(sel);
    EXPECT_TRUE(s) << sel;
    return s ? doc.select_all(*s).size() : 0u;
  };
  EXPECT_EQ(count("p"), 3u);
  EXPECT_EQ(count("div.a.b p"), 2u);
  EXPECT_EQ(count("div > p"), 1u);
  EXPECT_EQ(count("#top a, p.x"), 3u);
  EXPECT_EQ(count("a[href^=\"http\"]"), 1u);
  EXPECT_EQ(count("a[data-k~=w]"), 1u);
  EXPECT_EQ(count("div.c"), 0u);
  EXPECT_EQ(count("*"), count("html, head, body, div, h2, a, p, section"));
  for (const char* bad : {"", "p,", "a[", "a[href=]", "p:first-child", "div + p", ".", "a[x|=y]"})
    EXPECT_FALSE(HtmlSelector::compile(bad)) << bad;
}

TEST(HtmlSelectors, FirstMatchIsAmongDescendantsOnly) {
  const HtmlDocument doc = HtmlDocument::parse("<h2 id=o><a href=x>outer</a><h2 id=i>in</h2></h2>");
  auto h2 = HtmlSelector::compile("h2");
  auto a = HtmlSelector::compile("a");
  const auto all = doc.select_all(*h2);
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(doc.select_first(all[1], *h2), nullptr);
  EXPECT_EQ(agent::element_text(doc.select_first(all[0], *a)), "outer");
  EXPECT_EQ(agent::element_attribute(doc.select_first(all[0], *a), "href"), "x");
  EXPECT_EQ(agent::element_attribute(all[0], "class"), std::nullopt);
}

TEST(HtmlDocuments, DeepNestingNeitherOverflowsNorGoesQuadratic) {
  std::string deep;
  for (int i = 0; i < 200000; ++i) deep += "<div>";
  deep += "x";
  EXPECT_EQ(agent::html_to_text(deep), "x");
  // Nested tables keep paragraphs nested, the worst case for a descendant selector.
  std::string tables = "<div class=b_caption>";
  for (int i = 0; i < 20000; ++i) tables += "<table><tr><td><p>t";
  const HtmlDocument doc = HtmlDocument::parse(tables);
  auto sel = HtmlSelector::compile(".b_caption p");
  EXPECT_EQ(doc.select_all(*sel).size(), 20000u);
  EXPECT_TRUE(agent::parse_bing_results(tables, 10));
}

// Mutates the saved result pages and checks every reader keeps its bounds and never crashes.
TEST(HtmlFuzz, MutatedResultPages) {
  const std::vector<std::string> pages = {web_fixture("bing.html"), web_fixture("duckduckgo_html.html"),
                                          web_fixture("duckduckgo_lite.html"), web_fixture("duckduckgo_lite_rows.html"),
                                          web_fixture("sogou.html")};
  for (const auto& p : pages) ASSERT_FALSE(p.empty());
  const std::string_view pieces[] = {"<", "</", ">", "<table>", "<td>", "<svg>", "<math>", "&#x", "&#99999999;", "&amp",
                          "<!--", "-->", "<script>", "</script>", "<template>", "<select>", "<li class=b_algo>",
                          "<h2><a href=", "\"", "'", "\xff", "\xe6\x95", std::string_view("\0", 1), "<p class=\"result__a", "<frameset>"};
  std::mt19937 rng(20261216);
  for (int round = 0; round < 400; ++round) {
    std::string page = pages[round % pages.size()];
    const int edits = 1 + static_cast<int>(rng() % 12);
    for (int e = 0; e < edits; ++e) {
      const std::size_t at = page.empty() ? 0 : rng() % page.size();
      switch (rng() % 5) {
        case 0: page.insert(at, pieces[rng() % std::size(pieces)]); break;
        case 1:
          if (!page.empty()) page[at] = static_cast<char>(rng());
          break;
        case 2: page.erase(at, rng() % 64); break;
        case 3: page.insert(at, page.substr(at, rng() % 200)); break;
        case 4: page.resize(at); break;
      }
    }
    const std::string text = agent::html_to_text(page);
    // Reading a prefix first never changes the answer, also for pages long past the cut.
    std::string longer = page + "<p>x</p>";
    while (longer.size() < 60000) longer += longer;
    EXPECT_EQ(agent::html_to_text(longer, 700 + rng() % 3000), agent::html_to_text(longer, SIZE_MAX)) << round;
    EXPECT_LE(chars(text), 8192u);
    EXPECT_TRUE(core::is_valid_utf8(text));
    EXPECT_EQ(text.find("\n\n"), std::string::npos);
    EXPECT_TRUE(core::is_valid_utf8(agent::html_fragment_to_text(page)));
    const std::size_t max = rng() % 11;
    for (auto parse : {agent::parse_bing_results, agent::parse_duckduckgo_html_results,
                       agent::parse_duckduckgo_lite_results, agent::parse_sogou_results}) {
      auto hits = parse(page, max);
      ASSERT_TRUE(hits);
      EXPECT_LE(hits->size(), max);
      for (const auto& h : *hits) EXPECT_FALSE(h.title.empty() && h.url.empty());
    }
  }
}

}  // namespace
