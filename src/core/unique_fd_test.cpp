#include "core/unique_fd.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

namespace core {
namespace {

bool is_open(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

struct Pipe {
  int read = -1, write = -1;
  Pipe() {
    int p[2];
    EXPECT_EQ(::pipe2(p, O_CLOEXEC), 0);
    read = p[0];
    write = p[1];
  }
};

TEST(UniqueFd, ClosesOnceWhereverItIsHandedOn) {
  Pipe p;
  {
    UniqueFd first(p.read);
    UniqueFd second(std::move(first));
    EXPECT_FALSE(first.valid());
    EXPECT_EQ(second.get(), p.read);
    UniqueFd third;
    third = std::move(second);
    EXPECT_TRUE(is_open(p.read));  // moved, not closed
    third = std::move(third);      // a move onto itself keeps it
    EXPECT_EQ(third.get(), p.read);
  }
  EXPECT_FALSE(is_open(p.read));

  UniqueFd w(p.write);
  const int given = w.release();
  EXPECT_FALSE(w.valid());
  EXPECT_TRUE(is_open(given));  // given up, not closed
  EXPECT_EQ(::close(given), 0);
}

TEST(UniqueFd, ResetClosesTheOldAndKeepsTheNew) {
  Pipe p;
  UniqueFd fd(p.read);
  EXPECT_EQ(fd.reset(p.write), 0);
  EXPECT_FALSE(is_open(p.read));
  EXPECT_TRUE(is_open(p.write));
  EXPECT_EQ(fd.reset(p.write), 0);  // the same descriptor again is no close
  EXPECT_TRUE(is_open(p.write));
  EXPECT_EQ(fd.reset(), 0);
  EXPECT_FALSE(is_open(p.write));
  EXPECT_FALSE(fd);

  // A number no descriptor has: the close fails and says so, and the number is let go.
  UniqueFd stale(0x7ffffff0);
  EXPECT_EQ(stale.reset(), -1);
  EXPECT_EQ(errno, EBADF);
  EXPECT_FALSE(stale.valid());
}

}  // namespace
}  // namespace core
