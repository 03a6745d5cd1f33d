// The console layer on this system: SIGINT and SIGTERM only raise the interrupt flag.
#include "platform/console.hpp"

#include <signal.h>

#include <gtest/gtest.h>

TEST(PlatformConsole, InterruptSignalsRaiseTheFlagAndTheProcessGoesOn) {
  platform::install_interrupt_handler();
  for (int sig : {SIGINT, SIGTERM}) {
    platform::reset_interrupted();
    EXPECT_FALSE(platform::interrupted());
    ASSERT_EQ(raise(sig), 0);  // delivered to this thread before raise returns
    EXPECT_TRUE(platform::interrupted()) << sig;
  }
  platform::reset_interrupted();
}

TEST(PlatformConsole, NoParentConsoleToAttachHere) {
  EXPECT_FALSE(platform::attach_parent_console());
  platform::use_utf8_console();  // nothing to switch; must not disturb the streams
  SUCCEED();
}
