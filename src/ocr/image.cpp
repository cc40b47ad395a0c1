#include "ocr/image.hpp"

#include <fcntl.h>
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>

#include "core/strings.hpp"

namespace ocr {

namespace {

struct LoaderState {
  bool too_large = false;
  int width = 0, height = 0;
  int rows_done = 0;  // the lowest row any update reached
};

// Some loaders close a truncated stream without complaint; the rows they filled tell.
void on_area_updated(GdkPixbufLoader*, int, int y, int, int height, gpointer data) {
  auto* st = static_cast<LoaderState*>(data);
  st->rows_done = std::max(st->rows_done, y + height);
}

void on_size_prepared(GdkPixbufLoader* loader, int width, int height, gpointer data) {
  auto* st = static_cast<LoaderState*>(data);
  const double bytes = static_cast<double>(width) * static_cast<double>(height) * 4.0;
  if (width <= 0 || height <= 0 || bytes > static_cast<double>(kDecodeLimitBytes)) {
    st->too_large = true;
    st->width = width;
    st->height = height;
    // The loader allocates right after this signal: make that allocation tiny.
    gdk_pixbuf_loader_set_size(loader, 1, 1);
  }
}

std::string take_message(GError* err, const char* fallback) {
  std::string m = err && err->message ? err->message : fallback;
  if (err) g_error_free(err);
  return m;
}

struct Loader {
  GdkPixbufLoader* loader = nullptr;
  LoaderState state;
  ~Loader() {
    if (loader) {
      gdk_pixbuf_loader_close(loader, nullptr);
      g_object_unref(loader);
    }
  }
};

core::Result<RgbImage> to_rgb(GdkPixbuf* pb) {
  if (!pb) return core::fail("Image has no pixels");
  if (gdk_pixbuf_get_colorspace(pb) != GDK_COLORSPACE_RGB || gdk_pixbuf_get_bits_per_sample(pb) != 8)
    return core::fail("Unsupported pixel layout");
  const int w = gdk_pixbuf_get_width(pb), h = gdk_pixbuf_get_height(pb);
  const int stride = gdk_pixbuf_get_rowstride(pb), channels = gdk_pixbuf_get_n_channels(pb);
  const bool alpha = gdk_pixbuf_get_has_alpha(pb);
  const guint8* src = gdk_pixbuf_read_pixels(pb);
  RgbImage out;
  out.width = w;
  out.height = h;
  out.pixels.resize(static_cast<std::size_t>(w) * static_cast<std::size_t>(h) * 3);
  std::uint8_t* dst = out.pixels.data();
  for (int y = 0; y < h; ++y) {
    const guint8* row = src + static_cast<std::size_t>(y) * static_cast<std::size_t>(stride);
    for (int x = 0; x < w; ++x, dst += 3) {
      const guint8* p = row + static_cast<std::size_t>(x) * static_cast<std::size_t>(channels);
      if (alpha) {
        const unsigned a = p[3];
        for (int c = 0; c < 3; ++c) dst[c] = static_cast<std::uint8_t>((p[c] * a + 255u * (255u - a) + 127u) / 255u);
      } else {
        dst[0] = p[0];
        dst[1] = p[1];
        dst[2] = p[2];
      }
    }
  }
  return out;
}

// Feeds the loader, then hands back the decoded image. read gives the next bytes (empty at the
// end) or an error text.
template <class Read>
core::Result<RgbImage> run_loader(Loader& l, Read&& read) {
  g_signal_connect(l.loader, "size-prepared", G_CALLBACK(on_size_prepared), &l.state);
  g_signal_connect(l.loader, "area-updated", G_CALLBACK(on_area_updated), &l.state);
  auto too_large = [&] {
    return core::fail("Image of " + std::to_string(l.state.width) + "×" + std::to_string(l.state.height) +
                      " pixels exceeds the decoding limit of 512 MiB");
  };
  for (;;) {
    auto chunk = read();
    if (!chunk) return std::unexpected(chunk.error());
    if (chunk->empty()) break;
    GError* err = nullptr;
    if (!gdk_pixbuf_loader_write(l.loader, reinterpret_cast<const guchar*>(chunk->data()), chunk->size(), &err)) {
      if (l.state.too_large) {
        if (err) g_error_free(err);
        return too_large();
      }
      return core::fail(take_message(err, "Image decoding failed"));
    }
    if (l.state.too_large) return too_large();
  }
  GError* err = nullptr;
  const bool closed = gdk_pixbuf_loader_close(l.loader, &err);
  if (l.state.too_large) {
    if (err) g_error_free(err);
    return too_large();
  }
  if (!closed) return core::fail(take_message(err, "Image decoding failed"));
  GdkPixbuf* pb = gdk_pixbuf_loader_get_pixbuf(l.loader);
  if (!pb) return core::fail("Image has no pixels");
  // An animation's first frame may come whole without row updates; a still image must be filled.
  if (l.state.rows_done > 0 && l.state.rows_done < gdk_pixbuf_get_height(pb))
    return core::fail("Premature end of image data");
  return to_rgb(pb);
}

// The decoder's format whose extension table holds ext (lower-cased).
GdkPixbufFormat* format_for_extension(std::string_view ext) {
  GSList* formats = gdk_pixbuf_get_formats();
  GdkPixbufFormat* found = nullptr;
  for (GSList* f = formats; f && !found; f = f->next) {
    auto* fmt = static_cast<GdkPixbufFormat*>(f->data);
    if (gdk_pixbuf_format_is_disabled(fmt)) continue;
    gchar** exts = gdk_pixbuf_format_get_extensions(fmt);
    for (gchar** e = exts; e && *e; ++e)
      if (ext == *e) found = fmt;
    g_strfreev(exts);
  }
  g_slist_free(formats);
  return found;
}

}  // namespace

core::Result<RgbImage> decode_image_file(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return core::fail(core::errno_text(errno));
  struct Fd {
    int fd;
    ~Fd() { ::close(fd); }
  } guard{fd};
  std::string ext = path.extension().string();
  if (!ext.empty()) ext.erase(0, 1);
  ext = core::ascii_lower(ext);
  GdkPixbufFormat* format = ext.empty() ? nullptr : format_for_extension(ext);
  if (!format) return core::fail("Unknown image format for the file name extension \"" + ext + "\"");
  Loader l;
  gchar* name = gdk_pixbuf_format_get_name(format);
  GError* err = nullptr;
  l.loader = gdk_pixbuf_loader_new_with_type(name, &err);
  g_free(name);
  if (!l.loader) return core::fail(take_message(err, "Image decoder unavailable"));
  std::string buf(64 * 1024, '\0');
  return run_loader(l, [&]() -> core::Result<std::string_view> {
    for (;;) {
      const ssize_t n = ::read(fd, buf.data(), buf.size());
      if (n >= 0) return std::string_view(buf.data(), static_cast<std::size_t>(n));
      if (errno != EINTR) return core::fail(core::errno_text(errno));
    }
  });
}

core::Result<RgbImage> decode_image_bytes(std::string_view bytes) {
  if (bytes.empty()) return core::fail("Empty image data");
  Loader l;
  l.loader = gdk_pixbuf_loader_new();
  std::size_t pos = 0;
  return run_loader(l, [&]() -> core::Result<std::string_view> {
    const std::size_t n = std::min<std::size_t>(64 * 1024, bytes.size() - pos);
    auto chunk = bytes.substr(pos, n);
    pos += n;
    return chunk;
  });
}

}  // namespace ocr
