// The tool table's rows must hold together (schemas that name their own arguments, unique names,
// a body each, flags that agree with the lists), and the lists a turn sends must follow the rows.
#include "agent/registry.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>

#include <set>

#include "agent/home_test_support.hpp"
#include "agent/tool.hpp"
#include "core/paths.hpp"

namespace {

using settings::ProviderApiKind;
using Permission = character::ToolPermission;

// The tool names of a list in any of the three shapes, in order.
std::vector<std::string> names(const std::vector<core::Json>& tools) {
  // The shape is told from the keys alone, so one list may mix all three. An entry with neither
  // "functionDeclarations" nor "function" is read as Anthropic's. Each "name" is dereferenced
  // without a null check, so callers must pass real tool entries only.
  std::vector<std::string> out;
  for (const auto& t : tools) {
    // One Gemini value holds many declarations, so the result can be longer than the list: a list
    // of one value with 20 declarations gives 20 names.
    if (const core::Json* decls = t.find("functionDeclarations")) {
      for (const auto& d : decls->items()) out.push_back(d.find("name")->as_string());
    } else if (const core::Json* f = t.find("function")) {
      out.push_back(f->find("name")->as_string());
    } else {
      out.push_back(t.find("name")->as_string());
    }
  }
  return out;
}

// The built-in rows, in table order, that pass `keep`.
template <class Keep>
std::vector<std::string> builtin_names(Keep keep) {
  // Table order is kept, and the tests compare whole vectors, so a list with the right names in
  // the wrong order fails too.
  std::vector<std::string> out;
  for (const auto& t : agent::builtin_tools())
    if (keep(t)) out.emplace_back(t.name);
  return out;
}

bool offered_by_default(const agent::Tool& t) {
  // A row with no `offered` predicate counts as offered. The others are asked with
  // default-constructed settings and an empty second member, so the result matches the real lists
  // only while the test's config leaves the general settings at their defaults.
  const settings::GeneralConfig general;
  return !t.offered || t.offered(agent::ToolOffer{general, {}});
}

// A row added the way a module above agent adds its own: offered only to turns of one source.
constexpr std::string_view kAddedName = "test_added_echo";
// Runs before every test in the fixture. The result is ignored because a repeat within one process
// is refused as a taken name and the first row stays.
void add_test_row() {
  agent::add_tools({{kAddedName, "回显参数。", R"json({"properties":{"text":{"type":"string"}},"required":["text"],"type":"object"})json",
                     false, false, agent::ToolPaths::None, agent::ToolHost::Async,
                     [](const agent::ToolCall& c) { return agent::tool_text_result(std::string(c.raw_arguments)); },
                     [](const agent::ToolOffer& o) { return o.source == "test_source"; }, false}});
}

class Registry : public agent::testing::AgentHome {
 protected:
  void SetUp() override {
    AgentHome::SetUp();
    add_test_row();
  }
  // Leaves read_only_source and remote_source at false, so only protocol, role, plan mode and
  // source shape the result. A test of the sender limits has to fill TurnToolListOptions itself.
  std::vector<core::Json> list(ProviderApiKind protocol, std::optional<Permission> role, bool plan = false,
                               std::string source = {}) {
    agent::TurnToolListOptions o;
    o.protocol = protocol;
    o.role_permission = role;
    o.plan_mode = plan;
    o.source = std::move(source);
    return agent::build_turn_tool_list(o);
  }
};

TEST_F(Registry, EveryRowHoldsTogether) {
  std::set<std::string_view> seen;
  const auto rows = agent::all_tools();
  ASSERT_GT(rows.size(), agent::builtin_tools().size());  // the added row is there
  for (const agent::Tool* t : rows) {
    SCOPED_TRACE(std::string(t->name));
    EXPECT_TRUE(seen.insert(t->name).second) << "names are unique";
    EXPECT_NE(t->run, nullptr);
    EXPECT_FALSE(t->description.empty());
    // A raw string literal that opens or closes on a line of its own would carry such a newline
    // into the text the model is told.
    EXPECT_FALSE(t->description.starts_with("\n") || t->description.ends_with("\n"));
    auto schema = core::parse_json(t->schema);
    // Asserted rather than expected, because the lines below dereference the parsed schema. A row
    // that fails here ends the test, and the rows after it go unchecked.
    ASSERT_TRUE(schema) << schema.error().message;
    // The round trip compares text, not values: {"type":"object","properties":{}} parses well but
    // dumps as {"properties":{},"type":"object"}, so it fails.
    EXPECT_EQ(schema->dump(), t->schema) << "keys in ascending byte order, no spaces";
    EXPECT_EQ(schema->find("type")->as_string(), "object");
    const core::Json* props = schema->find("properties");
    ASSERT_TRUE(props && props->is_object());
    // "required" may be absent, but each name it lists must be a declared property.
    if (const core::Json* required = schema->find("required")) {
      for (const auto& r : required->items()) EXPECT_NE(props->find(r.as_string()), nullptr) << r.dump();
    }
    // The arguments the gate checks as paths are arguments of the tool.
    std::vector<const char*> path_args;
    // A new ToolPaths value needs its own case here: path_args left empty checks nothing, and the
    // row would pass.
    switch (t->path_args) {
      case agent::ToolPaths::None: break;
      case agent::ToolPaths::Path: case agent::ToolPaths::OutputFile: path_args = {"path"}; break;
      case agent::ToolPaths::SourceAndDestination: path_args = {"source", "destination"}; break;
      case agent::ToolPaths::WorkingDirectory: path_args = {"working_directory"}; break;
      case agent::ToolPaths::FolderAndName: path_args = {"path", "name"}; break;
    }
    for (const char* a : path_args) EXPECT_NE(props->find(a), nullptr) << a;
    // A row the gate judges by what it changes changes the machine.
    if (t->gate != agent::ToolGate::Mode) {
      EXPECT_TRUE(t->writes) << t->name;
    }
    // Running at once beside other calls is for calls that change nothing.
    if (t->concurrent) {
      EXPECT_FALSE(t->writes);
    }
    // Compares addresses, so the lookup has to return the very row that all_tools lists, not an
    // equal one elsewhere.
    EXPECT_EQ(agent::find_tool(t->name), t);
  }
  // Names are exact bytes.
  EXPECT_EQ(agent::find_tool("Read_File"), nullptr);
  EXPECT_EQ(agent::find_tool("read_file "), nullptr);
}

TEST_F(Registry, TheRegistryIsTheBuiltinRows) {
  const auto schemas = agent::build_tool_schemas();
  // The loop indexes both lists with the same i, so unequal sizes must stop the test first.
  ASSERT_EQ(schemas.size(), agent::builtin_tools().size());
  for (std::size_t i = 0; i < schemas.size(); ++i) {
    const agent::Tool& row = agent::builtin_tools()[i];
    EXPECT_EQ(schemas[i].name, row.name);
    EXPECT_EQ(schemas[i].is_write, row.writes);
    EXPECT_EQ(schemas[i].parameters, *core::parse_json(row.schema));
    EXPECT_EQ(agent::find_tool_schema(row.name)->name, row.name);
  }
  // Added rows have no registry entry, but are among all schemas after the registry's.
  EXPECT_EQ(agent::find_tool_schema(kAddedName), nullptr);
  const auto all = agent::all_tool_schemas();
  ASSERT_GT(all.size(), schemas.size());
  // The search starts past the registry's entries, at index 33 for 33 built-in rows, so an added
  // row placed among them would not be found.
  EXPECT_TRUE(std::any_of(all.begin() + static_cast<std::ptrdiff_t>(schemas.size()), all.end(),
                          [](const agent::ToolSchema& s) { return s.name == kAddedName; }));
  // The general entry runs built-in rows only.
  EXPECT_EQ(agent::execute_tool(kAddedName, R"({"text":"x"})", {}).error, fmt::format("未知工具: {}", kAddedName));
  // A second row of a taken name is left out; the first stays.
  EXPECT_FALSE(agent::add_tools({{"read_file", "x", R"({"properties":{},"type":"object"})", true, false,
                                  agent::ToolPaths::None, agent::ToolHost::Entry,
                                  [](const agent::ToolCall&) { return agent::tool_text_result("x"); }, nullptr, false}}));
  // The refused row was given other flags than the built-in one, so a replacement would show here.
  EXPECT_FALSE(agent::find_tool("read_file")->writes);
}

TEST_F(Registry, TheReadOnlyListIsEveryOfferedRowThatDoesNotWrite) {
  // Reads the schema structs directly; names() above reads the JSON shapes.
  auto names_of = [](const std::vector<agent::ToolSchema>& v) {
    std::vector<std::string> out;
    for (const auto& s : v) out.emplace_back(s.name);
    return out;
  };
  EXPECT_EQ(names_of(agent::available_tool_schemas(true)),
            builtin_names([](const agent::Tool& t) { return offered_by_default(t) && !t.writes; }));
  EXPECT_EQ(names_of(agent::available_tool_schemas(false)), builtin_names(offered_by_default));
  // Some rows write and some are never offered: the two lists differ from the table.
  EXPECT_LT(agent::available_tool_schemas(true).size(), agent::available_tool_schemas(false).size());
  EXPECT_LT(agent::available_tool_schemas(false).size(), agent::builtin_tools().size());
}

TEST_F(Registry, ListsPerProtocolModeAndRole) {
  const auto offered = builtin_names(offered_by_default);
  // What a turn outside plan mode gets; `offered` still has write_todos and is the plan mode
  // expectation.
  const auto base = builtin_names([](const agent::Tool& t) { return offered_by_default(t) && t.name != "write_todos"; });
  const auto read_only = builtin_names(
      [](const agent::Tool& t) { return offered_by_default(t) && !t.writes && t.name != "write_todos"; });

  const auto openai = list(ProviderApiKind::openai, Permission::All);
  EXPECT_EQ(names(openai), base);
  EXPECT_EQ(openai.front().find("type")->as_string(), "function");
  EXPECT_EQ(*openai.front().find("function")->find("parameters"), agent::find_tool_schema(base.front())->parameters);
  EXPECT_EQ(names(list(ProviderApiKind::openai, Permission::All, true)), offered);  // write_todos in plan mode
  // A turn without a role and a role that inherits both get the same list as full permission.
  EXPECT_EQ(names(list(ProviderApiKind::openai, std::nullopt)), base);
  EXPECT_EQ(names(list(ProviderApiKind::openai, Permission::Inherit)), base);
  EXPECT_EQ(names(list(ProviderApiKind::openai_response, Permission::All)), base);

  const auto anthropic = list(ProviderApiKind::anthropic, Permission::All);
  EXPECT_EQ(names(anthropic), base);
  EXPECT_EQ(*anthropic[1].find("input_schema"), agent::find_tool_schema(base[1])->parameters);
  EXPECT_EQ(anthropic[1].find("type"), nullptr);

  const auto gemini = list(ProviderApiKind::gemini, Permission::All);
  // All declarations share one value, so the size is 1 however many tools are offered.
  ASSERT_EQ(gemini.size(), 1u);
  EXPECT_EQ(names(gemini), base);
  const core::Json& decl = gemini[0].find("functionDeclarations")->items()[0];
  EXPECT_EQ(*decl.find("parametersJsonSchema"), agent::find_tool_schema(base.front())->parameters);
  EXPECT_EQ(decl.find("parameters"), nullptr);

  EXPECT_EQ(names(list(ProviderApiKind::openai, Permission::ReadOnly)), read_only);
  agent::TurnToolListOptions remote;
  remote.read_only_source = true;
  remote.role_permission = Permission::All;
  // The sender's limit holds even though the role allows everything, and gives the same list as a
  // read-only role.
  EXPECT_EQ(names(agent::build_turn_tool_list(remote)), read_only);
  // Plan mode does not bring write_todos back for a role that allows no tools.
  EXPECT_TRUE(list(ProviderApiKind::openai, Permission::None, true).empty());
}

TEST_F(Registry, AddedRowsOnlyWhereTheyApply) {
  const auto base = names(list(ProviderApiKind::openai, Permission::All));
  EXPECT_EQ(std::count(base.begin(), base.end(), std::string(kAddedName)), 0);
  auto with_added = base;
  // Appended at the end because added rows follow all registry tools in a turn's list.
  with_added.emplace_back(kAddedName);
  const auto openai = list(ProviderApiKind::openai, Permission::All, false, "test_source");
  EXPECT_EQ(names(openai), with_added);
  EXPECT_EQ(*openai.back().find("function")->find("parameters"), *core::parse_json(agent::find_tool(kAddedName)->schema));
  EXPECT_EQ(names(list(ProviderApiKind::gemini, Permission::All, false, "test_source")), with_added);
  EXPECT_NE(list(ProviderApiKind::anthropic, Permission::All, false, "test_source").back().find("input_schema"), nullptr);
  EXPECT_EQ(names(list(ProviderApiKind::openai, Permission::All, false, "other_source")), base);
  // After the role's filters: a read-only role keeps a row that writes nothing; a role with no
  // tools gets only the added rows (Gemini has no declaration value to join then).
  EXPECT_EQ(names(list(ProviderApiKind::openai, Permission::ReadOnly, false, "test_source")).back(), kAddedName);
  EXPECT_EQ(names(list(ProviderApiKind::anthropic, Permission::None, false, "test_source")),
            (std::vector<std::string>{std::string(kAddedName)}));
  EXPECT_TRUE(list(ProviderApiKind::gemini, Permission::None, false, "test_source").empty());
}

TEST_F(Registry, SettingsFlagsFilterTheLists) {
  auto without = [](std::vector<std::string> v, std::set<std::string> drop) {
    std::erase_if(v, [&](const std::string& n) { return drop.contains(n); });
    return v;
  };
  const auto offered = builtin_names(offered_by_default);
  // The lists read the settings afresh, so writing the file is enough to change the next call.
  write(core::config_toml_path(), "[general]\nweb_search_enabled = false\n");
  EXPECT_EQ(names(agent::tools_to_openai_format(false)), without(offered, {"web_search", "web_fetch"}));
  // This replaces the whole file, so web search is back at its default and only execute_code is
  // missing below.
  write(core::config_toml_path(), "[general]\nsandbox_enabled = false\n");
  EXPECT_EQ(names(agent::tools_to_anthropic_format(false)), without(offered, {"execute_code"}));
  // The setting and the read-only filter apply together.
  EXPECT_EQ(names(agent::tools_to_gemini_format(true)),
            without(builtin_names([](const agent::Tool& t) { return offered_by_default(t) && !t.writes; }),
                    {"execute_code"}));
}

TEST_F(Registry, RemovingWriteTodosFromEveryShape) {
  std::vector<core::Json> mixed = agent::tools_to_openai_format(false);
  for (auto& t : agent::tools_to_anthropic_format(false)) mixed.push_back(t);
  for (auto& t : agent::tools_to_gemini_format(false)) mixed.push_back(t);
  // Taken while the Gemini value is still last, before the two stray entries are pushed.
  const std::size_t declarations = mixed.back().find("functionDeclarations")->size();
  mixed.push_back(core::Json("not a tool"));
  // Neither stray is a tool entry: one is a bare string, the other has the tool's name where the
  // function object belongs. Both must survive the removal.
  mixed.push_back(core::Json::object({{"function", "write_todos"}}));
  const std::size_t before = mixed.size();
  agent::remove_write_todos_tool(mixed);
  // Only the OpenAI and Anthropic entries disappear; the Gemini value stays and shrinks inside.
  // With 10 offered tools the list goes from 10 + 10 + 1 + 2 = 23 to 21.
  EXPECT_EQ(mixed.size(), before - 2);
  // The last two entries are left out because names() would look for a "name" they do not have.
  for (const auto& n : names(std::vector<core::Json>(mixed.begin(), mixed.end() - 2))) EXPECT_NE(n, "write_todos");
  // Third from the end is the Gemini value, with the two strays behind it.
  EXPECT_EQ(mixed[mixed.size() - 3].find("functionDeclarations")->size(), declarations - 1);
  EXPECT_EQ(mixed[mixed.size() - 2], core::Json("not a tool"));
}

}  // namespace
