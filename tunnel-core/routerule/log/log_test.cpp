/*
 * Tests the rule log's level names and mapping, the INFO threshold and the record format, and
 * checks how Observable hands items to subscribers and closes them.
 */
#include "routerule/log/log.h"

#include <gtest/gtest.h>

#include "../observable/observable.h"
#include "routerule/test_support.h"

namespace tunnelcore::routerule {
namespace {

TEST(RuleLog, LevelNamesAndThreshold) {
  EXPECT_EQ(log::String(log::LogLevel::WARNING), "warning");
  EXPECT_EQ(log::String(log::LogLevel::SILENT), "silent");
  EXPECT_EQ(log::String(static_cast<log::LogLevel>(9)), "unknown");
  EXPECT_EQ(log::LogLevelMapping().at("error"), log::LogLevel::ERROR);
  EXPECT_EQ(log::LogLevelMapping().size(), 5u);

  testing::LogCapture capture;
  log::Debugln("dropped %d", 1);
  log::Infoln("Successfully loaded %d rules", 3);
  log::Warnln("plain");
  auto records = capture.Records();
  // The DEBUG line falls below the threshold, so only the INFO and WARN lines are written.
  ASSERT_EQ(records.size(), 2u);
  EXPECT_TRUE(records[0].starts_with("time=")) << records[0];
  // The message contains blanks, so it is quoted; "plain" on the next line is not.
  EXPECT_TRUE(records[0].ends_with(" level=INFO msg=\"Successfully loaded 3 rules\"\n"));
  EXPECT_TRUE(records[1].ends_with(" level=WARN msg=plain\n"));
}

TEST(Observable, HandsEveryItemToEverySubscriberAndClosesThemAtTheEnd) {
  auto ch = std::make_shared<observable::Channel<int>>();
  observable::Observable<int> source(ch);
  auto a = source.Subscribe();
  auto b = source.Subscribe();
  ASSERT_TRUE(a && b);
  EXPECT_TRUE(ch->Send(1));
  EXPECT_EQ((*a)->Next(), 1);
  // The task hands an item to every subscriber under the lock UnSubscribe takes, so b has it too.
  source.UnSubscribe(*b);
  EXPECT_TRUE(ch->Send(2));
  EXPECT_EQ((*a)->Next(), 2);
  EXPECT_EQ((*b)->Next(), 1);
  EXPECT_EQ((*b)->Next(), std::nullopt);  // closed by UnSubscribe
  ch->Close();
  EXPECT_EQ((*a)->Next(), std::nullopt);
  // Once the channel is closed, Send refuses new items.
  EXPECT_FALSE(ch->Send(3));
}

}  // namespace
}  // namespace tunnelcore::routerule
