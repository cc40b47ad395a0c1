// The EGL vendor without GL (null_egl/), loaded by the system's EGL loader as the web processes
// load it: a surfaceless display that initialises, has no configuration, refuses contexts with
// an error the loader reports, and brings nothing of Mesa into the process.

#include <EGL/egl.h>
#include <EGL/eglext.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include "shell/desktop/render_policy.hpp"
#include "testing/files.hpp"
#include "testing/scoped_env.hpp"

namespace {

int g_failures = 0;

void expect(bool ok, const std::string& what) {
  if (ok) return;
  ++g_failures;
  std::fprintf(stderr, "not so: %s\n", what.c_str());
}

std::string text(const char* s) { return s ? s : "(null)"; }

// Runs in a process of its own (the loader reads its vendor list once per process), and ends it
// with code 0 when every check holds.
[[noreturn]] void check_vendor() {
  const std::string client = text(eglQueryString(EGL_NO_DISPLAY, EGL_EXTENSIONS));
  expect(client.find("EGL_MESA_platform_surfaceless") != std::string::npos, "client extensions: " + client);

  expect(eglGetPlatformDisplay(EGL_PLATFORM_X11_KHR, EGL_DEFAULT_DISPLAY, nullptr) == EGL_NO_DISPLAY,
         "a display for a platform the engine does not ask for");
  EGLDisplay dpy = eglGetPlatformDisplay(EGL_PLATFORM_SURFACELESS_MESA, EGL_DEFAULT_DISPLAY, nullptr);
  expect(dpy != EGL_NO_DISPLAY, "no surfaceless display");
  if (dpy == EGL_NO_DISPLAY) std::_Exit(1);

  expect(eglQueryString(dpy, EGL_VENDOR) == nullptr && eglGetError() == EGL_NOT_INITIALIZED,
         "queries before eglInitialize are refused as not initialised");
  EGLint major = 0, minor = 0;
  expect(eglInitialize(dpy, &major, &minor) == EGL_TRUE, "eglInitialize");
  expect(major == 1 && minor == 5, "version " + std::to_string(major) + "." + std::to_string(minor));
  expect(text(eglQueryString(dpy, EGL_VENDOR)) == "Zelvik (no GL)", "vendor " + text(eglQueryString(dpy, EGL_VENDOR)));
  expect(text(eglQueryString(dpy, EGL_EXTENSIONS)).empty(), "display extensions");

  EGLint count = -1;
  expect(eglGetConfigs(dpy, nullptr, 0, &count) == EGL_TRUE && count == 0, "configurations: " + std::to_string(count));
  const EGLint wanted[] = {EGL_RENDERABLE_TYPE, EGL_OPENGL_ES2_BIT, EGL_NONE};
  EGLConfig config = nullptr;
  count = -1;
  expect(eglChooseConfig(dpy, wanted, &config, 1, &count) == EGL_TRUE && count == 0, "chosen: " + std::to_string(count));

  expect(eglBindAPI(EGL_OPENGL_ES_API) == EGL_TRUE, "binding OpenGL ES");
  expect(eglBindAPI(EGL_OPENGL_API) == EGL_FALSE, "binding desktop OpenGL");
  const EGLint es2[] = {EGL_CONTEXT_CLIENT_VERSION, 2, EGL_NONE};
  expect(eglCreateContext(dpy, nullptr, EGL_NO_CONTEXT, es2) == EGL_NO_CONTEXT, "a context was made");
  const EGLint error = eglGetError();
  expect(error == EGL_BAD_CONFIG, "context error " + std::to_string(error));
  expect(eglGetError() == EGL_SUCCESS, "the error is reported once");
  const EGLint pbuffer[] = {EGL_WIDTH, 1, EGL_HEIGHT, 1, EGL_NONE};
  expect(eglCreatePbufferSurface(dpy, nullptr, pbuffer) == EGL_NO_SURFACE, "a surface was made");
  expect(eglMakeCurrent(dpy, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT) == EGL_TRUE, "releasing the current context");
  expect(eglTerminate(dpy) == EGL_TRUE, "eglTerminate");
  expect(eglQueryString(dpy, EGL_VENDOR) == nullptr, "queries after eglTerminate");

  const std::string maps = zv_testing::read_file("/proc/self/maps");
  for (std::string_view mesa : {"libLLVM", "_dri.so", "libEGL_mesa", "libgallium"})
    expect(maps.find(mesa) == std::string::npos, std::string(mesa) + " is mapped");
  expect(maps.find("zelvik-null-egl.so") != std::string::npos, "the vendor is not mapped");
  std::fflush(stderr);
  std::_Exit(g_failures == 0 ? 0 : 1);
}

TEST(NullEgl, TheLoaderGivesADisplayWithoutGlAndNothingOfMesa) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");  // a fresh process, whose loader reads the variable
  zv_testing::ScopedEnvOverride vendor(shell::desktop::kEglVendorsVariable, ZELVIK_NULL_EGL_FILE);
  EXPECT_EXIT(check_vendor(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
