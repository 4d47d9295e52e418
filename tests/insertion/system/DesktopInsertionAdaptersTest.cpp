/*
 * Checks that the desktop adapters can be built and used where there is no desktop at all. The
 * fixture removes the environment variables that lead to a display or a session bus, then builds
 * the adapters. One test asks the adapters directly, the other sends a text through the whole
 * graph on a real queue and the shared worker pool.
 */
#include "insertion/system/DesktopInsertionAdapters.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>

#include "support/InMemoryDefaultsStorage.h"
#include "support/SerialQueue.h"
#include "support/WorkerPool.h"
#include "testsupport/ScopedEnvironmentVariable.h"

namespace murmly {
namespace {

using namespace std::chrono_literals;

// Without a display or a session bus (a plain terminal, a machine without a desktop), every
// adapter answers unavailable at once, and a whole insertion ends as not inserted.
class WithoutADesktopTest : public ::testing::Test {
 protected:
  // These must stay ahead of desktop_: members are built in order, so the variables are already
  // gone when the adapters are built, and they come back only after the adapters are destroyed.
  testing::ScopedEnvironmentVariable display_{"DISPLAY", std::nullopt};
  testing::ScopedEnvironmentVariable waylandDisplay_{"WAYLAND_DISPLAY", std::nullopt};
  testing::ScopedEnvironmentVariable sessionBus_{"DBUS_SESSION_BUS_ADDRESS", std::nullopt};
  NoSecureInput secureInput_;
  DesktopInsertionAdapters desktop_{secureInput_};
};

TEST_F(WithoutADesktopTest, EveryAdapterReportsUnavailable) {
  EXPECT_FALSE(desktop_.hasDisplay());
  InsertionAdapters adapters = desktop_.adapters();
  EXPECT_EQ(adapters.clipboardReader.snapshot(), PasteboardSnapshot{});
  EXPECT_EQ(adapters.clipboardReader.string(std::string(kPlainTextPasteboardType)), std::nullopt);
  EXPECT_EQ(adapters.clipboardWriter.write("text", {}), std::nullopt);
  // Even an empty restore gives no change count, so "unavailable" can be told from "emptied".
  EXPECT_EQ(adapters.degradedPathPasteboard.restore({}), std::nullopt);
  EXPECT_FALSE(adapters.pasteEventPoster.postKeyDown(kVirtualKeyV, kCommandFlag));
  EXPECT_FALSE(adapters.keystrokeEventPoster.postUnicodeString(u"x", true));
  EXPECT_EQ(adapters.pasteEventPoster.heldModifierFlags(), 0u);
  EXPECT_EQ(adapters.focusedElementProvider.focusedElement(), nullptr);
  EXPECT_EQ(adapters.frontmostApplicationProvider.frontmostApplication(), std::nullopt);
  EXPECT_FALSE(adapters.secureInputChecker.isSecureEventInputEnabled());
  adapters.notifier.notify("Murmly", "nobody to show it");  // dropped, without waiting
}

TEST_F(WithoutADesktopTest, AnInsertionEndsAsNotInserted) {
  SerialQueue main("main", QueuePriority::userInteractive);
  UserDefaults defaults(std::make_unique<InMemoryDefaultsStorage>());
  AppState appState(main);
  InsertionGraph graph(appState, defaults, desktop_.adapters(), WorkerPool::shared());
  std::promise<bool> inserted;
  main.post([&] {
    // The coroutine gets what it needs as parameters, which live in its own frame. Captures would
    // live in this lambda object, which is gone once the posted block returns, while the coroutine
    // may still be waiting.
    auto body = [](InsertionCoordinator& coordinator, std::promise<bool>& result) -> Task<void> {
      result.set_value(co_await coordinator.insert("hello"));
    };
    [[maybe_unused]] auto running = launch(main, body(graph.coordinator(), inserted));
  });
  auto answer = inserted.get_future();
  // The limit is real time. The assertion keeps get() below from blocking for good if no answer
  // comes.
  ASSERT_EQ(answer.wait_for(10s), std::future_status::ready);
  EXPECT_FALSE(answer.get());
}

}  // namespace
}  // namespace murmly
