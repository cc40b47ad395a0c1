#pragma once
// A value the program installs once at start-up (a module's environment) and every use reads. A
// reader keeps the one it got while another is installed; a test installs its own. Before any
// install it holds a default-made one.

#include <memory>
#include <mutex>

namespace core {

template <class T>
class Installed {
 public:
  void install(T value) {
    auto next = std::make_shared<const T>(std::move(value));
    std::lock_guard lock(mu_);
    current_ = std::move(next);
  }
  std::shared_ptr<const T> get() const {
    std::lock_guard lock(mu_);
    return current_;
  }

 private:
  mutable std::mutex mu_;
  std::shared_ptr<const T> current_ = std::make_shared<const T>();
};

}  // namespace core
