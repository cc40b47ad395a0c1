#include "file_manager/image_type.hpp"

#include <gdk-pixbuf/gdk-pixbuf.h>

#include <algorithm>

namespace file_manager {

namespace {

// The loader allocates the pixels right after this signal: a tiny size keeps a huge image cheap.
void on_size_prepared(GdkPixbufLoader* loader, int, int, gpointer data) {
  *static_cast<bool*>(data) = true;
  gdk_pixbuf_loader_set_size(loader, 1, 1);
}

std::string first_of(gchar** list) {
  std::string out = list && list[0] ? list[0] : "";
  g_strfreev(list);
  return out;
}

}  // namespace

core::Result<ImageType> sniff_image_type(std::string_view bytes) {
  constexpr std::string_view kNoImage = "不是可识别的图片";
  if (bytes.empty()) return core::fail(std::string(kNoImage));
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
  bool prepared = false;
  g_signal_connect(loader, "size-prepared", G_CALLBACK(on_size_prepared), &prepared);
  // The head names the format and its size; a whole file is not needed for that.
  const std::size_t head = std::min<std::size_t>(bytes.size(), 256 * 1024);
  GError* err = nullptr;
  bool taken = gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(bytes.data()), head, &err);
  if (err) g_error_free(err);
  GdkPixbufFormat* format = taken ? gdk_pixbuf_loader_get_format(loader) : nullptr;
  // A short image may only be recognised once it ends.
  if (taken && !prepared && head == bytes.size()) {
    taken = gdk_pixbuf_loader_close(loader, nullptr);
    format = gdk_pixbuf_loader_get_format(loader);
  } else {
    gdk_pixbuf_loader_close(loader, nullptr);
  }
  ImageType out;
  if (format && taken && prepared) {
    out.mime = first_of(gdk_pixbuf_format_get_mime_types(format));
    out.extension = first_of(gdk_pixbuf_format_get_extensions(format));
    if (out.extension == "jpeg" || out.extension == "jpe") out.extension = "jpg";
  }
  g_object_unref(loader);
  if (out.mime.empty() || out.extension.empty()) return core::fail(std::string(kNoImage));
  return out;
}

}  // namespace file_manager
