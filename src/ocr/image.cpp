/*
 * Turns encoded images into packed RGB, three bytes per pixel, scaled down when they have more
 * than kOcrMaxPixels. Both entry points wrap their input in a chunked source and pass it to
 * decode, which picks the path by the first chunk: a PNG signature leads to libpng, row by row,
 * and other data to a gdk-pixbuf loader. An interlaced PNG starts on the first path and, after a
 * rewind, ends on the second. Both paths check the size when the header gives it and blend
 * transparency over white. A chunk must be used up before the next one is asked for.
 */
#include "ocr/image.hpp"

#include <fcntl.h>
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <png.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <csetjmp>
#include <cstring>
#include <memory>
#include <optional>
#include <string>

#include "core/strings.hpp"
#include "core/unique_fd.hpp"

namespace ocr {

namespace {

// Where the encoded bytes come from, in chunks; rewind starts them again.
class Source {
 public:
  virtual ~Source() = default;
  // The next bytes, empty at the end.
  virtual core::Result<std::string_view> next() = 0;
  virtual core::Status rewind() = 0;
};

// Reads through a descriptor it does not own or close. Each chunk is a view of buf_, so the next
// call overwrites the one before.
class FdSource final : public Source {
 public:
  explicit FdSource(int fd) : fd_(fd), buf_(64 * 1024, '\0') {}
  core::Result<std::string_view> next() override {
    for (;;) {
      const ssize_t n = ::read(fd_, buf_.data(), buf_.size());
      if (n >= 0) return std::string_view(buf_.data(), static_cast<std::size_t>(n));
      // A read interrupted by a signal has failed without moving any data, so it is simply tried
      // again.
      if (errno != EINTR) return core::fail(core::errno_text(errno));
    }
  }
  core::Status rewind() override {
    // Needs a seekable descriptor; on a pipe lseek fails and its error text is returned.
    if (::lseek(fd_, 0, SEEK_SET) != 0) return core::fail(core::errno_text(errno));
    return {};
  }

 private:
  int fd_;
  std::string buf_;
};

// Cuts the caller's bytes into views without copying, so they must outlive the source.
class BytesSource final : public Source {
 public:
  explicit BytesSource(std::string_view bytes) : bytes_(bytes) {}
  core::Result<std::string_view> next() override {
    // Once pos_ reaches the end, n is 0 and the empty view tells the reader so.
    const std::size_t n = std::min<std::size_t>(64 * 1024, bytes_.size() - pos_);
    auto chunk = bytes_.substr(pos_, n);
    pos_ += n;
    return chunk;
  }
  core::Status rewind() override {
    pos_ = 0;
    return {};
  }

