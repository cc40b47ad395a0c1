/*
 * Checks how facts about a machine's render nodes become drawing settings for GTK and the web
 * engine. Most tests build the facts by hand, pass them to decide_render_policy and look at what
 * the policy answers: variables for before the display opens, an engine setup for a given
 * compositor state, and an acceleration mode for a page. Another test lets read_gpu_facts walk a
 * made-up device tree. The last one works on the real machine's policy and the process
 * environment, so it skips where the engine gets no variables.
 */
#include "shell/desktop/render_policy.hpp"

#include <gtest/gtest.h>
#include <glib.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>

#include "testing/files.hpp"
#include "testing/scoped_env.hpp"
#include "testing/temp_home.hpp"

namespace shell::desktop {
namespace {

namespace fs = std::filesystem;

// The empty optional means the variable is not in the list at all, which the tests keep apart from
// a variable listed with an empty value. With a name listed twice, the first entry counts.
std::optional<std::string> value_of(const EnvList& env, std::string_view name) {
  auto it = std::find_if(env.begin(), env.end(), [&](const auto& kv) { return kv.first == name; });
  if (it == env.end()) return std::nullopt;
  return it->second;
}

TEST(RenderPolicy, SoftwareOnlyWithoutAGraphicsCardToOpen) {
  struct Case {
    const char* what;
    GpuFacts facts;
    bool software;
  };
  // Software is expected when it is forced, or when no node is both openable and backed by
  // hardware. One good node is enough: vgem on renderD128 does not count, but amdgpu on renderD129
  // beside it turns the answer to false. An empty driver name is taken as a card, so a failed
  // driver lookup alone does not switch a machine to software.
  const Case cases[] = {
      {"no render node (a VM, Xvfb)", {false, {}}, true},
      {"a card's node this user can open", {false, {{"renderD128", "i915", true}}}, false},
      {"a card's node this user may not open", {false, {{"renderD128", "amdgpu", false}}}, true},
      {"only a node without hardware", {false, {{"renderD128", "vgem", true}}}, true},
      {"a node without hardware beside a card", {false, {{"renderD128", "vgem", true}, {"renderD129", "amdgpu", true}}}, false},
      {"a node whose driver is unknown counts as a card", {false, {{"renderD128", "", true}}}, false},
      {"software asked for, card or not", {true, {{"renderD128", "nvidia", true}}}, true},
  };
  // A failed row does not stop the others, and its text names it in the output.
  for (const auto& c : cases) EXPECT_EQ(gl_would_be_software(c.facts), c.software) << c.what;
}

TEST(RenderPolicy, WithoutAGpuNothingMakesAGlContext) {
  const RenderPolicy p = decide_render_policy(GpuFacts{});
  // Stops the test here if the empty facts do not lead to software, since the expectations below
  // describe that policy alone.
  ASSERT_TRUE(p.software_gl);
  EXPECT_EQ(value_of(p.before_display, "GDK_GL"), "disable");
  const EnvList alone = p.engine(false).env;
  EXPECT_EQ(value_of(alone, "WEBKIT_DISABLE_DMABUF_RENDERER"), "1");
  // Any value keeps the engine from opening EGL here to look for a device; none that exists.
  const auto device = value_of(alone, "WEBKIT_WEB_RENDER_DEVICE_FILE");
  // Has to end the test when the variable is missing, because the next two lines dereference the
  // optional.
  ASSERT_TRUE(device);
  EXPECT_FALSE(device->empty());
  EXPECT_FALSE(fs::exists(*device));
  EXPECT_EQ(value_of(alone, "WEBKIT_SKIA_ENABLE_CPU_RENDERING"), "1");
  // The first argument is whether the page is see-through, the second whether there is a
  // compositor. Without a GPU a single true still gives Never; the pair (true, true) further down
  // is the one that gives Always.
  EXPECT_EQ(p.page(false, false), PageAcceleration::Never);
  EXPECT_EQ(p.page(true, false), PageAcceleration::Never);  // opaque with a shape, no compositing needed
  EXPECT_EQ(p.page(false, true), PageAcceleration::Never);

  // With a compositor the cats' see-through pages keep the engine's compositing, which needs
  // the buffers shared between the processes.
  const EnvList composited = p.engine(true).env;
  EXPECT_EQ(p.page(true, true), PageAcceleration::Always);
  // Tests that the variable is absent from the list, not that its value is empty or zero.
  EXPECT_FALSE(value_of(composited, "WEBKIT_DISABLE_DMABUF_RENDERER"));
  EXPECT_FALSE(value_of(composited, "WEBKIT_WEB_RENDER_DEVICE_FILE"));
  // Expected with and without a compositor, unlike the two variables above.
  EXPECT_EQ(value_of(composited, "WEBKIT_SKIA_ENABLE_CPU_RENDERING"), "1");
}

// Where no page composites, the web processes get the program's EGL vendor without GL in place of
// Mesa's (whose display alone maps its driver and libLLVM), and its folder through their sandbox;
// no page may composite after that. A vendor list of the user's own stands, and so does GL.
TEST(RenderPolicy, WithoutAGpuOrCompositorTheWebProcessesGetTheVendorWithoutGl) {
  const RenderPolicy p = decide_render_policy(GpuFacts{});
  const std::string ours = "/opt/zelvik/null-egl/zelvik-null-egl.json";
  struct Case {
    const char* what;
    bool composited;
    std::string file;         // the program's vendor file, empty when it has none
    // A null pointer stands for a variable that is not set, which is a case apart from one set to
    // an empty string.
    const char* already_set;  // the loader's variable as the environment has it
    bool ours_given;
  };
  // The vendor file is given when three things hold: no compositor, a file to give, and a variable
  // that is unset, empty or already equal to that file. The third row matters after a restart: a
  // value the program itself left behind must not be taken for the user's own list, or the sandbox
  // folder would be missing and pages would be allowed to composite.
  const Case cases[] = {
      {"no compositor", false, ours, nullptr, true},
      {"set but empty", false, ours, "", true},
      {"left by the start this one restarted from", false, ours, ours.c_str(), true},
      {"the user's own vendor list", false, ours, "/usr/share/glvnd/egl_vendor.d/10_nvidia.json", false},
      {"a compositor: the cats' pages composite with Mesa's GL", true, ours, nullptr, false},
      {"a program without the vendor file", false, "", nullptr, false},
  };
  for (const auto& c : cases) {
    const EngineSetup engine = p.engine(c.composited, c.file, c.already_set);
    // Where the file is not given, the variable must be absent from the list, so that a list of
    // the user's own is not overwritten.
    EXPECT_EQ(value_of(engine.env, kEglVendorsVariable), c.ours_given ? std::optional(ours) : std::nullopt) << c.what;
    // The folder is the parent of the vendor file, the part the sandboxed web process has to see.
    EXPECT_EQ(engine.sandbox_folder, c.ours_given ? "/opt/zelvik/null-egl" : "") << c.what;
    EXPECT_EQ(engine.pages_composite, !c.ours_given) << c.what;
    EXPECT_EQ(value_of(engine.env, "WEBKIT_SKIA_ENABLE_CPU_RENDERING"), "1") << c.what;
  }
}

TEST(RenderPolicy, WithAGpuEverythingIsLeftToGtkAndTheEngine) {
  const RenderPolicy p = decide_render_policy(GpuFacts{false, {{"renderD128", "amdgpu", true}}});
  EXPECT_FALSE(p.software_gl);
  EXPECT_TRUE(p.before_display.empty());
  // The vendor file is offered in both rounds, and a machine with a card must ignore it whatever
  // the compositor state.
  for (bool composited : {false, true}) {
    const EngineSetup engine = p.engine(composited, "/opt/zelvik/null-egl/zelvik-null-egl.json", nullptr);
    EXPECT_TRUE(engine.env.empty());
    EXPECT_TRUE(engine.sandbox_folder.empty());
    EXPECT_TRUE(engine.pages_composite);
  }
  EXPECT_EQ(p.page(false, false), PageAcceleration::Default);
  EXPECT_EQ(p.page(false, true), PageAcceleration::Default);
  EXPECT_EQ(p.page(true, false), PageAcceleration::Default);
  // The one combination not left to the engine's default even with a card: a see-through page
  // under a compositor.
  EXPECT_EQ(p.page(true, true), PageAcceleration::Always);
}

TEST(RenderPolicy, ReadsRenderNodesTheirDriversAndTheSoftwareSwitch) {
  zv_testing::TempDir dir("render-policy");
  const fs::path dri = dir.path() / "dri", sys = dir.path() / "drm";
  fs::create_directories(dri);
  zv_testing::write_file(dri / "renderD128", "");
  zv_testing::write_file(dri / "card0", "");                          // not a render node
  // A dangling link is listed by name but fails to open for root too, where taking away file
  // permissions would not be enough.
  fs::create_symlink(dir.path() / "gone", dri / "renderD129");         // cannot be opened
  fs::create_directories(sys / "renderD128" / "device");
  fs::create_directories(dir.path() / "bus" / "drivers" / "amdgpu");
  fs::create_directory_symlink(dir.path() / "bus" / "drivers" / "amdgpu", sys / "renderD128" / "device" / "driver");

  {
    // Cleared for this block, so that a value set on the machine running the test cannot decide
    // the result.
    zv_testing::ScopedEnvOverride env("LIBGL_ALWAYS_SOFTWARE", std::nullopt);
    GpuFacts facts = read_gpu_facts(dri.string(), sys.string());
    EXPECT_FALSE(facts.software_forced);
    // Two of the three entries remain, since card0 is left out. The indexing below relies on this
    // count.
    ASSERT_EQ(facts.render_nodes.size(), 2u);
    // A directory is read in no fixed order, so the nodes are sorted by name before they are
    // compared by position.
    std::sort(facts.render_nodes.begin(), facts.render_nodes.end(),
              [](const RenderNode& a, const RenderNode& b) { return a.name < b.name; });
    EXPECT_EQ(facts.render_nodes[0].name, "renderD128");
    EXPECT_EQ(facts.render_nodes[0].driver, "amdgpu");
    EXPECT_TRUE(facts.render_nodes[0].openable);
    EXPECT_EQ(facts.render_nodes[1].name, "renderD129");
    // There is no folder for renderD129 under sys, so its driver stays empty; the node is still
    // reported.
    EXPECT_EQ(facts.render_nodes[1].driver, "");
    EXPECT_FALSE(facts.render_nodes[1].openable);
    EXPECT_FALSE(gl_would_be_software(facts));
  }
  // A missing device folder gives an empty list and not a failure, the same facts as a machine
  // without render nodes.
  EXPECT_TRUE(read_gpu_facts((dir.path() / "no-such-dir").string(), sys.string()).render_nodes.empty());
  // Being set is not enough to force software: "0" and the empty string both count as off.
  for (const auto& [value, forced] : {std::pair{"1", true}, {"true", true}, {"0", false}, {"", false}}) {
    zv_testing::ScopedEnvOverride env("LIBGL_ALWAYS_SOFTWARE", value);
    EXPECT_EQ(read_gpu_facts(dri.string(), sys.string()).software_forced, forced) << '"' << value << '"';
  }
}

// What the user has set in the environment stands; the rest of the machine's policy is set.
TEST(RenderPolicy, TheUsersOwnSettingStands) {
  const EnvList wanted = render_policy().engine(false).env;
  // Also guards the calls to front() below, which need at least one entry.
  if (wanted.empty()) GTEST_SKIP() << "this machine has a graphics card: the engine gets no variables";
  // The overrides stay in the vector until the test ends, past the call and the checks that depend
  // on them.
  std::vector<zv_testing::ScopedEnvOverride> restore;
  restore.emplace_back(wanted.front().first, "mine");
  // The other variables are cleared first, so a value found afterwards must have come from
  // prepare_engine_environment.
  for (std::size_t i = 1; i < wanted.size(); ++i) restore.emplace_back(wanted[i].first, std::nullopt);
  prepare_engine_environment(false);
  EXPECT_STREQ(g_getenv(wanted.front().first.c_str()), "mine");
  for (std::size_t i = 1; i < wanted.size(); ++i) EXPECT_EQ(g_getenv(wanted[i].first.c_str()), wanted[i].second) << wanted[i].first;
}

}  // namespace
}  // namespace shell::desktop
