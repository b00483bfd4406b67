#include "app/headless_ui.h"

#include <gtest/gtest.h>

namespace tolvo::app {
namespace {

TEST(HeadlessUI, KeepsOnlyTheNewestLinesOfEachKind) {
  HeadlessUI ui(base::discardLogger(), true);
  const int n = static_cast<int>(HeadlessUI::kMaxLines) + 1500;
  for (int i = 0; i < n; ++i) {
    ui.setStatus("estado " + std::to_string(i));
    ui.chat("Ana", std::to_string(i));
    ui.message("m" + std::to_string(i));
  }
  for (const auto& lines : {ui.statuses(), ui.chats(), ui.messages()}) {
    ASSERT_EQ(lines.size(), HeadlessUI::kMaxLines);
  }
  EXPECT_EQ(ui.statuses().front(), "estado 1500");
  EXPECT_EQ(ui.statuses().back(), "estado " + std::to_string(n - 1));
  EXPECT_EQ(ui.chats().front(), "Ana: 1500");
  EXPECT_EQ(ui.messages().back(), "m" + std::to_string(n - 1));
}

}  // namespace
}  // namespace tolvo::app
