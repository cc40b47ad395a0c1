#include "agent/search_tools.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/time.h>

#include <cstdlib>
#include <functional>
#include <optional>

#include "agent/home_test_support.hpp"
#include "testing/scoped_env.hpp"

namespace {

namespace fs = std::filesystem;
using agent::tool_result_failure;
using agent::tool_text_result;

class SearchTools : public agent::testing::AgentHome {
 protected:
  void SetUp() override {
    AgentHome::SetUp();
    tree = allowed / "tree";
    put(tree / "a.md", "needle one\n");
    put(tree / "sub" / "b.md", "no match\nNeedle two\nneedle three\n");
    put(tree / "sub" / "c.txt", "needle four\n");
    put(outside / "o.md", "needle outside\n");
    fs::create_directory_symlink(outside, tree / "out");
    fs::create_symlink(outside / "o.md", tree / "o-link.md");
  }
  // PATH with only GNU grep on it (or nothing at all): rg cannot be started.
  void without_rg(bool keep_grep = true) {
    const fs::path bin = root / "bin";
    fs::create_directories(bin);
    if (keep_grep && !fs::exists(bin / "grep")) fs::create_symlink("/usr/bin/grep", bin / "grep");
    if (!keep_grep) fs::remove(bin / "grep");
    path_.emplace("PATH", bin.string());
  }
  agent::ToolResult grep(core::Json args) {
    if (!args.find("path")) args.set("path", tree.string());
    return agent::execute_tool("grep_files", args.dump(), ctx);
  }
  agent::ToolResult glob(core::Json args) { return agent::execute_tool("glob_files", args.dump(), ctx); }
  static void put(const fs::path& p, std::string_view text) { zv_testing::write_file(p, text); }
  static void set_mtime(const fs::path& p, long seconds) {
    const timeval tv[2] = {{seconds, 0}, {seconds, 0}};
    ::lutimes(p.c_str(), tv);
  }
  agent::ToolExecutionContext ctx;
  std::optional<zv_testing::ScopedEnvOverride> path_;
  fs::path tree;
};

TEST_F(SearchTools, GrepWithRipgrep) {
  const std::string a = (tree / "a.md").string(), b = (tree / "sub/b.md").string(), c = (tree / "sub/c.txt").string();
  auto r = grep(core::Json::object({{"pattern", "needle"}, {"glob", "*.md"}}));
  ASSERT_TRUE(r.success) << *r.error;
  // rg lists in its own (parallel) order; the lines and the total are what counts.
  EXPECT_TRUE(r.output.ends_with("\n\n共 2 条匹配")) << r.output;
  EXPECT_NE(r.output.find(a + "\n"), std::string::npos);
  EXPECT_NE(r.output.find(b + "\n"), std::string::npos);
  EXPECT_EQ(r.output.find("outside"), std::string::npos) << "links in the tree are not followed";
  EXPECT_EQ(grep(core::Json::object({{"pattern", "needle t"}, {"include_content", true}, {"case_insensitive", true}})),
            tool_text_result(b + ":2:Needle two\n" + b + ":3:needle three\n\n共 2 条匹配"));
  EXPECT_EQ(grep(core::Json::object({{"pattern", "needle"}, {"max_results", 0}})),
            tool_text_result("\n[结果已截断，共 3 条匹配，显示前 0 条]"));
  EXPECT_EQ(grep(core::Json::object({{"pattern", "haystack"}})), tool_text_result("未找到匹配 \"haystack\" 的内容"));
  // A pattern that begins with "-" is still the pattern.
  put(tree / "dash.txt", "x -v y\n");
  EXPECT_EQ(grep(core::Json::object({{"pattern", "-v"}})), tool_text_result((tree / "dash.txt").string() + "\n\n共 1 条匹配"));
  const auto bad = grep(core::Json::object({{"pattern", "(unclosed"}}));
  EXPECT_FALSE(bad.success);
  EXPECT_NE(bad.error->find("regex parse error"), std::string::npos) << *bad.error;
  // A protected folder inside the searched one is never shown, in either output form.
  put(guarded / "secret.md", "needle hidden\n");
  for (bool content : {false, true}) {
    const auto all = grep(core::Json::object({{"pattern", "needle"}, {"path", allowed.string()}, {"include_content", content}}));
    EXPECT_TRUE(all.output.ends_with("\n共 3 条匹配")) << all.output;
    EXPECT_EQ(all.output.find("secret"), std::string::npos) << all.output;
    EXPECT_NE(all.output.find(content ? b + ":3:needle three\n" : b + "\n"), std::string::npos) << all.output;
  }
  EXPECT_EQ(grep(core::Json::object({{"pattern", "hidden"}, {"path", allowed.string()}})), tool_text_result("未找到匹配 \"hidden\" 的内容"));
  // A root that is a file is searched as it is.
  EXPECT_EQ(grep(core::Json::object({{"pattern", "four"}, {"path", c}})), tool_text_result(c + "\n\n共 1 条匹配"));
}

TEST_F(SearchTools, GrepRootsAndArguments) {
  EXPECT_EQ(agent::execute_tool("grep_files", R"({"path":"x"})", ctx), tool_result_failure("缺少参数: pattern"));
  EXPECT_TRUE(grep(core::Json::object({{"pattern", "needle"}, {"path", outside.string()}})).error->starts_with("未授权："));
  // The link's canonical target is what is judged.
  EXPECT_TRUE(grep(core::Json::object({{"pattern", "needle"}, {"path", (tree / "out").string()}})).error->starts_with("未授权："));
  EXPECT_EQ(grep(core::Json::object({{"pattern", "n"}, {"path", (tree / "gone").string()}})),
            tool_result_failure("搜索路径不存在: " + (tree / "gone").string()));
  // Without path the working folder is searched.
  ctx.working_dir = tree / "sub";
  EXPECT_EQ(agent::execute_tool("grep_files", R"({"pattern":"four"})", ctx),
            tool_text_result((tree / "sub/c.txt").string() + "\n\n共 1 条匹配"));
}

TEST_F(SearchTools, GrepFallsBackToGrepWhenRipgrepIsMissing) {
  without_rg();
  const std::string b = (tree / "sub/b.md").string();
  EXPECT_EQ(grep(core::Json::object({{"pattern", "needle t"}, {"include_content", true}, {"case_insensitive", true},
                                     {"glob", "*.md"}})),
            tool_text_result(b + ":2:Needle two\n" + b + ":3:needle three"));
  auto files = grep(core::Json::object({{"pattern", "needle"}}));
  ASSERT_TRUE(files.success) << *files.error;
  EXPECT_EQ(std::count(files.output.begin(), files.output.end(), '\n'), 2) << files.output;
  EXPECT_EQ(files.output.find("outside"), std::string::npos) << "links in the tree are not followed";
  EXPECT_TRUE(grep(core::Json::object({{"pattern", "needle"}, {"max_results", 1}})).output.ends_with("\n\n[结果已截断，共 3 条匹配，显示前 1 条]"));
  EXPECT_EQ(grep(core::Json::object({{"pattern", "haystack"}})), tool_text_result("未找到匹配 \"haystack\" 的内容"));
  put(guarded / "secret.md", "needle hidden\n");
  for (bool content : {false, true}) {
    const auto all = grep(core::Json::object({{"pattern", "needle"}, {"path", allowed.string()}, {"include_content", content}}));
    EXPECT_EQ(std::count(all.output.begin(), all.output.end(), '\n'), 2) << all.output;
    EXPECT_EQ(all.output.find("secret"), std::string::npos) << all.output;
  }
  without_rg(false);
  EXPECT_EQ(grep(core::Json::object({{"pattern", "needle"}})),
            tool_result_failure("搜索失败（rg 和 grep/findstr 均不可用）: 启动命令失败: No such file or directory"));
}

// A folder swapped for a link to the outside while the reading tools walk it: each folder is
// opened below the one checked without following a link, so whatever the timing nothing outside
// is listed, matched, searched or copied, and what is inside still is.
TEST_F(SearchTools, AFolderSwappedForALinkMidWalkNeverReachesOutside) {
  put(tree / "sub" / "deep" / "inside.txt", "needle inside\n");
  put(outside / "deep" / "secret.txt", "needle secret\n");
  fs::create_directory_symlink(outside, tree / "swap");
  ctx.working_dir = tree;
  agent::testing::EntrySwapper swapper(tree / "sub", tree / "swap");
  struct Call {
    std::string tool;
    core::Json args;
    int every;  // the sandboxed search costs a process start: it runs every few rounds
    int inside = 0;
  };
  std::vector<Call> calls = {
      {"list_directory", core::Json::object({{"path", "sub/deep"}}), 1},
      {"glob_files", core::Json::object({{"pattern", "**/*.txt"}}), 1},
      {"glob_files", core::Json::object({{"pattern", "sub/deep/*"}}), 1},
      {"grep_files", core::Json::object({{"pattern", "needle"}, {"path", (tree / "sub").string()}, {"include_content", true}}), 8},
      {"grep_files", core::Json::object({{"pattern", "needle"}, {"path", tree.string()}}), 8},
  };
  std::string leaked;
  auto try_call = [&](Call& c) {
    const auto r = agent::execute_tool(c.tool, c.args.dump(), ctx);
    const std::string text = r.success ? r.output : r.error.value_or("");
    if (text.find("secret") != std::string::npos && leaked.size() < 2000) leaked += c.tool + ": " + text.substr(0, 400) + "\n";
    if (r.success && text.find("inside") != std::string::npos) ++c.inside;
  };
  int copies = 0;
  for (int round = 0; round < 160; ++round) {
    for (auto& c : calls) {
      if (round % c.every) continue;
      try_call(c);
    }
    const auto copied = agent::execute_tool(
        "copy_entry", core::Json::object({{"source", "sub"}, {"destination", fmt::format("copy{}", round)}}).dump(), ctx);
    if (copied.success && fs::exists(tree / fmt::format("copy{}", round) / "deep" / "inside.txt")) ++copies;
  }
  // A tool that checks its path in several steps meets the real folder at every step only now and
  // then while the swaps run: it goes on until it has (the leak check above stands for every try).
  for (auto& c : calls) {
    for (int extra = 0; c.inside == 0 && extra < 400; ++extra) try_call(c);
  }
  EXPECT_GT(swapper.stop(), 0u);
  EXPECT_EQ(leaked, "");
  EXPECT_GT(copies, 0) << "no copy of the real folder was made";
  for (const auto& c : calls) EXPECT_GT(c.inside, 0) << c.tool << " " << c.args.dump() << " never read the real folder";
  for (auto it = fs::recursive_directory_iterator(allowed); it != fs::recursive_directory_iterator(); ++it)
    EXPECT_NE(it->path().filename(), "secret.txt") << "copied in: " << it->path();
}

TEST_F(SearchTools, GlobNewestFirstWithinTheRoots) {
  put(tree / "x.ts", "");
  put(tree / "sub" / "y.ts", "");
  put(tree / "sub" / "deep" / "z.ts", "");
  put(tree / ".gitignore", "");
  put(tree / "main.rs", "");
  put(outside / "hidden.ts", "");
  set_mtime(tree / "x.ts", 1000);
  set_mtime(tree / "sub/y.ts", 3000);
  set_mtime(tree / "sub/deep/z.ts", 2000);
  ctx.working_dir = tree;
  const std::string t = tree.string();
  EXPECT_EQ(glob(core::Json::object({{"pattern", "**/*.ts"}})),
            tool_text_result(t + "/sub/y.ts\n" + t + "/sub/deep/z.ts\n" + t + "/x.ts\n\n共 3 个文件"));
  EXPECT_EQ(glob(core::Json::object({{"pattern", "*.RS"}})), tool_text_result("未找到匹配 \"*.RS\" 的文件"));
  EXPECT_NE(glob(core::Json::object({{"pattern", "*"}})).output.find(t + "/.gitignore\n"), std::string::npos);
  EXPECT_EQ(glob(core::Json::object({{"pattern", "sub/[!a-x]*.t?"}})), tool_text_result(t + "/sub/y.ts\n\n共 1 个文件"));
  EXPECT_EQ(glob(core::Json::object({{"pattern", "x.ts"}, {"path", t}})), tool_text_result(t + "/x.ts\n\n共 1 个文件"));
  // Links are never entered, nor listed when they lead out of the roots.
  const auto md = glob(core::Json::object({{"pattern", "**/*.md"}}));
  EXPECT_TRUE(md.output.ends_with("\n共 2 个文件")) << md.output;  // a.md and sub/b.md
  EXPECT_EQ(md.output.find("o-link.md"), std::string::npos) << md.output;
  EXPECT_EQ(md.output.find("o.md"), std::string::npos) << md.output;
  EXPECT_EQ(glob(core::Json::object({{"pattern", "out/*"}})).error->substr(0, 12), "未授权：");
  EXPECT_TRUE(glob(core::Json::object({{"pattern", outside.string() + "/*.ts"}})).error->starts_with("未授权："));
  EXPECT_TRUE(glob(core::Json::object({{"pattern", "../../outside/*"}})).error->starts_with("未授权："));
  EXPECT_EQ(glob(core::Json::object({{"pattern", "*/../../outside/*"}})),
            tool_result_failure("Glob 模式不能在通配符之后使用 ..，请改为指定搜索目录 path"));
  EXPECT_EQ(glob(core::Json::object({{"pattern", "[a"}})),
            tool_result_failure("Glob 模式解析失败: Pattern syntax error near position " + std::to_string(t.size() + 1) +
                                ": invalid range pattern"));
  EXPECT_TRUE(glob(core::Json::object({{"pattern", "a**"}})).error->ends_with("recursive wildcards must form a single path component"));
  EXPECT_EQ(glob(core::Json::object({{"pattern", "*"}, {"path", (tree / "none").string()}})),
            tool_result_failure("目录不存在: " + (tree / "none").string()));
  // Protected folders inside an allowed one keep their matches out of the list.
  put(guarded / "g.ts", "");
  EXPECT_EQ(glob(core::Json::object({{"pattern", "**/*.ts"}, {"path", allowed.string()}})).output.find("g.ts"), std::string::npos);
}

TEST_F(SearchTools, GlobGathersAtMost401AndShows200) {
  const auto many = [&](const fs::path& dir, int n) {
    fs::create_directories(dir);
    for (int i = 0; i < n; ++i) put(dir / ("f" + std::to_string(i) + ".log"), "");
  };
  many(tree / "m250", 250);
  many(tree / "m450", 450);
  const auto r250 = glob(core::Json::object({{"pattern", "*.log"}, {"path", (tree / "m250").string()}}));
  EXPECT_EQ(std::count(r250.output.begin(), r250.output.end(), '\n'), 201);
  EXPECT_TRUE(r250.output.ends_with("\n\n[结果已截断，共找到 250 个文件，显示前 200 个（按修改时间排序）]"));
  const auto r450 = glob(core::Json::object({{"pattern", "*.log"}, {"path", (tree / "m450").string()}}));
  EXPECT_TRUE(r450.output.ends_with("\n\n[结果已截断，共找到 401 个文件，显示前 200 个（按修改时间排序）]"));
  // A cancelled turn stops the walk.
  auto g = agent::GlobPattern::parse((tree / "m450").string() + "/*.log");
  const auto keep_all = [](const fs::path&) { return true; };
  EXPECT_EQ(agent::glob_walk(*g, tree / "m450", 401, keep_all).size(), 401u);
  auto flag = agent::new_cancel_flag();
  flag->store(true);
  EXPECT_TRUE(agent::glob_walk(*g, tree / "m450", 401, keep_all, flag).empty());
  // Closed folders are not entered at all, whatever `keep` would say.
  auto deep = agent::GlobPattern::parse(tree.string() + "/**/*.log");
  EXPECT_EQ(agent::glob_walk(*deep, tree, 1000, keep_all, {}, {tree / "m450"}).size(), 250u);
}

// Which matches are kept (the first 401) and how equal times fall come from the walk's order:
// this folder's matches by name, then each folder below by name. A tree large enough to be
// walked on several threads must give exactly that order, folder names falling between file
// names so a plain depth-first order would differ too.
TEST_F(SearchTools, GlobKeepsTheWalkOrderOnSeveralThreads) {
  const fs::path top = tree / "order";
  std::vector<std::string> expected;
  const std::function<void(const fs::path&, int)> make = [&](const fs::path& dir, int depth) {
    // Made out of name order, so the directory's own order is not the one expected.
    for (int f : {7, 2, 9, 4, 0, 5}) put(dir / fmt::format("{}{}.log", static_cast<char>('a' + f), f), "");
    put(dir / "z.txt", "");
    if (depth < 3)
      for (int d : {6, 1, 3, 8, 5}) make(dir / fmt::format("{}{}", static_cast<char>('a' + d), d), depth + 1);
  };
  make(top, 0);
  const std::function<void(const fs::path&)> order = [&](const fs::path& dir) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    for (const auto& n : names)
      if (n.ends_with(".log")) expected.push_back((dir / n).string());
    for (const auto& n : names)
      if (fs::is_directory(dir / n)) order(dir / n);
  };
  order(top);
  ASSERT_GT(expected.size(), 401u);
  for (const auto& p : expected) set_mtime(p, 5000);
  const auto r = glob(core::Json::object({{"pattern", "**/*.log"}, {"path", top.string()}}));
  std::string want;
  for (std::size_t i = 0; i < 200; ++i) want += expected[i] + "\n";
  want += "\n[结果已截断，共找到 401 个文件，显示前 200 个（按修改时间排序）]";
  EXPECT_EQ(r, tool_text_result(want));
  // Which 401 were kept: the newest of them shown first, the rest at the end of the order.
  set_mtime(expected[400], 9000);
  set_mtime(expected[401], 9500);
  const auto kept = glob(core::Json::object({{"pattern", "**/*.log"}, {"path", top.string()}}));
  EXPECT_TRUE(kept.output.starts_with(expected[400] + "\n" + expected[0] + "\n")) << kept.output.substr(0, 300);
  EXPECT_EQ(kept.output.find(expected[401]), std::string::npos);
}

