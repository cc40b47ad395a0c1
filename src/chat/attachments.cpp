/*
 * Turns each attached path into a text entry or an image data URL, in the order given. A path
 * passes the same gates in turn: regular file, canonical path, access decision, size, then a
 * branch on its extension. A gate that fails leaves a note and goes on to the next path, so one
 * bad file does not spoil the rest. The byte total of inlined text is carried across the loop, so
 * earlier text files can crowd out later ones.
 */
#include "chat/attachments.hpp"

#include <fmt/format.h>

#include <system_error>

#include "chat/env.hpp"
#include "core/fs.hpp"
#include "core/paths.hpp"
#include "core/strings.hpp"
#include "file_manager/file_roots.hpp"
#include "file_manager/picked_files.hpp"
#include "file_manager/image_type.hpp"

namespace chat {

namespace fs = std::filesystem;

namespace {

// The extensions that make an attachment an image (sent to a model that sees, else read by OCR).
bool is_image_extension(std::string_view ext) {
  // Compares exactly, so the caller must pass the extension in lower case and without its dot:
  // "photo.JPG" has to arrive as "jpg".
  for (std::string_view e : {"png", "jpg", "jpeg", "gif", "webp", "bmp", "tiff", "tif", "ico"})
    if (ext == e) return true;
  return false;
}

std::string skipped(std::string_view inner) { return fmt::format("[{}，已跳过]", inner); }

// A path with no last component, such as a bare root, has an empty filename; the whole path is
// shown then.
std::string display_name(const fs::path& display_path) {
  const std::string name = display_path.filename().string();
  return name.empty() ? core::path_display_string(display_path) : core::lossy_utf8(name);
}

// The path is already canonical, so each root is brought to the same form before comparing. A root
// that cannot be canonicalized is compared as written, less its verbatim prefix.
bool within_roots(const fs::path& display_path, const std::vector<fs::path>& roots) {
  for (const auto& root : roots) {
    auto canon = file_manager::canonicalize_path_or_ancestor(root);
    const fs::path r = canon ? *canon : core::strip_verbatim_prefix(root);
    if (file_manager::path_within_roots(display_path, {r})) return true;
  }
  return false;
}

}  // namespace

core::Result<PreparedAttachments> prepare_chat_attachments(const std::vector<std::string>& attachments,
                                                           const fs::path& working_dir, bool accepts_images,
                                                           std::string_view session_id) {
  const auto env = chat_env();
  PreparedAttachments out;
  std::vector<std::string> entries;
  std::uint64_t inlined = 0;
  for (const auto& given : attachments) {
    std::error_code ec;
    const fs::path raw{given};
    // The error_code overload does not throw: a missing file, a directory and a failed lookup all
    // end here. The note quotes the path as given because no canonical one exists yet.
    if (!fs::is_regular_file(raw, ec)) {
      entries.push_back(fmt::format("[附件 {} 无法读取]", given));
      continue;
    }
    auto canon = file_manager::canonicalize_existing_path(raw);
    if (!canon) {
      entries.push_back(skipped(fmt::format("附件无法读取：{}，请确认文件存在且可访问", given)));
      continue;
    }
    const fs::path path = core::strip_verbatim_prefix(*canon);
    const std::string shown = core::path_display_string(path);

    // A file the user picked in the desktop's dialog is granted for this turn; the grant is used
    // up here whether or not the turn needed it.
    const bool picked = file_manager::take_picked_file(path, session_id);
    // A denial is tested before the pick is looked at, so picking a file cannot override it. The
    // pick only settles the undecided case.
    auto decision = file_manager::check_path_access(path);
    if (!decision) {
      entries.push_back(skipped(fmt::format("读取文件权限失败: {}", decision.error().message)));
      continue;
    }
    using Kind = file_manager::FileAccessDecision::Kind;
    if (decision->kind == Kind::Denied) {
      entries.push_back(skipped(fmt::format("附件未授权：{}", decision->message)));
      continue;
    }
    if (decision->kind == Kind::NeedsConfirmation && !picked) {
      // The roots are loaded only for an undecided file that was not picked. A failure here ends
      // the whole call and drops the entries gathered so far.
      ZV_TRY(roots, file_manager::collect_attachment_roots(working_dir));
      if (!within_roots(path, *roots)) {
        entries.push_back(skipped(fmt::format("附件未授权：{} 不在默认授权目录/历史授权目录/会话工作目录内，{}", shown,
                                              "请前往 设置 > 文件权限")));
        continue;
      }
    }

    // On failure file_size returns the largest value, so ec must be tested before size is compared
    // with a limit.
    const std::uintmax_t size = fs::file_size(path, ec);
    if (ec) {
      entries.push_back(fmt::format("[附件 {} 无法读取]", shown));
      continue;
    }
    std::string ext = path.extension().string();
    // extension() includes the dot: ".JPG" becomes "jpg". A file without an extension keeps an
    // empty string and is treated as text.
    if (!ext.empty()) ext.erase(0, 1);
    ext = core::ascii_lower(ext);

    if (is_image_extension(ext)) {
      // Checked before the read, so an oversized image is never loaded; it applies to the OCR path
      // as well.
      if (size > kMaxImageBytes) {
        entries.push_back(fmt::format("[附件 {} 文件过大 ({} bytes)，已跳过]", shown, size));
        continue;
      }
      const std::string name = display_name(path);
      if (accepts_images) {
        auto bytes = core::read_store_file(path);
        if (!bytes || !*bytes) {
          entries.push_back(fmt::format("[附件 {} 读取失败: {}]", name, bytes ? "文件不存在" : bytes.error().message));
          continue;
        }
        // The bytes tell the type: a JPEG named .png goes as a JPEG, and bytes that are no
        // image do not go at all.
        auto type = file_manager::sniff_image_type(**bytes);
        if (!type) {
          entries.push_back(fmt::format("[附件 {} 不是可识别的图片，已跳过]", name));
          continue;
        }
        // An image sent this way adds no text entry, so a message with only such images leaves
        // out.text empty.
        out.images.push_back(fmt::format("data:{};base64,{}", type->mime, core::base64_encode(**bytes)));
        continue;
      }
      auto text = env->read_image_text(path);
      if (!text) entries.push_back(fmt::format("[附件 {} 图片 OCR 失败: {}]", name, text.error().message));
      else if (core::is_blank(*text)) entries.push_back(fmt::format("[附件 {} 是图片，OCR 未识别到可读文本]", name));
      else entries.push_back(fmt::format("<image_ocr name=\"{}\">\n{}\n</image_ocr>", name, core::trim(*text)));
      continue;
    }

    if (size > kMaxTextFileBytes) {
      entries.push_back(fmt::format("[附件 {} 文件过大 ({} bytes)，已跳过]", shown, size));
      continue;
    }
    // The sum cannot overflow, since size has passed the per-file limit above. Three files of
    // 102400 bytes fill the 307200 exactly and still pass.
    if (inlined + size > kMaxInlinedBytes) {
      entries.push_back(fmt::format("[附件 {} 超出附件总大小上限 ({} bytes)，已跳过]", shown, kMaxInlinedBytes));
      continue;
    }
    auto bytes = core::read_store_file(path);
    if (!bytes || !*bytes || !core::is_valid_utf8(**bytes)) {
      entries.push_back(fmt::format("[附件 {} 是二进制文件，无法作为文本读取]", shown));
      continue;
    }
    entries.push_back(fmt::format("<file name=\"{}\">\n{}\n</file>", display_name(path), **bytes));
    // Counted only once the file is really inlined, so skipped files use up none of the total. The
    // wrapper tags and OCR text are not counted.
    inlined += size;
  }
  if (!entries.empty()) out.text = "\n\n以下是用户提供的附件内容:\n" + core::join(entries, "\n\n");
  return out;
}

}  // namespace chat