 private:
  std::string_view bytes_;
  std::size_t pos_ = 0;
};

// Counts four bytes per pixel, whatever the format: 100000 × 100000 asks for 40,000,000,000 bytes.
// A zero side is refused too. The callers' sides are at most 2^31 - 1, so the product stays below
// 2^64.
bool over_decode_limit(std::uint64_t width, std::uint64_t height) {
  return width == 0 || height == 0 || width * height * 4 > kDecodeLimitBytes;
}

core::Error too_large_error(std::uint64_t width, std::uint64_t height) {
  return core::Error("Image of " + std::to_string(width) + "×" + std::to_string(height) +
                     " pixels exceeds the decoding limit of 512 MiB");
}

// The size an image is read at: its own, or scaled to at most kOcrMaxPixels.
std::pair<int, int> ocr_size(int width, int height) {
  const double pixels = static_cast<double>(width) * static_cast<double>(height);
  if (pixels <= static_cast<double>(kOcrMaxPixels)) return {width, height};
  // The root spreads the reduction over both sides and so keeps the proportions: four times too
  // many pixels gives f = 0.5, halving width and height. The casts round down, and the clamp keeps
  // a very thin image at least one pixel wide and high.
  const double f = std::sqrt(static_cast<double>(kOcrMaxPixels) / pixels);
  return {std::clamp(static_cast<int>(width * f), 1, width), std::clamp(static_cast<int>(height * f), 1, height)};
}

// ---- PNG, row by row: a large image never exists at full size ----

struct PngJob {
  Source* src = nullptr;
  std::string_view pending;  // bytes of the current chunk not yet handed to libpng
  std::string error;         // the first error, libpng's or the source's
  png_structp png = nullptr;
  png_infop info = nullptr;
  std::uint32_t width = 0, height = 0;
  bool too_large = false;
  bool interlaced = false;
  std::vector<png_byte> row;
  std::vector<int> column_of;           // output column of each input column
  std::vector<std::uint32_t> column_n;  // input columns per output column
  std::vector<std::uint32_t> sums;      // the output row being gathered, per channel
  RgbImage out;
  // Copes with a job given up half made: libpng ignores a null png, and info is passed only if it
  // was created.
  ~PngJob() { png_destroy_read_struct(&png, info ? &info : nullptr, nullptr); }
};

// Libpng requires its error handler not to return, hence the jump back to the setjmp in
// read_png_rows. The first message is kept, so a source error stored by png_pull survives.
void png_fail(png_structp png, png_const_charp message) {
  auto* job = static_cast<PngJob*>(png_get_error_ptr(png));
  if (job->error.empty()) job->error = message ? message : "PNG decoding failed";
  png_longjmp(png, 1);
}

// Replaces libpng's default handler, which would print warnings to stderr.
void png_warn(png_structp, png_const_charp) {}

// Libpng wants exactly n bytes, which may span chunks: with 4 bytes pending and n = 10, it copies
// 4, fetches the next chunk and copies 6 from that.
void png_pull(png_structp png, png_bytep out, png_size_t n) {
  auto* job = static_cast<PngJob*>(png_get_io_ptr(png));
  while (n > 0) {
    if (job->pending.empty()) {
      bool ended = false;
      {
        // This block ends before png_error is called, because the longjmp would skip the
        // destructor of chunk.
        auto chunk = job->src->next();
        if (!chunk) job->error = chunk.error().message;
        else if (chunk->empty()) ended = true;
        else job->pending = *chunk;
      }
      if (!job->error.empty()) png_error(png, job->error.c_str());
      if (ended) png_error(png, "Premature end of image data");
    }
    const std::size_t k = std::min(n, job->pending.size());
    std::memcpy(out, job->pending.data(), k);
    out += k;
    n -= k;
    job->pending.remove_prefix(k);
  }
}

// Everything it changes lives in *job, so nothing on this stack is read after a longjmp.
bool read_png_rows(PngJob* job) {
  // Must come before the libpng calls below: an error in one of them returns here a second time
  // with a non-zero value.
  if (setjmp(png_jmpbuf(job->png))) return false;
  png_read_info(job->png, job->info);
  job->width = png_get_image_width(job->png, job->info);
  job->height = png_get_image_height(job->png, job->info);
  // Checked before the buffers below are sized from the header's numbers.
  if (over_decode_limit(job->width, job->height)) {
    job->too_large = true;
    return true;
  }
  // Interlaced rows arrive in several passes over the image, which the single top-down averaging
  // below cannot use.
  if (png_get_interlace_type(job->png, job->info) != PNG_INTERLACE_NONE) {
    job->interlaced = true;
    return true;
  }
  // Together these three turn palette, grey, low-depth and 16-bit images into 8-bit RGB, with a
  // fourth channel when there is transparency.
  png_set_expand(job->png);
  png_set_strip_16(job->png);
  png_set_gray_to_rgb(job->png);
  // Has to follow the transformations, so that the channel count and row size read below describe
  // the converted rows.
  png_read_update_info(job->png, job->info);
  const int channels = png_get_channels(job->png, job->info);
  if (channels != 3 && channels != 4) png_error(job->png, "Unsupported pixel layout");
  const int w = static_cast<int>(job->width), h = static_cast<int>(job->height);
  const auto [ow, oh] = ocr_size(w, h);
  job->out.width = ow;
  job->out.height = oh;
  job->out.pixels.assign(static_cast<std::size_t>(ow) * static_cast<std::size_t>(oh) * 3, 0);
  job->row.resize(png_get_rowbytes(job->png, job->info));
  job->column_of.resize(static_cast<std::size_t>(w));
  job->column_n.assign(static_cast<std::size_t>(ow), 0);
  for (int x = 0; x < w; ++x) {
    // Spreads input columns evenly: for w = 5 and ow = 2 the columns map to 0, 0, 0, 1, 1, with
    // counts 3 and 2. As ow is never above w, every output column gets at least one, so the
    // division below never meets zero. The product is 64-bit to avoid overflow.
    job->column_of[static_cast<std::size_t>(x)] = static_cast<int>(static_cast<std::int64_t>(x) * ow / w);
    ++job->column_n[static_cast<std::size_t>(job->column_of[static_cast<std::size_t>(x)])];
  }
  job->sums.assign(static_cast<std::size_t>(ow) * 3, 0);
  std::uint32_t rows_in = 0;
  for (int y = 0; y < h; ++y) {
    png_read_row(job->png, job->row.data(), nullptr);
    const png_byte* p = job->row.data();
    for (int x = 0; x < w; ++x, p += channels) {
      std::uint32_t* sum = job->sums.data() + static_cast<std::size_t>(job->column_of[static_cast<std::size_t>(x)]) * 3;
      if (channels == 4) {
        // Transparency over white, as text on a transparent background is meant to be read.
        const unsigned a = p[3];
        // The 127 rounds to nearest: black at a = 128 gives (0 + 32385 + 127) / 255 = 127, and a =
        // 0 gives pure white, 255.
        for (int c = 0; c < 3; ++c) sum[c] += (p[c] * a + 255u * (255u - a) + 127u) / 255u;
      } else {
        sum[0] += p[0];
        sum[1] += p[1];
        sum[2] += p[2];
      }
    }
    ++rows_in;
    const int oy = static_cast<int>(static_cast<std::int64_t>(y) * oh / h);
    // An output row is complete when the next input row maps elsewhere or there is none: for h = 5
    // and oh = 2, after y = 2 and y = 4.
    const bool last = y + 1 == h || static_cast<int>(static_cast<std::int64_t>(y + 1) * oh / h) != oy;
    if (!last) continue;
    std::uint8_t* dst = job->out.pixels.data() + static_cast<std::size_t>(oy) * static_cast<std::size_t>(ow) * 3;
    for (int ox = 0; ox < ow; ++ox) {
      const std::uint32_t n = job->column_n[static_cast<std::size_t>(ox)] * rows_in;
      for (int c = 0; c < 3; ++c) {
        std::uint32_t& v = job->sums[static_cast<std::size_t>(ox) * 3 + static_cast<std::size_t>(c)];
        // Averages the box with rounding: a sum of 1000 over 9 pixels gives (1000 + 4) / 9 = 111.
        // Unscaled, n is 1 and the value passes through.
        dst[ox * 3 + c] = static_cast<std::uint8_t>((v + n / 2) / n);
        // The sums are reused, so they must start the next output row at zero.
        v = 0;
      }
    }
    rows_in = 0;
  }
  return true;
}

// nullopt: an interlaced PNG, which has to be read whole (by the general decoder).
std::optional<core::Result<RgbImage>> decode_png(Source& src, std::string_view first) {
  // On the heap because libpng keeps its address for the error and read callbacks, and so that its
  // contents survive a longjmp.
  auto job = std::make_unique<PngJob>();
  job->src = &src;
  // The first chunk has already left the source, so it is queued here, signature included, for
  // libpng to read.
  job->pending = first;
  job->png = png_create_read_struct(PNG_LIBPNG_VER_STRING, job.get(), png_fail, png_warn);
  if (!job->png) return core::fail("PNG decoder unavailable");
  job->info = png_create_info_struct(job->png);
  if (!job->info) return core::fail("PNG decoder unavailable");
  png_set_read_fn(job->png, job.get(), png_pull);
  if (!read_png_rows(job.get())) return core::fail(job->error.empty() ? "PNG decoding failed" : job->error);
  if (job->too_large) return std::unexpected(too_large_error(job->width, job->height));
  if (job->interlaced) return std::nullopt;
  return std::move(job->out);
}

// ---- every other format (and interlaced PNG), through gdk-pixbuf's loaders ----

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
  st->width = width;
  st->height = height;
  // A negative size becomes 0, which counts as over the limit.
  if (over_decode_limit(static_cast<std::uint64_t>(std::max(width, 0)), static_cast<std::uint64_t>(std::max(height, 0)))) {
    st->too_large = true;
    // The loader allocates right after this signal: make that allocation tiny.
    gdk_pixbuf_loader_set_size(loader, 1, 1);
    return;
  }
  // A JPEG is then decoded at the smaller size; the others are scaled once decoded.
  const auto [w, h] = ocr_size(width, height);
  if (w != width || h != height) gdk_pixbuf_loader_set_size(loader, w, h);
}

// Takes ownership of err and frees it after copying the message; a null err gives the fallback.
std::string take_message(GError* err, const char* fallback) {
  std::string m = err && err->message ? err->message : fallback;
  if (err) g_error_free(err);
  return m;
}

struct Loader {
  GdkPixbufLoader* loader = nullptr;
  LoaderState state;
  // GdkPixbuf wants a loader closed before its last reference goes. Closing again after a normal
  // end does nothing, so early returns and success share this path. The state is still alive here
  // should closing emit signals.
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
    // Rows may be padded, so each is found by the stride, while the output is packed.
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

// Feeds the loader with first and then the rest of src, and hands back the decoded image.
core::Result<RgbImage> run_loader(Source& src, std::string_view first) {
  Loader l;
  l.loader = gdk_pixbuf_loader_new();
  g_signal_connect(l.loader, "size-prepared", G_CALLBACK(on_size_prepared), &l.state);
  g_signal_connect(l.loader, "area-updated", G_CALLBACK(on_area_updated), &l.state);
  auto too_large = [&] { return std::unexpected(too_large_error(static_cast<std::uint64_t>(l.state.width),
                                                                static_cast<std::uint64_t>(l.state.height))); };
  std::string_view chunk = first;
  while (!chunk.empty()) {
    GError* err = nullptr;
    if (!gdk_pixbuf_loader_write(l.loader, reinterpret_cast<const guchar*>(chunk.data()), chunk.size(), &err)) {
      // The size refusal takes precedence over whatever the loader reports after being shrunk to 1
      // × 1.
      if (l.state.too_large) {
        if (err) g_error_free(err);
        return too_large();
      }
      return core::fail(take_message(err, "Image decoding failed"));
    }
    if (l.state.too_large) return too_large();
    ZV_TRY(next, src.next());
    chunk = *next;
  }
  GError* err = nullptr;
  const bool closed = gdk_pixbuf_loader_close(l.loader, &err);
  // Closing can finish the decoding, so the size may become known only here and is checked again.
  if (l.state.too_large) {
    if (err) g_error_free(err);
    return too_large();
  }
  if (!closed) return core::fail(take_message(err, "Image decoding failed"));
  // The loader owns this pixbuf; to_rgb copies the pixels out before l is destroyed.
  GdkPixbuf* pb = gdk_pixbuf_loader_get_pixbuf(l.loader);
  if (!pb) return core::fail("Image has no pixels");
  // An animation's first frame may come whole without row updates; a still image must be filled.
  if (l.state.rows_done > 0 && l.state.rows_done < l.state.height) return core::fail("Premature end of image data");
  return to_rgb(pb);
}

core::Result<RgbImage> decode(Source& src) {
  ZV_TRY(first, src.next());
  if (first->empty()) return core::fail("Empty image data");
  constexpr std::string_view kPngSignature("\x89PNG\r\n\x1a\n", 8);
  if (first->starts_with(kPngSignature)) {
    // Success and failure both end here; only nullopt falls through to the general loader.
    if (auto png = decode_png(src, *first)) return std::move(*png);
    // Libpng has consumed chunks by now and may have caused the buffer behind first to be
    // overwritten, so the data is read again from the start.
    ZV_CHECK(src.rewind());
    ZV_TRY(again, src.next());
    return run_loader(src, *again);
  }
  return run_loader(src, *first);
}

}  // namespace

core::Result<RgbImage> decode_image_file(const std::filesystem::path& path) {
  // Declared before the source that borrows it, so the descriptor stays open until decoding is
  // over.
  const core::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return core::fail(core::errno_text(errno));
  FdSource src(fd.get());
  return decode(src);
}

core::Result<RgbImage> decode_image_bytes(std::string_view bytes) {
  if (bytes.empty()) return core::fail("Empty image data");
  BytesSource src(bytes);
  return decode(src);
}

}  // namespace ocr
