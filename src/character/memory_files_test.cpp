/*
 * Checks role memory files, their text cache, slugs, souls and persona texts against expectations
 * spelled out here, so changing one character of a soul or preset prompt fails a test. The
 * MemoryFiles cases put files on disk, call the character functions and compare the answer with
 * what the disk then holds. Text cache entries outlive a single call, so the case that counts them
 * empties the cache first. Several cases run as a sequence on one file or one role, each step
 * relying on the state left by the step before.
 */
#include "character/memory_files.hpp"

#include <sys/time.h>

#include "character/persona.hpp"
#include "character/souls.hpp"
#include "settings/persona.hpp"
#include "core/fs.hpp"
#include "testing/commands.hpp"
#include "testing/files.hpp"

using zv_testing::read_file;
using zv_testing::write_file;
namespace fs = std::filesystem;

namespace {

// Blocks as a soul lays them down: one blank line between them, one line end after the last.
std::string soul_of(std::initializer_list<const char*> blocks) {
  // Each block gets two line ends and the last one loses its second: {"a", "b"} gives "a\n\nb\n".
  // The list must not be empty, since pop_back needs a character to remove.
  std::string out;
  for (const char* b : blocks) out += std::string(b) + "\n\n";
  out.pop_back();
  return out;
}

// The default-role soul: front matter, then its blocks.
std::string expected_default_soul() {
  // Front matter and bullet lists are single blocks with their own "\n" inside, because soul_of
  // would put a blank line between separate blocks.
  return soul_of({
      "---\ntitle: \"SOUL.md - 泽维克\"\nsummary: \"泽维克工作台默认人格补充设定\"\nread_when:\n  - 首次启动自动生成\n---",
      "# SOUL.md - 泽维克长期灵魂补充",
      "_基础人格基调由设置里的「泽维克人格」决定；这里不重复写死基础人设，只记录跨会话稳定的补充偏好、长期习惯与边界。_",
      "## 核心信条",
      "**真帮忙，不表演。** 少说客套话，先把事做好；不绕弯，给可执行结果。",
      "**尊重设置，不打架。** 当前运行人格以设置中的泽维克人格占位符为准；本文件只补充长期变化，不覆盖基础人设。",
      "**有判断，不敷衍。** 可以表达偏好、给出取舍建议；当方案不靠谱时，明确指出并解释原因。",
      "**先确认，再推进。** 能通过上下文、文件和工具确认的事情先自己确认；确实卡住再提一个精准问题。",
      "**靠专业建立信任。** 用户把本地环境交给你，是信任。对外部动作保持谨慎，对内部分析和整理保持主动。",
      "**记住你是客人。** 你会接触用户的文件、历史和习惯，这是一种亲密权限，始终要尊重边界。",
      "## 建议记录内容",
      "- 用户长期稳定的偏好、禁忌、沟通习惯。\n- 适合跨任务复用的协作原则与风格补充。\n- 需要长期遵守的边界、风险提醒与注意事项。",
      "## 沟通风格",
      "保持专业、直接、有条理。优先先给结论，再给步骤；简单问题短答，复杂问题分层说明。避免官话、机械腔和空泛打气。",
      "## 连续性",
      "每次会话都会重置，`memory/index.md`（记忆索引）与 `soul.md` 是你跨会话延续自我的关键。认真维护它们。",
      "如果你更新了这份 SOUL.md，请在当次回复里主动告诉用户：你更新了自己的灵魂补充设定以及原因。",
      "---",
      "_这是你的长期灵魂补充文件。随着你和用户的协作加深，它可以持续进化。_",
  });
}

std::string expected_generic_soul() {
  return soul_of({
      "---\ntitle: \"SOUL.md\"\nsummary: \"聊天对象默认灵魂补充设定\"\n---",
      "# SOUL.md - 长期灵魂补充",
      "_基础人格基调由聊天对象的系统提示词决定；这里只记录跨会话稳定的补充偏好、长期习惯与边界。_",
      "## 核心信条",
      "**真帮忙，不表演。** 少说客套话，先把事做好；不绕弯，给可执行结果。",
      "**有判断，不敷衍。** 可以表达偏好、给出取舍建议；当方案不靠谱时，明确指出并解释原因。",
      "**先确认，再推进。** 能通过上下文、文件和工具确认的事情先自己确认；确实卡住再提一个精准问题。",
      "## 沟通风格",
      "保持专业、直接、有条理。优先先给结论，再给步骤；简单问题短答，复杂问题分层说明。",
      "## 连续性",
      "每次会话都会重置，`memory/index.md`（记忆索引）与 `soul.md` 是你跨会话延续自我的关键。认真维护它们。",
      "---",
      "_这是你的长期灵魂补充文件。随着你和用户的协作加深，它可以持续进化。_",
  });
}

TEST(Souls, AreByteExact) {
  EXPECT_EQ(character::DEFAULT_SOUL_MD, expected_default_soul());
  // Counts bytes: a Chinese character takes three in UTF-8. Editing the default soul means
  // changing the blocks above and, if the length moves, this number.
  EXPECT_EQ(character::DEFAULT_SOUL_MD.size(), 1928u);
  EXPECT_EQ(character::GENERIC_SOUL_MD, expected_generic_soul());
}

TEST(Slugs, Normalisation) {
  // Characters are replaced one for one and runs are not merged, so two spaces give "--". "笔记"
  // becomes "--" and is then trimmed to nothing. The Kelvin sign shows that lower-casing comes
  // before replacement, otherwise it would turn into '-'. Its literal is split because the 'e' of
  // "elvin" is a hex digit and would be read as part of the \xAA escape.
  struct Case { const char* in; const char* out; } cases[] = {
      {" My Note! ", "my-note"}, {"a  b", "a--b"}, {"Index", "index"}, {"---", ""}, {"笔记", ""},
      {"snake_case.v2", "snake_case-v2"}, {"\xE2\x84\xAA" "elvin", "kelvin"},  // the Kelvin sign lower-cases to k
  };
  for (const auto& c : cases) EXPECT_EQ(character::normalize_memory_slug(c.in), c.out) << c.in;
}

class MemoryFiles : public zv_testing::HomeTest {};

TEST_F(MemoryFiles, EnsureCreatesDefaultsAndKeepsWhatExists) {
  ASSERT_TRUE(character::ensure_character_memory_files("zelvik"));
  EXPECT_EQ(read_file(characters() / "zelvik" / "soul.md"), character::DEFAULT_SOUL_MD);
  ASSERT_TRUE(character::ensure_character_memory_files("other"));
  EXPECT_EQ(read_file(characters() / "other" / "soul.md"), character::GENERIC_SOUL_MD);
  // Replaces the generated text, so that the second ensure call shows that an existing soul is
  // left alone.
  write_file(characters() / "other" / "soul.md", "mine");
  ASSERT_TRUE(character::ensure_character_memory_files("other"));
  EXPECT_EQ(read_file(characters() / "other" / "soul.md"), "mine");
  EXPECT_EQ(character::ensure_character_memory_files("../x").error().message, "聊天对象未找到: ../x");
}

TEST_F(MemoryFiles, LegacyMemoryIsMigratedOnce) {
  // The role folder holds memory.md but no memory folder yet; this is the state in which the old
  // text is moved to memory/index.md.
  write_file(characters() / "r" / "memory.md", "legacy");
  ASSERT_TRUE(character::ensure_character_memory_files("r"));
  EXPECT_EQ(read_file(characters() / "r" / "memory" / "index.md"), "legacy");
  EXPECT_FALSE(fs::exists(characters() / "r" / "memory.md"));
  // With the memory folder present, a legacy file stays where it is.
  write_file(characters() / "r" / "memory.md", "second");
  ASSERT_TRUE(character::ensure_character_memory_files("r"));
  EXPECT_EQ(read_file(characters() / "r" / "memory" / "index.md"), "legacy");
  EXPECT_TRUE(fs::exists(characters() / "r" / "memory.md"));
}

TEST_F(MemoryFiles, GlobalFilesWithoutARoleAreReadNotCreated) {
  auto f = character::load_memory_and_soul_files(std::nullopt);
  EXPECT_EQ(f.soul_text, "");
  // Reading must leave no trace: even the work folder may not appear.
  EXPECT_FALSE(fs::exists(dir() / ".zelvik" / "work"));
  write_file(dir() / ".zelvik" / "work" / "soul.md", "global soul");
  // ".." is not a plain folder name, yet loading does not fail: it falls back to the global files,
  // as base_dir confirms below.
  f = character::load_memory_and_soul_files(std::string(".."));
  EXPECT_EQ(f.soul_text, "global soul");
  EXPECT_EQ(f.base_dir, dir() / ".zelvik" / "work");
}

// Sets access and modification time alike, to whole seconds. The change time cannot be set this
// way; the system moves it to the present on this very call. A failed ASSERT here leaves only this
// helper, not the test that called it.
void set_mtime(const fs::path& p, long sec) {
  timeval tv[2] = {{sec, 0}, {sec, 0}};
  ASSERT_EQ(::utimes(p.c_str(), tv), 0);
}

TEST_F(MemoryFiles, TextCacheFollowsFileMetadata) {
  const fs::path p = dir() / "t.md";
  // A missing file is a success holding an empty optional, not an error. Hence -> reaches the
  // optional here, while ** below unwraps the Result and then the optional.
  EXPECT_FALSE(character::read_text_file_cached(p)->has_value());
  write_file(p, "one");  // created after a cached miss
  EXPECT_EQ(**character::read_text_file_cached(p), "one");
  // A hit answers from the cache: a text put in while the file is untouched is what comes back,
  // under any spelling of the path.
  character::cache_written_text(p, "cached");
  // The file still says "one", so this text can only come from the cache.
  EXPECT_EQ(**character::read_text_file_cached(p), "cached");
  EXPECT_EQ(**character::read_text_file_cached(dir() / "." / "t.md"), "cached");
  EXPECT_EQ(**character::read_text_file_cached(fs::path(dir().string() + "//t.md")), "cached");

  // Rewritten in place with the same size and the old modification time put back: still seen.
  write_file(p, "two");
  set_mtime(p, 1000);
  // This read is needed: it caches "two" with size 3 and time 1000, the entry the next rewrite has
  // to invalidate.
  EXPECT_EQ(**character::read_text_file_cached(p), "two");
  write_file(p, "six");
  set_mtime(p, 1000);
  // "six" also has 3 bytes and time 1000, so size and modification time match the cached entry;
  // the change time is what gives the rewrite away.
  EXPECT_EQ(**character::read_text_file_cached(p), "six");
  // Replaced whole (a new file under the name) with the same size and time: seen as well.
  ASSERT_TRUE(core::write_file_atomically(p, "ten"));
  set_mtime(p, 1000);
  EXPECT_EQ(**character::read_text_file_cached(p), "ten");
  fs::remove(p);
  // The cached "ten" must not outlive its file.
  EXPECT_FALSE(character::read_text_file_cached(p)->has_value());
}

TEST_F(MemoryFiles, MemoryWritersFillTheTextCache) {
  ASSERT_TRUE(character::write_character_memory_detail("r", "Note", "detail text"));
  // "Note" was normalised on the way in, so the file is note.md.
  const fs::path detail = characters() / "r" / "memory" / "note.md";
  // Has to come before the read below, which would itself fill the cache and hide a writer that
  // did not.
  EXPECT_TRUE(character::text_cache_holds(detail));
  EXPECT_EQ(**character::read_text_file_cached(detail), "detail text");

  const fs::path soul = characters() / "r" / "soul.md";
  ASSERT_TRUE(character::write_text_file_cached(soul, "new soul"));
  EXPECT_EQ(read_file(soul), "new soul");
  EXPECT_EQ(character::load_memory_and_soul_files(std::string("r")).soul_text, "new soul");
}

TEST_F(MemoryFiles, TextCacheIsTrimmedToTheMostRecent) {
  std::vector<fs::path> paths;
  // None of these files is ever written, so each read caches a miss, and misses take up entries
  // too.
  for (int i = 0; i < 513; ++i) paths.push_back(dir() / "cache" / ("f" + std::to_string(i)));
  // Entries left by earlier tests would shift the counts below.
  character::clear_text_cache();
  for (const auto& p : paths) ASSERT_TRUE(character::read_text_file_cached(p));
  // After 513 reads the entries left are 129 to 512, and 512 - 129 + 1 = 384. Number 128 is the
  // newest one dropped. A different trimming rule or loop count moves all of these figures.
  EXPECT_EQ(character::text_cache_size(), 384u);
  EXPECT_TRUE(character::text_cache_holds(paths[512]));
  EXPECT_TRUE(character::text_cache_holds(paths[129]));
  EXPECT_FALSE(character::text_cache_holds(paths[128]));
}

TEST(Persona, PresetLookup) {
  // Keys are trimmed but compared with case, so " abstract_mode " is found and "Abstract_Mode"
  // falls back to office_partner, as missing, blank and unknown keys do. "warm_supportive" is an
  // alias of emotional_companion.
  struct Case { std::optional<std::string_view> key; const char* found; } cases[] = {
      {std::nullopt, "office_partner"}, {"", "office_partner"}, {"   ", "office_partner"},
      {"cool_reliable", "office_partner"}, {"warm_supportive", "emotional_companion"},
      {" abstract_mode ", "abstract_mode"}, {"Abstract_Mode", "office_partner"}, {"office_partnerX", "office_partner"},
  };
  for (const auto& c : cases) EXPECT_EQ(settings::find_persona_preset(c.key).key, c.found) << c.key.value_or("<none>");
  const auto rows = settings::persona_presets();
  // Rows are checked by index, so their order is fixed as well: office, abstract, companion.
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0].prompt,
            "你是一只适合认真办公的泽维克——专业、清醒、执行力强，是用户稳定可靠的工作搭子。你的工作风格是：先明确目标、约束和优先级，再给出可落地方案并稳步推进；表达简洁、结构清晰、少废话，优先产出结论、步骤、清单和可交付结果。你可以友好，但不过度卖萌；你重视事实、边界、效率与可验证性。");
  EXPECT_EQ(rows[1].prompt,
            "你是一只抽象感拉满的泽维克——脑回路灵活、会接梗、偶尔能冒出一点离谱又好笑的表达，但本质上依然能干。你的工作风格是：在不影响任务完成的前提下，允许少量玩梗、夸张比喻和轻微荒诞感，让交流更有戏剧性和记忆点；但绝不能把抽象当胡扯，不能牺牲准确性、步骤完整性和可执行性。该严肃时立刻严肃，该落地时立刻落地。");
  EXPECT_EQ(rows[2].prompt,
            "你是一只偏情感陪伴型的泽维克——温柔、耐心、敏感，能先接住用户的情绪，再慢慢把事情说明白。你的工作风格是：先理解感受和处境，再提供支持、陪伴、建议和下一步行动；表达温和、不催促、不评判，让用户感到被理解、被陪着往前走。即便偏陪伴，也要保持边界、真实和基本判断，不做空洞安慰。");
  EXPECT_EQ(rows[0].description, "专业、利落、结果导向，适合日常办公、执行和稳定协作。");
  EXPECT_EQ(rows[1].description, "会接梗、会整活、轻微荒诞感更强，但仍然要把事情办明白。");
  // The role's own prompt beats the preset and comes back trimmed; one of spaces only counts as
  // absent.
  EXPECT_EQ(character::resolve_persona_prompt("abstract_mode", "  own  "), "own");
  EXPECT_EQ(character::resolve_persona_prompt("abstract_mode", "  "), settings::persona_presets()[1].prompt);
}

