// The big calls' readers, one for each window: a window whose reader is held up never holds up
// another's, a window's calls run in the order they came, and what a window's calls hold is
// bounded, a call past it refused by sentence, the room given back as each is answered.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <vector>

#include "platform/call_lanes.hpp"

using namespace marlow;
using platform::CallLanes;

TEST(CallLanes, AWindowHeldUpHoldsUpNoOtherAndEachWindowKeepsItsOrder) {
  auto lanes = std::make_shared<CallLanes>();
  std::promise<void> let_main_go;
  std::shared_future<void> main_may_go = let_main_go.get_future().share();
  std::promise<void> main_started;
  std::vector<int> main_order;
  std::promise<std::vector<int>> main_done;
  // The main window's first call is held until the Studio's calls are done.
  lanes->run("main", [&] {
    main_started.set_value();
    main_may_go.wait();
    main_order.push_back(1);
  });
  for (int i = 2; i <= 4; ++i) lanes->run("main", [&, i] { main_order.push_back(i); });
  lanes->run("main", [&] { main_done.set_value(main_order); });
  main_started.get_future().wait();

  std::vector<int> studio_order;
  std::promise<std::vector<int>> studio_done;
  for (int i = 1; i <= 3; ++i) lanes->run("studio", [&, i] { studio_order.push_back(i); });
  lanes->run("studio", [&] { studio_done.set_value(studio_order); });
  EXPECT_EQ(studio_done.get_future().get(), (std::vector<int>{1, 2, 3}));

  let_main_go.set_value();
  EXPECT_EQ(main_done.get_future().get(), (std::vector<int>{1, 2, 3, 4}));
}

TEST(CallLanes, AWindowsCallsHoldNoMoreThanItsShareAndAnAnswerGivesTheRoomBack) {
  auto lanes = std::make_shared<CallLanes>(100);
  auto a = lanes->admit("main", "save_to_downloads", 60);
  ASSERT_TRUE(a.charge) << a.refusal;
  auto b = lanes->admit("main", "save_to_downloads", 41);
  EXPECT_FALSE(b.charge);
  EXPECT_EQ(b.refusal,
            "refused: this window's calls in flight hold 60 bytes; save_to_downloads would pass the 100 a window may "
            "have: call again when they are answered");
  // Another window has its own share.
  auto studio = lanes->admit("studio", "kv_put", 100);
  ASSERT_TRUE(studio.charge) << studio.refusal;
  // A call read in pieces grows while there is room, never past it.
  auto c = lanes->admit("main", "kv_put", 30);
  ASSERT_TRUE(c.charge);
  EXPECT_TRUE(c.charge->grow(10));
  EXPECT_FALSE(c.charge->grow(1));
  EXPECT_EQ(lanes->held("main"), 100u);
  // No single call may hold more than the whole share, and a count near the largest number wraps nothing.
  EXPECT_FALSE(lanes->admit("other", "kv_put", 101).charge);
  EXPECT_FALSE(lanes->admit("other", "kv_put", ~std::size_t{0}).charge);
  a.charge->release();
  a.charge->release();
  EXPECT_EQ(lanes->held("main"), 40u);
  EXPECT_TRUE(lanes->admit("main", "save_to_downloads", 41).charge);  // dropped at once: given back
  c.charge.reset();
  EXPECT_EQ(lanes->held("main"), 0u);
}
