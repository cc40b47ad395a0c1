// The sandbox tests run in a mount namespace of their own that receives no mount of the machine's:
// a sandbox made ready ahead ends at any change of the program's mount table, so a tmpfs another
// program mounts or unmounts would end the one a test waits on, and the mounts the tests make (a
// drive stand-in, a disk of their own) would end other programs' ready sandboxes. Made before
// main, while the process has its one thread (a new mount namespace is refused to a process whose
// threads share their file system state), and only as root, as CI runs; elsewhere the tests that
// judge a waiting sandbox make it again when they saw the mount table change.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "core/strings.hpp"
#include "testing/files.hpp"
#include "testing/require_tool.hpp"

namespace {

std::filesystem::path mount_namespace() {
  std::error_code ec;
  return std::filesystem::read_symlink("/proc/self/ns/mnt", ec);
}

const std::filesystem::path machines_mount_namespace = mount_namespace();

const bool own_mount_table = [] {
  if (::geteuid() != 0 || ::unshare(CLONE_NEWNS) != 0) return false;
  return ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
}();

TEST(OwnMountTable, NoMountOfTheMachineReachesTheAgentTests) {
  ZV_REQUIRE_MACHINE(::geteuid() == 0, "root, for a mount namespace of the tests' own");
  ASSERT_TRUE(own_mount_table);
  EXPECT_NE(mount_namespace(), machines_mount_namespace);
  // The optional fields of each mount (between the mount options and "-") name its peers
  // ("shared:") and the mounts it receives from ("master:"): a private one has neither.
  for (const std::string& line : core::split(zv_testing::read_file("/proc/self/mountinfo"), "\n")) {
    const auto fields = core::split(line, " ");
    for (std::size_t i = 6; i < fields.size() && fields[i] != "-"; ++i)
      EXPECT_FALSE(fields[i].starts_with("shared:") || fields[i].starts_with("master:")) << line;
  }
}

}  // namespace
