#include "sysutil/file_descriptor.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

namespace sysutil {
namespace {

bool is_open(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

TEST(FileDescriptor, TheLastOwnerClosesAndAMovedFromOwnerNever) {
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  const FileDescriptor read_end(fds[0]);
  {
    FileDescriptor first(fds[1]);
    FileDescriptor second;
    {
      FileDescriptor moved(std::move(first));
      second = std::move(moved);
    }
    EXPECT_TRUE(is_open(fds[1]));
    EXPECT_EQ(second.get(), fds[1]);
  }
  char byte;
  EXPECT_EQ(::read(read_end.get(), &byte, 1), 0);  // every write end is closed
}

// A number closed early may be handed out again at once: the owner must not close it a second time.
TEST(FileDescriptor, AfterCloseTheNumberIsNoLongerOwned) {
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  const FileDescriptor read_end(fds[0]);
  {
    FileDescriptor write_end(fds[1]);
    EXPECT_EQ(write_end.close(), 0);
    ASSERT_EQ(::dup2(read_end.get(), fds[1]), fds[1]);
  }
  EXPECT_TRUE(is_open(fds[1]));
  ::close(fds[1]);
}

}  // namespace
}  // namespace sysutil
