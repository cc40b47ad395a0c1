/*
 * Pins the notebook export at three levels: the JSON built from a session, the default file name,
 * and the registered command with its response body and the file it leaves. Tests that need a
 * session create a TempHome first, then call seed, which stores the state and raw message log that
 * the export reads back. Expected values are mostly whole strings, so key order and left-out keys
 * count too. The command tests run several exports in one home, where earlier files and folders
 * shape later results.
 */
#include "zvknb/zvknb.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "core/paths.hpp"
#include "session/session.hpp"
#include "testing/commands.hpp"
#include "testing/files.hpp"
#include "testing/scoped_env.hpp"
#include "testing/temp_home.hpp"
#include "zvknb/commands.hpp"

namespace {

namespace fs = std::filesystem;
using zv_testing::run_command;
using zv_testing::read_file;
using zv_testing::write_file;

// message_count is fixed at 4 whatever the log holds, which lets a test tell the stored count from
// the number of logged messages. The ASSERT leaves only seed: if the state cannot be written, the
// log is skipped and the calling test still goes on.
void seed(const std::string& id, std::optional<std::string> title, const std::string& log) {
  session::SessionInfo s;
  s.id = id;
  s.title = std::move(title);
  s.message_count = 4;
  ASSERT_TRUE(session::write_session_state(s));
  write_file(session::messages_path(id), log);
}

TEST(Zvknb, CellsFromMessages) {
  zv_testing::TempHome home{{session::drop_all_session_caches}};
  // Each line is one message, and its zero-based position becomes the N of msg-N. Of the two
  // system lines, only the one with the closed bracket, "[Context Summary]", earns a system_type.
  // The fourth line mixes usable segments with a tool-call that has no toolCall and a bare 5,
  // which yield no cell; the fifth has an empty segment list and falls back to its content.
  seed("nb1", "t", R"({"role":"system","content":"[Context Summary] x","timestamp":"t0"}
{"role":"system","content":"[Context Summary x"}
{"role":"user","content":"问","timestamp":"t1","source_message_id":"m9","other":1}
{"role":"assistant","content":"ans","timestamp":"t2","model":"gpt","segments":[{"type":"text","content":"a"},{"type":"tool-call","toolCall":{"callId":"c1","name":"read_file","arguments":"{}","status":"done","requiresApproval":true,"result":{"success":true,"output":"o"}}},{"content":"b"},{"type":"tool-call"},5]}
{"role":"assistant","content":["x"],"segments":[],"model":"m"}
{"role":"assistant","content":null,"model":"m","usage_prompt_tokens":3}
{"role":"tool_results","content":"r"}
)");
  auto nb = zvknb::build_zvknb_notebook("nb1");
  ASSERT_TRUE(nb);
  EXPECT_EQ(nb->find("metadata")->dump(), R"({"session_id":"nb1","title":"t","message_count":4})");
  std::vector<std::string> cells;
  for (const auto& c : nb->find("cells")->items()) cells.push_back(c.dump());
  // The last number in a segment's cell id counts cells made so far, not segments: the tool call
  // takes both tc-1 and tr-2, so "b", the third segment, becomes text-3. A list as content is
  // dumped to text, null becomes an empty string, and model appears only in msg-5, whose message
  // also has usage_prompt_tokens.
  EXPECT_EQ(cells, (std::vector<std::string>{
      R"({"cell_type":"system","cell_id":"msg-0","timestamp":"t0","metadata":{"system_type":"compression_summary"},"content":"[Context Summary] x"})",
      R"({"cell_type":"system","cell_id":"msg-1","content":"[Context Summary x"})",
      R"({"cell_type":"user","cell_id":"msg-2","timestamp":"t1","metadata":{"source_message_id":"m9"},"content":"问"})",
      R"({"cell_type":"assistant","cell_id":"msg-3-text-0","timestamp":"t2","content":"a"})",
      R"({"cell_type":"tool_call","cell_id":"msg-3-tc-1","timestamp":"t2","metadata":{"requires_approval":true,"status":"done"},"content":{"arguments":"{}","call_id":"c1","name":"read_file"}})",
      R"({"cell_type":"tool_result","cell_id":"msg-3-tr-2","timestamp":"t2","content":{"call_id":"c1","error":null,"output":"o","success":true}})",
      R"({"cell_type":"assistant","cell_id":"msg-3-text-3","timestamp":"t2","content":"b"})",
      R"({"cell_type":"assistant","cell_id":"msg-4","content":"[\"x\"]"})",
      R"({"cell_type":"assistant","cell_id":"msg-5","metadata":{"model":"m","usage_prompt_tokens":3},"content":""})",
      R"({"cell_type":"tool_results","cell_id":"msg-6","content":"r"})",
  }));
  EXPECT_EQ(zvknb::build_zvknb_notebook("nope").error().message, "会话不存在: nope");
  EXPECT_EQ(zvknb::build_zvknb_notebook("a/b").error().message, "会话不存在: a/b");
}

TEST(Zvknb, DefaultNames) {
  EXPECT_EQ(zvknb::default_file_name(std::nullopt, "0123456789"), "session_01234567.zvknb");
  // The space, the slash and "!" each become "_", while the hyphen and the Chinese characters
  // stay. One more "_" joins the id, hence the double underscore; an id under eight bytes is used
  // whole.
  EXPECT_EQ(zvknb::default_file_name(std::string("我的 a/b-1!"), "abc"), "我的_a_b-1__abc.zvknb");
  // An empty title still counts as a title, so "session" does not replace it and only the joining
  // underscore is left.
  EXPECT_EQ(zvknb::default_file_name(std::string(""), "abc"), "_abc.zvknb");
}

TEST(Zvknb, ExportCommandNeverOverwritesAndChecksThePolicy) {
  zv_testing::TempHome home{{session::drop_all_session_caches}};
  seed("0123456789ab", std::nullopt, R"({"role":"user","content":"q","timestamp":"t"})" "\n");
  // Without this folder the default export would fall back to the home folder and the expected
  // paths would not match.
  fs::create_directories(home.dir() / "Downloads");
  core::CommandTable table;
  zvknb::register_commands(table);
  const std::string first = (home.dir() / "Downloads" / "session_01234567.zvknb").string();
  EXPECT_EQ(run_command(table, "export_session_zvknb", R"({"req":{"session_id":"0123456789ab"}})").body,
            R"({"ok":true,"data":{"path":)" + core::json_quote(first) + R"(},"error":null})");
  EXPECT_EQ(read_file(first), R"({
  "zvknb_version": "1.0",
  "metadata": {
    "session_id": "0123456789ab",
    "message_count": 4
  },
  "cells": [
    {
      "cell_type": "user",
      "cell_id": "msg-0",
      "timestamp": "t",
      "content": "q"
    }
  ]
})");
  // A null output_path counts as none given, so the default name is tried again; it is now taken,
  // and the number goes before the extension.
  const std::string second = (home.dir() / "Downloads" / "session_01234567 (1).zvknb").string();
  EXPECT_EQ(run_command(table, "export_session_zvknb", R"({"req":{"session_id":"0123456789ab","output_path":null}})").body,
            R"({"ok":true,"data":{"path":)" + core::json_quote(second) + R"(},"error":null})");
  // The expected error splices the raw path into JSON, so it matches only while the temporary path
  // has no character that JSON escapes.
  EXPECT_EQ(run_command(table, "export_session_zvknb", R"({"req":{"session_id":"0123456789ab","output_path":)" +
                                                    core::json_quote(first) + "}}")
                .body,
            R"({"ok":false,"data":null,"error":"写入 .zvknb 失败: 文件已存在: )" + first + R"("})");
  const std::string elsewhere = (home.dir() / "elsewhere.zvknb").string();
  EXPECT_EQ(run_command(table, "export_session_zvknb", R"({"req":{"session_id":"0123456789ab","output_path":)" +
                                                    core::json_quote(elsewhere) + "}}")
                .body,
            R"({"ok":false,"data":null,"error":"写入 .zvknb 失败: 未授权：)" + elsewhere +
                R"( 不在默认授权目录内，请在执行时手动确认，或请前往 设置 > 文件权限"})");
  EXPECT_FALSE(fs::exists(elsewhere));
  const std::string in_workspace = (session::workspace_dir() / "n.zvknb").string();
  fs::create_directories(session::workspace_dir());
  EXPECT_EQ(run_command(table, "export_session_zvknb", R"({"req":{"session_id":"0123456789ab","output_path":)" +
                                                    core::json_quote(in_workspace) + "}}")
                .body,
            R"({"ok":true,"data":{"path":)" + core::json_quote(in_workspace) + R"(},"error":null})");
  EXPECT_EQ(run_command(table, "export_session_zvknb", R"({"req":{"output_path":"x"}})").body,
            "invalid args `req` for command `export_session_zvknb`: missing field `session_id`");
}