// grep_files cuts its lines after max_results: the lines kept are the first of the walk, in
// name order depth first, however many threads searched.
TEST_F(SearchTools, GrepKeepsTheWalkOrderOnSeveralThreads) {
  const fs::path top = tree / "order";
  const std::function<void(const fs::path&, int)> make = [&](const fs::path& dir, int depth) {
    for (int f : {7, 2, 9, 4, 0, 5}) put(dir / fmt::format("{}{}.txt", static_cast<char>('a' + f), f), "needle\n");
    if (depth < 3)
      for (int d : {6, 1, 3, 8}) make(dir / fmt::format("{}{}", static_cast<char>('a' + d), d), depth + 1);
  };
  make(top, 0);
  std::vector<std::string> expected;
  const std::function<void(const fs::path&)> order = [&](const fs::path& dir) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    for (const auto& n : names) {
      if (fs::is_directory(dir / n)) order(dir / n);
      else expected.push_back((dir / n).string());
    }
  };
  order(top);
  ASSERT_GT(expected.size(), 500u);
  const auto r = grep(core::Json::object({{"pattern", "needle"}, {"path", top.string()}, {"max_results", 500}}));
  std::string want;
  for (std::size_t i = 0; i < 500; ++i) want += expected[i] + "\n";
  want += fmt::format("\n[结果已截断，共 {} 条匹配，显示前 500 条]", expected.size());
  EXPECT_EQ(r, tool_text_result(want));
}

