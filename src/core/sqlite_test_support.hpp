#pragma once
// Test helper: the connections opened on a database file, counted for a block: each opens the
// main file once through the program's file layer (core::sqlite_file_layer), whatever else it
// opens beside it (its log, its index). Install it before the threads that open databases start.

#include <sqlite3.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <string>

#include "core/sqlite.hpp"

namespace core::testing {

class ScopedDatabaseOpens {
 public:
  explicit ScopedDatabaseOpens(const std::filesystem::path& file) : layer_(sqlite_file_layer()) {
    wanted() = std::filesystem::weakly_canonical(file).string();
    count() = 0;
    if (!layer_) return;
    original() = layer_->xOpen;
    layer_->xOpen = &counted_open;
  }
  ~ScopedDatabaseOpens() {
    if (layer_) layer_->xOpen = original();
  }
  ScopedDatabaseOpens(const ScopedDatabaseOpens&) = delete;
  ScopedDatabaseOpens& operator=(const ScopedDatabaseOpens&) = delete;

  bool installed() const { return layer_ != nullptr; }
  int connections() const { return count().load(); }

 private:
  using Open = int (*)(sqlite3_vfs*, sqlite3_filename, sqlite3_file*, int, int*);
  static std::string& wanted() {
    static std::string w;
    return w;
  }
  static std::atomic<int>& count() {
    static std::atomic<int> n{0};
    return n;
  }
  static Open& original() {
    static Open o = nullptr;
    return o;
  }
  static int counted_open(sqlite3_vfs* vfs, sqlite3_filename name, sqlite3_file* f, int flags, int* out) {
    if ((flags & SQLITE_OPEN_MAIN_DB) && name && wanted() == name) ++count();
    return original()(vfs, name, f, flags, out);
  }
  sqlite3_vfs* layer_;
};

}  // namespace core::testing
