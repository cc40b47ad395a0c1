#pragma once
// How the windows and their pages are drawn, decided once at start from what the machine offers.
//
// Where GL would be Mesa's software renderer (no graphics card to open, as in a virtual machine or
// under Xvfb, or software drawing asked for), GL only costs: the software rasteriser and its
// compiler (libLLVM, some 20 MiB a process) for pictures the processor could paint directly. Then
// GTK draws without GL, the engine is not asked for a render device (finding one opens an EGL
// display in this process), and pages are painted by the processor without compositing. The one
// exception is a see-through window on a screen with a compositor: the engine's compositing is
// what draws such a page clear between frames, so it keeps it.
//
// The engine's web processes still open an EGL display as they start (they stop without one),
// and Mesa's brings its driver and libLLVM along for nothing. Where no page composites, they are
// given the program's own EGL vendor instead (null_egl/): a display with no GL behind it. From
// then on no page of this process may composite, even if a compositor starts later.

#include <string>
#include <utility>
#include <vector>

namespace shell::desktop {

// A render node under /dev/dri and the kernel driver behind it.
struct RenderNode {
  std::string name;    // "renderD128"
  std::string driver;  // "i915", "amdgpu", "vgem"; empty when unknown
  bool openable = false;
};

// What the machine offers for drawing, as read at start.
struct GpuFacts {
  bool software_forced = false;  // LIBGL_ALWAYS_SOFTWARE set to something other than "0"
  std::vector<RenderNode> render_nodes;
};

// Reads the facts: the environment, the render nodes in dri_dir and their drivers in sys_drm.
GpuFacts read_gpu_facts(const std::string& dri_dir = "/dev/dri", const std::string& sys_drm = "/sys/class/drm");

enum class PageAcceleration { Default, Always, Never };

using EnvList = std::vector<std::pair<std::string, std::string>>;

// The EGL loader's (libglvnd's) variable naming the vendors it loads, and the file beside the
// program that names its vendor without GL.
inline constexpr const char* kEglVendorsVariable = "__EGL_VENDOR_LIBRARY_FILENAMES";
inline constexpr const char* kNullEglFile = "null-egl/zelvik-null-egl.json";

// How the engine is set up, decided once before its first web context.
struct EngineSetup {
  // Read by the engine when it makes its first process pool and by each web process it starts.
  EnvList env;
  // A folder every web context must show its web processes (read-only) through their sandbox:
  // the EGL vendor's; empty when there is none.
  std::string sandbox_folder;
  // False once the web processes have no GL: no page may be composited, whatever the screen.
  bool pages_composite = true;
};

struct RenderPolicy {
  bool software_gl = false;
  // Read by GTK when it opens the display.
  EnvList before_display;
  // The engine's setup; it depends on whether the screen has a compositor, known once the display
  // is open. null_egl_file: the program's EGL vendor without GL (empty when it has none);
  // vendors_set: the loader's variable as the environment has it already (nullptr when unset),
  // a user's own choice that stands.
  EngineSetup engine(bool composited, const std::string& null_egl_file = {}, const char* vendors_set = nullptr) const;
  PageAcceleration page(bool transparent, bool composited) const;
};

// True when GL would be drawn by the processor: software asked for, or no render node of a
// graphics card that this user can open (a node of a driver without hardware, such as vgem,
// does not count).
bool gl_would_be_software(const GpuFacts& facts);

RenderPolicy decide_render_policy(const GpuFacts& facts);

// The machine's policy, decided on first use from read_gpu_facts().
const RenderPolicy& render_policy();

// Both set variables in this process's environment; one the user has set already stands.
// Call before GTK opens the display: sets what GTK reads there.
void prepare_display_environment();
// Call on the main thread before the engine's first web context: sets what the engine and its
// processes read, with the vendor file found beside the program, and keeps the EGL vendor from
// the programs started for the user (core/child_env.hpp). Decided once: a later call returns the
// first call's setup.
const EngineSetup& prepare_engine_environment(bool composited);
// The same with the vendor file named (a test's); whichever is called first decides.
const EngineSetup& prepare_engine_environment(bool composited, const std::string& null_egl_file);
// The setup prepare_engine_environment made; nullptr before it ran.
const EngineSetup* engine_setup();

}  // namespace shell::desktop
