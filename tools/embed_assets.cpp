// Build-time tool: packs the web build into the program.
//
//   embed_assets <dist folder> <output folder>
//
// Every file is compressed as one brotli stream and appended to <out>/assets.bin, which
// <out>/assets.S pulls in with .incbin (no giant C arrays for the compiler to chew on).
// <out>/assets_table.cpp holds the sorted key table with offsets and sizes, the CSP digests of
// every script ('sha256-<base64>' of the uncompressed file) and of each page's inline scripts.

#include <brotli/encode.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void write_file(const fs::path& p, const std::string& data) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << data;
  if (!out) {
    std::cerr << "embed_assets: cannot write " << p << "\n";
    std::exit(1);
  }
}

std::string brotli(const std::string& in) {
  std::string out(BrotliEncoderMaxCompressedSize(in.size()) + 64, '\0');
  size_t out_size = out.size();
  // The top quality costs ~3 s per MB; the few large files (the Python runtime, 14 MB) take a
  // lower one with a wider window, which keeps them within a few percent of the size.
  const bool large = in.size() > (1u << 20);
  if (!BrotliEncoderCompress(large ? 9 : BROTLI_MAX_QUALITY, large ? 24 : BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, in.size(),
                             reinterpret_cast<const uint8_t*>(in.data()), &out_size,
                             reinterpret_cast<uint8_t*>(out.data()))) {
    std::cerr << "embed_assets: brotli failed\n";
    std::exit(1);
  }
  out.resize(out_size);
  return out;
}

std::string csp_digest(const std::string& text) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int md_len = 0;
  EVP_Digest(text.data(), text.size(), md, &md_len, EVP_sha256(), nullptr);
  unsigned char b64[4 * ((EVP_MAX_MD_SIZE + 2) / 3) + 1];
  int n = EVP_EncodeBlock(b64, md, static_cast<int>(md_len));
  return "'sha256-" + std::string(reinterpret_cast<char*>(b64), static_cast<size_t>(n)) + "'";
}

std::string lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Inline scripts: <script ...> without a src attribute, up to </script>.
std::vector<std::string> inline_scripts(const std::string& html) {
  std::vector<std::string> out;
  const std::string l = lower(html);
  size_t pos = 0;
  while ((pos = l.find("<script", pos)) != std::string::npos) {
    size_t tag_end = l.find('>', pos);
    if (tag_end == std::string::npos) break;
    std::string tag = l.substr(pos, tag_end - pos);
    size_t close = l.find("</script", tag_end);
    if (close == std::string::npos) break;
    if (tag.find(" src=") == std::string::npos && tag.find(" src ") == std::string::npos)
      out.push_back(html.substr(tag_end + 1, close - tag_end - 1));
    pos = close;
  }
  return out;
}

std::string cpp_string(const std::string& s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(c));
    } else if (c < 0x20 || c >= 0x7f) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\%03o", c);
      out += buf;
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  return out + "\"";
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: embed_assets <dist> <out>\n";
    return 2;
  }
  const fs::path dist = argv[1];
  const fs::path out = argv[2];
  fs::create_directories(out);

  struct Entry {
    std::string key;
    size_t offset = 0, size = 0, raw_size = 0;
  };
  std::vector<Entry> entries;
  std::vector<std::pair<std::string, std::string>> script_hashes;  // key, digest
  std::map<std::string, std::vector<std::string>> page_hashes;
  std::string blob;

  std::vector<fs::path> files;
  for (const auto& e : fs::recursive_directory_iterator(dist))
    if (e.is_regular_file()) files.push_back(e.path());
  std::sort(files.begin(), files.end());
  if (files.empty()) {
    std::cerr << "embed_assets: no files in " << dist << "\n";
    return 1;
  }

  for (const auto& f : files) {
    std::string key = "/" + fs::relative(f, dist).generic_string();
    std::string content = read_file(f);
    std::string packed = brotli(content);
    while (blob.size() % 16) blob.push_back('\0');
    entries.push_back({key, blob.size(), packed.size(), content.size()});
    blob += packed;
    if (key.ends_with(".js")) script_hashes.emplace_back(key, csp_digest(content));
    if (key.ends_with(".html"))
      for (const auto& s : inline_scripts(content)) page_hashes[key].push_back(csp_digest(s));
  }
  std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.key < b.key; });
  std::sort(script_hashes.begin(), script_hashes.end(),
            [](const auto& a, const auto& b) { return lower(a.first) < lower(b.first); });
  // Identical scripts share one digest; the policy lists each digest once.
  {
    std::vector<std::pair<std::string, std::string>> unique;
    for (auto& e : script_hashes) {
      bool seen = false;
      for (const auto& u : unique) seen |= (u.second == e.second);
      if (!seen) unique.push_back(std::move(e));
    }
    script_hashes = std::move(unique);
  }

  write_file(out / "assets.bin", blob);
  std::ostringstream s;
  s << "  .section .rodata.zv_assets,\"a\"\n  .balign 16\n  .globl zv_assets_blob\n  .type zv_assets_blob, @object\n"
    << "zv_assets_blob:\n  .incbin " << cpp_string((out / "assets.bin").string()) << "\n"
    << "  .size zv_assets_blob, .-zv_assets_blob\n  .section .note.GNU-stack,\"\",@progbits\n";
  write_file(out / "assets.S", s.str());

  std::ostringstream t;
  t << "// Generated by embed_assets from the web build. Do not edit.\n"
    << "#include \"app/assets.hpp\"\n\n"
    << "extern \"C\" const unsigned char zv_assets_blob[];\n\n"
    << "namespace app {\nnamespace {\n"
    << "const EmbeddedAsset kAssets[] = {\n";
  for (const auto& e : entries)
    t << "  {" << cpp_string(e.key) << ", zv_assets_blob + " << e.offset << ", " << e.size << ", " << e.raw_size
      << "},\n";
  t << "};\nconst std::string_view kScriptHashes[] = {\n";
  for (const auto& [key, h] : script_hashes) t << "  " << cpp_string(h) << ",  // " << key << "\n";
  if (script_hashes.empty()) t << "  \"\",\n";
  t << "};\n";
  size_t n = 0;
  for (const auto& [page, hashes] : page_hashes) {
    t << "const std::string_view kPage" << n++ << "[] = {";
    for (const auto& h : hashes) t << cpp_string(h) << ", ";
    t << "};\n";
  }
  t << "const PageHashes kPages[] = {\n";
  n = 0;
  for (const auto& [page, hashes] : page_hashes)
    t << "  {" << cpp_string(page) << ", std::span<const std::string_view>(kPage" << n++ << ")},\n";
  if (page_hashes.empty()) t << "  {\"\", {}},\n";
  t << "};\n}  // namespace\n\n"
    << "const EmbeddedAssetTable& embedded_assets() {\n"
    << "  static const EmbeddedAssetTable table{std::span<const EmbeddedAsset>(kAssets), "
    << "std::span<const std::string_view>(kScriptHashes, " << script_hashes.size() << "), "
    << "std::span<const PageHashes>(kPages, " << page_hashes.size() << ")};\n"
    << "  return table;\n}\n\n}  // namespace app\n";
  write_file(out / "assets_table.cpp", t.str());
  std::cout << "embed_assets: " << entries.size() << " files, " << blob.size() << " bytes packed\n";
  return 0;
}
