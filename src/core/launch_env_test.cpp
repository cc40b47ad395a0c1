/*
 * Checks the secret-name test and the restart hand-over, running both ends of the pipe in one
 * process. The secrets live in one process-wide store, so values set here remain for later tests.
 */
#include "core/launch_env.hpp"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <utility>

namespace {

TEST(LaunchEnv, SecretLookingNames) {
  for (const char* name : {"OPENAI_API_KEY", "GITHUB_TOKEN", "MY_PASSWORD", "db_passwd", "AWS_SECRET_ACCESS_KEY",
                           "GOOGLE_APPLICATION_CREDENTIALS", "keyring", "Npm_Token"})
    EXPECT_TRUE(core::is_secret_looking_name(name)) << name;
  for (const char* name : {"PATH", "HOME", "LANG", "TERM", "SSH_AUTH_SOCK", "EDITOR", "KE_Y"})
    EXPECT_FALSE(core::is_secret_looking_name(name)) << name;
}

// The restart's hand-over: what goes into the pipe comes out in the new process, and only the
// program's own secrets are taken from it.
TEST(LaunchEnv, SecretsCrossThePipeAndNothingElse) {
  core::set_launch_secret("ZELVIK_SERVE_TOKEN", "tok-1234");
  core::set_launch_secret("ZELVIK_MASTER_KEY", "a2V5");
  auto fd = core::launch_secrets_pipe();
  ASSERT_TRUE(fd);
  EXPECT_EQ(::fcntl(fd->get(), F_GETFD) & FD_CLOEXEC, 0) << "the read end survives exec";
  // Changing the stored value after the pipe is filled proves that the later "tok-1234" came
  // through the pipe.
  core::set_launch_secret("ZELVIK_SERVE_TOKEN", "changed");
  ASSERT_TRUE(core::read_launch_secrets(std::move(*fd)));
  EXPECT_EQ(core::launch_secret("ZELVIK_SERVE_TOKEN"), "tok-1234");
  EXPECT_EQ(core::launch_secret("ZELVIK_MASTER_KEY"), "a2V5");

  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  core::UniqueFd read_end(fds[0]), write_end(fds[1]);
  // The explicit length keeps the embedded NUL: 10 bytes, the NUL, then 31. The last entry has no
  // NUL of its own.
  const std::string payload = std::string("PATH=/evil\0ZELVIK_FREE_API_SIGNING_KEY=sig", 42);
  ASSERT_EQ(::write(write_end.get(), payload.data(), payload.size()), static_cast<ssize_t>(payload.size()));
  // Without this, read_launch_secrets would wait for end of file forever.
  write_end.reset();
  ASSERT_TRUE(core::read_launch_secrets(std::move(read_end)));
  EXPECT_EQ(core::launch_secret("ZELVIK_FREE_API_SIGNING_KEY"), "sig");
  EXPECT_NE(core::launch_secret("PATH"), "/evil") << "only the program's own names are taken";
}

}  // namespace
