/*
 * Finds the running program's folder through /proc/self/exe, loads a module from it and returns
 * the address of one named entry, turning each failed step into an error result.
 */
#include "core/own_module.hpp"

#include <dlfcn.h>

#include <filesystem>
#include <string>

namespace core {

core::Result<void*> load_own_module(std::string_view file, const char* entry, std::string_view what) {
  std::error_code ec;
  const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return core::fail("找不到程序自身的路径: " + ec.message());
  const std::filesystem::path path = self.parent_path() / file;
  void* module = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!module) {
    // Read straight after the failure, before another dl call can replace the message.
    const char* why = ::dlerror();
    return core::fail("无法载入" + std::string(what) + ": " + (why ? why : path.c_str()));
  }
  void* found = ::dlsym(module, entry);
  if (!found) return core::fail(std::string(what) + " " + path.string() + " 缺少入口 " + entry);
  return found;
}

}  // namespace core
