#pragma once
// A test's own version of one of the program's installed values (a module's environment, read by
// its `X_env()` and set by its `install_X_env()`) for the life of a scope, as Chromium's
// base::AutoReset does for a variable: the one installed when the scope begins is kept, the
// test's is installed, and the kept one goes back when the scope ends. Scopes end in the reverse
// order they began, so nested ones each put back what they found, and no test has a reset to
// forget (or one that wipes what an enclosing scope installed).
//
//   zv_testing::ScopedInstall tls(net::tls_env, net::install_tls_env, {.ca_file = ca});
//   zv_testing::ScopedInstall bounds(sandbox::sandbox_env, sandbox::install_sandbox_env,
//                                    [](sandbox::SandboxEnv& e) { e.bwrap = "/nonexistent/bwrap"; });
//
// Each install and read takes the value's own lock, so a scope may begin and end while other
// threads read the value; the test keeps the scope alive as long as its threads rely on it.

#include <functional>
#include <memory>
#include <type_traits>
#include <utility>

namespace zv_testing {

template <class T>
class [[nodiscard]] ScopedInstall {
 public:
  using Current = std::shared_ptr<const T> (*)();
  using Install = void (*)(T);

  // `value` in place of the one installed now.
  ScopedInstall(Current current, Install install, T value) : install_(install), before_(current()) {
    install_(std::move(value));
  }
  // The one installed now with `change` made to a copy of it.
  ScopedInstall(Current current, Install install, const std::function<void(T&)>& change)
      : install_(install), before_(current()) {
    T next = *before_;
    change(next);
    install_(std::move(next));
  }
  ~ScopedInstall() {
    if (install_) install_(*before_);
  }
  ScopedInstall(ScopedInstall&& other) noexcept
      : install_(std::exchange(other.install_, nullptr)), before_(std::move(other.before_)) {}
  ScopedInstall(const ScopedInstall&) = delete;
  ScopedInstall& operator=(const ScopedInstall&) = delete;
  ScopedInstall& operator=(ScopedInstall&&) = delete;

 private:
  Install install_;
  std::shared_ptr<const T> before_;
};

// The value's type comes from the module's two functions, whatever the third argument is.
template <class T>
ScopedInstall(std::shared_ptr<const T> (*)(), void (*)(T), std::type_identity_t<T>) -> ScopedInstall<T>;
template <class T>
ScopedInstall(std::shared_ptr<const T> (*)(), void (*)(T), const std::function<void(std::type_identity_t<T>&)>&)
    -> ScopedInstall<T>;

}  // namespace zv_testing
