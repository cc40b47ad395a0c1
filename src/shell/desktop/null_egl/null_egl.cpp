// An EGL vendor for the web engine's processes that has a display and no GL at all.
//
// WebKitGTK's web process opens an EGL display as it starts and stops without one, even when it
// paints every page with the processor (no GPU, compositing off: render_policy.hpp). With Mesa's
// EGL that display loads Mesa's one driver file, which links libLLVM: some 30 MiB of relocated
// and touched pages per web process, for a display nothing draws on. Named to the system's EGL
// loader (libglvnd) through __EGL_VENDOR_LIBRARY_FILENAMES and zelvik-null-egl.json beside this
// library, it answers the surfaceless platform the engine asks for with a display that
// initialises and offers no configuration, so every attempt at a GL context fails cleanly
// (WebGL is then unavailable, as it is without a driver) and nothing of Mesa is mapped.
//
// It is loaded into processes the program does not own, by a loader written in C: no exception
// or C++ library object may cross it, and every entry point is callable from any thread.

#include <EGL/egl.h>
#include <EGL/eglext.h>
#include <glvnd/libeglabi.h>

#include <atomic>
#include <cstring>

namespace shell::desktop::null_egl {
namespace {

const __EGLapiExports* g_loader = nullptr;

// The one display: its address is the handle.
struct Display {
  std::atomic<bool> initialised{false};
};
Display g_display;

EGLDisplay display_handle() { return static_cast<EGLDisplay>(&g_display); }

// Sets the calling thread's error through the loader, which answers eglGetError from it.
EGLBoolean refuse(EGLint error) {
  if (g_loader) g_loader->setEGLError(error);
  return EGL_FALSE;
}

// EGL_BAD_DISPLAY for a handle that is not ours, EGL_NOT_INITIALIZED before eglInitialize.
bool usable(EGLDisplay dpy) {
  if (dpy != display_handle()) {
    refuse(EGL_BAD_DISPLAY);
    return false;
  }
  if (!g_display.initialised.load()) {
    refuse(EGL_NOT_INITIALIZED);
    return false;
  }
  return true;
}

EGLDisplay get_platform_display(EGLenum platform, void* native, const EGLAttrib*) {
  // The engine's processes ask for the surfaceless platform on the default device.
  if (platform == EGL_PLATFORM_SURFACELESS_MESA && native == EGL_DEFAULT_DISPLAY) return display_handle();
  return EGL_NO_DISPLAY;
}

// The loader takes no vendor that supports no API at all; binding OpenGL ES succeeds, and a
// context of it still cannot be made.
EGLBoolean supports_api(EGLenum api) { return api == EGL_OPENGL_ES_API; }

const char* vendor_string(int name) {
  if (name == __EGL_VENDOR_STRING_PLATFORM_EXTENSIONS) return "EGL_EXT_platform_base EGL_MESA_platform_surfaceless";
  return nullptr;
}

EGLBoolean egl_initialize(EGLDisplay dpy, EGLint* major, EGLint* minor) {
  if (dpy != display_handle()) return refuse(EGL_BAD_DISPLAY);
  g_display.initialised.store(true);
  if (major) *major = 1;
  if (minor) *minor = 5;
  return EGL_TRUE;
}

EGLBoolean egl_terminate(EGLDisplay dpy) {
  if (dpy != display_handle()) return refuse(EGL_BAD_DISPLAY);
  g_display.initialised.store(false);
  return EGL_TRUE;
}

const char* egl_query_string(EGLDisplay dpy, EGLint name) {
  if (!usable(dpy)) return nullptr;
  switch (name) {
    case EGL_VENDOR: return "Zelvik (no GL)";
    case EGL_VERSION: return "1.5";
    case EGL_EXTENSIONS: return "";
    case EGL_CLIENT_APIS: return "OpenGL_ES";
    default: refuse(EGL_BAD_PARAMETER); return nullptr;
  }
}

// No configuration exists, so no surface or context can be asked for.
EGLBoolean egl_get_configs(EGLDisplay dpy, EGLConfig*, EGLint, EGLint* count) {
  if (!usable(dpy)) return EGL_FALSE;
  if (!count) return refuse(EGL_BAD_PARAMETER);
  *count = 0;
  return EGL_TRUE;
}

EGLBoolean egl_choose_config(EGLDisplay dpy, const EGLint*, EGLConfig* configs, EGLint size, EGLint* count) {
  return egl_get_configs(dpy, configs, size, count);
}

EGLBoolean egl_get_config_attrib(EGLDisplay dpy, EGLConfig, EGLint, EGLint*) {
  if (!usable(dpy)) return EGL_FALSE;
  return refuse(EGL_BAD_CONFIG);
}

EGLContext egl_create_context(EGLDisplay dpy, EGLConfig, EGLContext, const EGLint*) {
  if (usable(dpy)) refuse(EGL_BAD_CONFIG);
  return EGL_NO_CONTEXT;
}

EGLSurface egl_create_window_surface(EGLDisplay dpy, EGLConfig, EGLNativeWindowType, const EGLint*) {
  if (usable(dpy)) refuse(EGL_BAD_CONFIG);
  return EGL_NO_SURFACE;
}

EGLSurface egl_create_pbuffer_surface(EGLDisplay dpy, EGLConfig, const EGLint*) {
  if (usable(dpy)) refuse(EGL_BAD_CONFIG);
  return EGL_NO_SURFACE;
}

EGLSurface egl_create_pixmap_surface(EGLDisplay dpy, EGLConfig, EGLNativePixmapType, const EGLint*) {
  if (usable(dpy)) refuse(EGL_BAD_CONFIG);
  return EGL_NO_SURFACE;
}

EGLSurface egl_create_pbuffer_from_client_buffer(EGLDisplay dpy, EGLenum, EGLClientBuffer, EGLConfig, const EGLint*) {
  if (usable(dpy)) refuse(EGL_BAD_CONFIG);
  return EGL_NO_SURFACE;
}

EGLSurface egl_create_platform_window_surface(EGLDisplay dpy, EGLConfig, void*, const EGLAttrib*) {
  if (usable(dpy)) refuse(EGL_BAD_CONFIG);
  return EGL_NO_SURFACE;
}

EGLSurface egl_create_platform_pixmap_surface(EGLDisplay dpy, EGLConfig, void*, const EGLAttrib*) {
  if (usable(dpy)) refuse(EGL_BAD_CONFIG);
  return EGL_NO_SURFACE;
}

// Calls on a context or surface: none was ever made, so any handle is a bad one.
EGLBoolean egl_destroy_context(EGLDisplay dpy, EGLContext) { return usable(dpy) ? refuse(EGL_BAD_CONTEXT) : EGL_FALSE; }
EGLBoolean egl_query_context(EGLDisplay dpy, EGLContext, EGLint, EGLint*) {
  return usable(dpy) ? refuse(EGL_BAD_CONTEXT) : EGL_FALSE;
}
EGLBoolean egl_destroy_surface(EGLDisplay dpy, EGLSurface) { return usable(dpy) ? refuse(EGL_BAD_SURFACE) : EGL_FALSE; }
EGLBoolean egl_query_surface(EGLDisplay dpy, EGLSurface, EGLint, EGLint*) {
  return usable(dpy) ? refuse(EGL_BAD_SURFACE) : EGL_FALSE;
}
EGLBoolean egl_surface_attrib(EGLDisplay dpy, EGLSurface, EGLint, EGLint) {
  return usable(dpy) ? refuse(EGL_BAD_SURFACE) : EGL_FALSE;
}
EGLBoolean egl_swap_buffers(EGLDisplay dpy, EGLSurface) { return usable(dpy) ? refuse(EGL_BAD_SURFACE) : EGL_FALSE; }
EGLBoolean egl_copy_buffers(EGLDisplay dpy, EGLSurface, EGLNativePixmapType) {
  return usable(dpy) ? refuse(EGL_BAD_SURFACE) : EGL_FALSE;
}
EGLBoolean egl_bind_tex_image(EGLDisplay dpy, EGLSurface, EGLint) { return usable(dpy) ? refuse(EGL_BAD_SURFACE) : EGL_FALSE; }
EGLBoolean egl_release_tex_image(EGLDisplay dpy, EGLSurface, EGLint) {
  return usable(dpy) ? refuse(EGL_BAD_SURFACE) : EGL_FALSE;
}
EGLBoolean egl_swap_interval(EGLDisplay dpy, EGLint) { return usable(dpy) ? refuse(EGL_BAD_CONTEXT) : EGL_FALSE; }

// Releasing the current context (all handles none) is the one change of current that can succeed.
EGLBoolean egl_make_current(EGLDisplay dpy, EGLSurface draw, EGLSurface read, EGLContext context) {
  if (dpy != display_handle()) return refuse(EGL_BAD_DISPLAY);
  if (draw == EGL_NO_SURFACE && read == EGL_NO_SURFACE && context == EGL_NO_CONTEXT) return EGL_TRUE;
  return refuse(EGL_BAD_CONTEXT);
}

// Nothing is ever current here, so there is nothing to wait for or let go.
EGLBoolean egl_nothing_pending() { return EGL_TRUE; }
EGLBoolean egl_wait_native(EGLint) { return EGL_TRUE; }

// The loader calls this only right after a call of ours succeeded; a failure set the error itself.
EGLint egl_get_error() { return EGL_SUCCESS; }

struct Entry {
  const char* name;
  void* function;
};

template <typename F>
void* entry_point(F* f) {
  return reinterpret_cast<void*>(f);
}

// Every function the loader asks a vendor for by name; the optional ones (syncs, images, the
// debug and device extensions) are left out, and the loader refuses those calls itself.
const Entry kEntries[] = {
    {"eglInitialize", entry_point(egl_initialize)},
    {"eglTerminate", entry_point(egl_terminate)},
    {"eglQueryString", entry_point(egl_query_string)},
    {"eglGetConfigs", entry_point(egl_get_configs)},
    {"eglChooseConfig", entry_point(egl_choose_config)},
    {"eglGetConfigAttrib", entry_point(egl_get_config_attrib)},
    {"eglCreateContext", entry_point(egl_create_context)},
    {"eglDestroyContext", entry_point(egl_destroy_context)},
    {"eglQueryContext", entry_point(egl_query_context)},
    {"eglMakeCurrent", entry_point(egl_make_current)},
    {"eglCreateWindowSurface", entry_point(egl_create_window_surface)},
    {"eglCreatePbufferSurface", entry_point(egl_create_pbuffer_surface)},
    {"eglCreatePixmapSurface", entry_point(egl_create_pixmap_surface)},
    {"eglCreatePbufferFromClientBuffer", entry_point(egl_create_pbuffer_from_client_buffer)},
    {"eglCreatePlatformWindowSurface", entry_point(egl_create_platform_window_surface)},
    {"eglCreatePlatformPixmapSurface", entry_point(egl_create_platform_pixmap_surface)},
    {"eglDestroySurface", entry_point(egl_destroy_surface)},
    {"eglQuerySurface", entry_point(egl_query_surface)},
    {"eglSurfaceAttrib", entry_point(egl_surface_attrib)},
    {"eglSwapBuffers", entry_point(egl_swap_buffers)},
    {"eglCopyBuffers", entry_point(egl_copy_buffers)},
    {"eglBindTexImage", entry_point(egl_bind_tex_image)},
    {"eglReleaseTexImage", entry_point(egl_release_tex_image)},
    {"eglSwapInterval", entry_point(egl_swap_interval)},
    {"eglWaitGL", entry_point(egl_nothing_pending)},
    {"eglWaitClient", entry_point(egl_nothing_pending)},
    {"eglReleaseThread", entry_point(egl_nothing_pending)},
    {"eglWaitNative", entry_point(egl_wait_native)},
    {"eglGetError", entry_point(egl_get_error)},
};

void* get_proc_address(const char* name) {
  if (!name) return nullptr;
  for (const Entry& e : kEntries)
    if (std::strcmp(e.name, name) == 0) return e.function;
  return nullptr;
}

// No extension function is offered, so the loader never needs a dispatch stub of ours.
void* get_dispatch_address(const char*) { return nullptr; }
void set_dispatch_index(const char*, int) {}

}  // namespace
}  // namespace shell::desktop::null_egl

extern "C" __attribute__((visibility("default"))) EGLBoolean __egl_Main(uint32_t version, const __EGLapiExports* exports,
                                                                        __EGLvendorInfo*, __EGLapiImports* imports) {
  namespace n = shell::desktop::null_egl;
  if (EGL_VENDOR_ABI_GET_MAJOR_VERSION(version) != EGL_VENDOR_ABI_MAJOR_VERSION) return EGL_FALSE;
  n::g_loader = exports;
  imports->getPlatformDisplay = n::get_platform_display;
  imports->getSupportsAPI = n::supports_api;
  imports->getVendorString = n::vendor_string;
  imports->getProcAddress = n::get_proc_address;
  imports->getDispatchAddress = n::get_dispatch_address;
  imports->setDispatchIndex = n::set_dispatch_index;
  return EGL_TRUE;
}