TEST(GlobPattern, ComponentMatching) {
  auto g = agent::GlobPattern::parse("/r/[a-c]?x*/[!.]*/**/[]]*");
  ASSERT_TRUE(g) << g.error().message;
  EXPECT_EQ(g->literal_prefix(), "/r");
  struct Case {
    std::size_t comp;
    const char* name;
    bool match;
  } cases[] = {
      {0, "bZx", true}, {0, "bxx.tar", true}, {0, "dZx", false}, {0, "bx", false},   {1, "abc", true},
      {1, ".abc", false}, {3, "]q", true},    {3, "q]", false},  {0, "a你x", true}, {0, "ax", false},
  };
  for (const auto& c : cases) EXPECT_EQ(g->component_matches(c.comp, c.name), c.match) << c.comp << " " << c.name;
  EXPECT_TRUE(g->is_recursive(2));
  auto star = agent::GlobPattern::parse("*");
  EXPECT_TRUE(star->component_matches(0, ".hidden"));
  EXPECT_EQ(agent::GlobPattern::parse("a/***").error().message,
            "Pattern syntax error near position 4: wildcards are either regular `*` or recursive `**`");
  EXPECT_EQ(agent::GlobPattern::parse("a/[z-a]").error().message, "Pattern syntax error near position 2: invalid range pattern");
}

}  // namespace
