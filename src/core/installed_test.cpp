#include "core/installed.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "testing/scoped_install.hpp"

namespace {

// An environment of its own, installed and read as a module's is.
struct ProbeEnv {
  int depth = 0;
  std::string name;
};

core::Installed<ProbeEnv>& installed_probe() {
  static core::Installed<ProbeEnv> e;
  return e;
}
std::shared_ptr<const ProbeEnv> probe_env() { return installed_probe().get(); }
void install_probe_env(ProbeEnv env) { installed_probe().install(std::move(env)); }

// Scopes put back what each found when it began, not a default: nested, changed in part, and
// moved to a place that lives longer.
TEST(ScopedInstall, EachScopePutsBackWhatItFound) {
  install_probe_env({.depth = 0, .name = "the program's"});
  {
    const zv_testing::ScopedInstall outer(probe_env, install_probe_env, ProbeEnv{.depth = 1, .name = "outer"});
    EXPECT_EQ(probe_env()->name, "outer");
    {
      const zv_testing::ScopedInstall inner(probe_env, install_probe_env, [](ProbeEnv& e) { e.depth = 2; });
      EXPECT_EQ(probe_env()->depth, 2);
      EXPECT_EQ(probe_env()->name, "outer");  // what the change leaves alone is the one installed
    }
    EXPECT_EQ(probe_env()->depth, 1);
    std::optional<zv_testing::ScopedInstall<ProbeEnv>> kept;
    {
      zv_testing::ScopedInstall moved(probe_env, install_probe_env, [](ProbeEnv& e) { e.name = "moved"; });
      kept.emplace(std::move(moved));
    }
    EXPECT_EQ(probe_env()->name, "moved") << "the scope moved from put something back";
    kept.reset();
    EXPECT_EQ(probe_env()->name, "outer");
  }
  EXPECT_EQ(probe_env()->name, "the program's");
  EXPECT_EQ(probe_env()->depth, 0);
}

}  // namespace