// Only the real Downloads folder is exempt from the directory policy for a chosen path: without
// one, the home folder is not, and the data folder never is.
TEST(Zvknb, AChosenPathOutsideDownloadsFollowsThePolicy) {
  zv_testing::TempHome home{{session::drop_all_session_caches}};
  seed("0123456789ab", std::nullopt, R"({"role":"user","content":"q","timestamp":"t"})" "\n");
  core::CommandTable table;
  zvknb::register_commands(table);
  auto export_to = [&](const fs::path& p) {
    return run_command(table, "export_session_zvknb",
                       R"({"req":{"session_id":"0123456789ab","output_path":)" + core::json_quote(p.string()) + "}}")
        .body;
  };
  // Only the start of the error is compared, so the reason for each refusal is not pinned here.
  for (const fs::path& target : {home.dir() / "a.zvknb", home.settings() / "b.zvknb", home.data() / "c.zvknb"}) {
    EXPECT_TRUE(export_to(target).starts_with(R"({"ok":false,"data":null,"error":"写入 .zvknb 失败: )")) << target;
    EXPECT_FALSE(fs::exists(target)) << target;
  }
  // A download folder set to the data folder does not open it either.
  {
    zv_testing::ScopedEnvOverride downloads("XDG_DOWNLOAD_DIR", home.data().string());
    // This folder outlives the block: the final export writes into it once the override has gone
    // out of scope.
    fs::create_directories(home.dir() / "Downloads");
    const fs::path inside = home.settings() / "d.zvknb";
    EXPECT_TRUE(export_to(inside).starts_with(R"({"ok":false,)")) << export_to(inside);
    EXPECT_FALSE(fs::exists(inside));
  }
  const fs::path downloaded = home.dir() / "Downloads" / "e.zvknb";
  EXPECT_EQ(export_to(downloaded), R"({"ok":true,"data":{"path":)" + core::json_quote(downloaded.string()) + R"(},"error":null})");
}

}  // namespace
