// The floor of the desktop program's memory: a bare WebKitGTK window, with the engine set up as
// the desktop program sets it up on a machine whose GL would be software (no graphics card, as
// under Xvfb; shell/desktop/render_policy.cpp): GDK without GL, pages painted by the processor
// without compositing, no buffer sharing and no render device, the web processes given the
// program's EGL vendor without GL (the JSON file named first) and its folder shown to them
// through their sandbox, which is on. It shows the page at URL (the program's own page, served by
// `zelvik --serve`), or an empty page without one. Nothing else: no tray, no stores, no bridge.
// Prints "loaded" once the page is in; runs until it is killed.
//
//   bench_desktop_floor NULL_EGL_JSON [URL]
#include <gtk/gtk.h>
#include <libgen.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <webkit2/webkit2.h>

static void on_load(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
  (void)view;
  (void)data;
  if (event != WEBKIT_LOAD_FINISHED) return;
  printf("loaded\n");
  fflush(stdout);
}

// The window takes the page's title, as a browser's does (the bench finds the window by it).
static void on_title(GObject* view, GParamSpec* spec, gpointer window) {
  (void)spec;
  const char* title = webkit_web_view_get_title(WEBKIT_WEB_VIEW(view));
  if (title && *title) gtk_window_set_title(GTK_WINDOW(window), title);
}

int main(int argc, char** argv) {
  if (argc != 2 && argc != 3) {
    fprintf(stderr, "usage: bench_desktop_floor NULL_EGL_JSON [URL]\n");
    return 2;
  }
  const char* url = argc == 3 ? argv[2] : NULL;
  char* folder = strdup(argv[1]);
  folder = dirname(folder);
  setenv("GDK_GL", "disable", 1);
  setenv("WEBKIT_DISABLE_DMABUF_RENDERER", "1", 1);
  setenv("WEBKIT_WEB_RENDER_DEVICE_FILE", "/dev/dri/none", 1);
  setenv("__EGL_VENDOR_LIBRARY_FILENAMES", argv[1], 1);
  setenv("WEBKIT_SKIA_ENABLE_CPU_RENDERING", "1", 1);
  gtk_init(&argc, &argv);
  WebKitWebContext* context = webkit_web_context_get_default();
  webkit_web_context_set_sandbox_enabled(context, TRUE);
  webkit_web_context_add_path_to_sandbox(context, folder, TRUE);
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), "floor");
  gtk_window_set_default_size(GTK_WINDOW(window), 1200, 800);
  GtkWidget* view = webkit_web_view_new_with_context(context);
  WebKitSettings* settings = webkit_web_view_get_settings(WEBKIT_WEB_VIEW(view));
  webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  g_signal_connect(view, "load-changed", G_CALLBACK(on_load), NULL);
  g_signal_connect(view, "notify::title", G_CALLBACK(on_title), window);
  gtk_container_add(GTK_CONTAINER(window), view);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), NULL);
  if (url) webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), url);
  else webkit_web_view_load_html(WEBKIT_WEB_VIEW(view), "<!doctype html><title>floor</title>", NULL);
  gtk_widget_show_all(window);
  gtk_main();
  return 0;
}
