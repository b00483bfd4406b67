#include "platform/desk_thread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

namespace tolvo::platform {
namespace {

TEST(DeskThread, RunsEveryOperationOnItsOneThreadAfterFollow) {
  std::vector<std::string> trail;  // touched on the desk thread only
  std::thread::id followOn;
  DeskThread desk([&] {
    followOn = std::this_thread::get_id();
    trail.push_back("follow");
  });
  const auto a = desk.run([&] {
    trail.push_back("a");
    return std::this_thread::get_id();
  });
  EXPECT_NE(a, std::this_thread::get_id());
  EXPECT_EQ(followOn, a);
  const int answer = desk.run([&] {
    trail.push_back("b");
    return 42;
  });
  EXPECT_EQ(answer, 42);
  desk.run([&] { EXPECT_TRUE(desk.onThread()); });
  EXPECT_FALSE(desk.onThread());
  EXPECT_EQ(desk.run([&] { return trail; }),
            (std::vector<std::string>{"follow", "a", "follow", "b", "follow", "follow"}));
}

TEST(DeskThread, ManyCallersAreSerialisedAndNestedRunsDoNotDeadlock) {
  DeskThread desk;
  int counter = 0;  // no lock: only the desk thread touches it
  std::atomic<int> inside{0};
  std::vector<std::jthread> callers;
  for (int t = 0; t < 8; ++t) {
    callers.emplace_back([&] {
      for (int i = 0; i < 500; ++i) {
        desk.run([&] {
          EXPECT_EQ(inside.fetch_add(1), 0);
          ++counter;
          inside.fetch_sub(1);
        });
      }
    });
  }
  callers.clear();
  EXPECT_EQ(desk.run([&] { return desk.run([&] { return counter; }); }), 4000);
}

TEST(DeskThread, ResultTypesMoveThrough) {
  DeskThread desk;
  auto p = desk.run([] { return std::make_unique<int>(7); });
  ASSERT_TRUE(p);
  EXPECT_EQ(*p, 7);
}

}  // namespace
}  // namespace tolvo::platform
