#include "shell/desktop/render_policy.hpp"

#include <fcntl.h>
#include <glib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <string_view>
#include <system_error>
#include <vector>

#include "core/child_env.hpp"
#include "core/unique_fd.hpp"

namespace shell::desktop {

namespace {

// Kernel drivers whose render nodes have no hardware behind them: Mesa draws with its software
// renderer there all the same.
constexpr std::string_view kSoftwareDrivers[] = {"vgem", "vkms"};

// Told to the engine as its render device where there is none: finding one itself opens an EGL
// display in this process (Mesa's software renderer and its compiler, for nothing). The web
// processes cannot open it and fall back to drawing without a device, as they would anyway.
constexpr const char* kNoRenderDevice = "/dev/dri/none";

void set_missing(const EnvList& vars) {
  for (const auto& [name, value] : vars) g_setenv(name.c_str(), value.c_str(), FALSE);
}

}  // namespace

GpuFacts read_gpu_facts(const std::string& dri_dir, const std::string& sys_drm) {
  GpuFacts facts;
  if (const char* v = std::getenv("LIBGL_ALWAYS_SOFTWARE"); v && *v && std::string_view(v) != "0")
    facts.software_forced = true;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(dri_dir, ec)) {
    const std::string name = entry.path().filename().string();
    if (!name.starts_with("renderD")) continue;
    RenderNode node{name, {}, false};
    std::error_code link_ec;
    const auto driver = std::filesystem::read_symlink(std::filesystem::path(sys_drm) / name / "device" / "driver", link_ec);
    if (!link_ec) node.driver = driver.filename().string();
    node.openable = core::UniqueFd(::open(entry.path().c_str(), O_RDWR | O_CLOEXEC)).valid();
    facts.render_nodes.push_back(std::move(node));
  }
  return facts;
}

bool gl_would_be_software(const GpuFacts& facts) {
  if (facts.software_forced) return true;
  return std::none_of(facts.render_nodes.begin(), facts.render_nodes.end(), [](const RenderNode& n) {
    return n.openable && std::find(std::begin(kSoftwareDrivers), std::end(kSoftwareDrivers), n.driver) == std::end(kSoftwareDrivers);
  });
}

RenderPolicy decide_render_policy(const GpuFacts& facts) {
  RenderPolicy p;
  p.software_gl = gl_would_be_software(facts);
  // GTK 3 picks its visuals through GLX when it opens the display, which loads Mesa's driver
  // even though no window here draws with GL; the web processes open the display too and read
  // the same variable, so it stays set (GTK programs started from here inherit it, as they do
  // the engine's variables).
  if (p.software_gl) p.before_display.emplace_back("GDK_GL", "disable");
  return p;
}

EngineSetup RenderPolicy::engine(bool composited, const std::string& null_egl_file, const char* vendors_set) const {
  EngineSetup setup;
  if (!software_gl) return setup;
  EnvList& env = setup.env;
  if (!composited) {
    // No page is composited, so nothing is shared between the processes as GL buffers, and the
    // engine has no reason to look for a device.
    env.emplace_back("WEBKIT_DISABLE_DMABUF_RENDERER", "1");
    env.emplace_back("WEBKIT_WEB_RENDER_DEVICE_FILE", kNoRenderDevice);
    // The web processes' EGL display is then only what they insist on at their start. A vendor
    // list the user set stands (it may be there for a reason of theirs), and then so does GL; the
    // program's own file, left by the start this one restarted from, is ours.
    const bool users_own = vendors_set && *vendors_set && null_egl_file != vendors_set;
    if (!null_egl_file.empty() && !users_own) {
      env.emplace_back(kEglVendorsVariable, null_egl_file);
      setup.sandbox_folder = std::filesystem::path(null_egl_file).parent_path().string();
      setup.pages_composite = false;
    }
  }
  // The pages that are composited (the cats' windows) are painted by the processor too:
  // painting through software GL gives each page its own glyph atlases and texture caches, some
  // 50 MiB per cat window against under 20 this way.
  env.emplace_back("WEBKIT_SKIA_ENABLE_CPU_RENDERING", "1");
  return setup;
}

PageAcceleration RenderPolicy::page(bool transparent, bool composited) const {
  // A see-through page is drawn clear only by the engine's compositing; without it each frame is
  // blended over the last and what the page showed before stays visible.
  if (transparent && composited) return PageAcceleration::Always;
  return software_gl ? PageAcceleration::Never : PageAcceleration::Default;
}

const RenderPolicy& render_policy() {
  static const RenderPolicy policy = decide_render_policy(read_gpu_facts());
  return policy;
}

void prepare_display_environment() { set_missing(render_policy().before_display); }

namespace {

std::atomic<const EngineSetup*> g_engine_setup{nullptr};

// The vendor file beside the program, empty when the program was built or installed without it.
std::string null_egl_file() {
  std::error_code ec;
  const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return {};
  const std::filesystem::path file = self.parent_path() / kNullEglFile;
  return std::filesystem::is_regular_file(file, ec) ? file.string() : std::string();
}

}  // namespace

const EngineSetup& prepare_engine_environment(bool composited) { return prepare_engine_environment(composited, null_egl_file()); }

const EngineSetup& prepare_engine_environment(bool composited, const std::string& vendor_file) {
  static const EngineSetup setup = [&] {
    EngineSetup s = render_policy().engine(composited, vendor_file, g_getenv(kEglVendorsVariable));
    set_missing(s.env);
    // A GL program the user starts from here would find no GL with it.
    for (const auto& [name, value] : s.env)
      if (name == kEglVendorsVariable) core::keep_from_user_programs(name);
    return s;
  }();
  g_engine_setup.store(&setup);
  return setup;
}

const EngineSetup* engine_setup() { return g_engine_setup.load(); }

}  // namespace shell::desktop