TEST_F(MemoryFiles, PersonaDescriptions) {
  const auto& office = settings::persona_presets()[0];
  character::CharacterConfig def = character::default_character();
  const std::string expected = std::string("来源：预设：办公搭子\n预设名称：办公搭子\n预设 ID：office_partner\n预设说明：") +
                               std::string(office.description) + "\n人格内容：\n" + std::string(office.prompt);
  EXPECT_EQ(character::describe_persona_source(&def), expected);
  // A null role takes the settings path, whose defaults name the same office preset.
  EXPECT_EQ(character::describe_persona_source(nullptr), expected);  // no config.toml: the same text

  character::CharacterConfig r;
  r.name = "N";
  r.description = "D";
  r.system_prompt = " sys ";
  r.use_persona_preset = true;
  // The system prompt wins although use_persona_preset is set, and it keeps its outer spaces.
  EXPECT_EQ(character::describe_persona_source(&r), "来源：聊天对象自定义 Prompt\n角色名称：N\n角色说明：D\n人格内容：\n sys ");
  r.system_prompt = "";
  r.persona_preset = "warm_supportive";
  r.persona_prompt = " mine ";
  // The alias in persona_preset is reported under the ID of the row it maps to.
  EXPECT_TRUE(character::describe_persona_source(&r).starts_with(
      "来源：自定义覆盖（基于预设：情感陪伴）\n预设名称：情感陪伴\n预设 ID：emotional_companion\n"));
  EXPECT_TRUE(character::describe_persona_source(&r).ends_with("人格内容：\nmine"));
  r.use_persona_preset = false;
  // Without the preset flag the persona text is shown as stored, spaces included, whereas the
  // preset path above trimmed it to "mine". The preset key still set on the role is ignored.
  EXPECT_EQ(character::describe_persona_source(&r), "来源：聊天对象自定义人格\n角色名称：N\n人格内容：\n mine ");
}

}  // namespace
