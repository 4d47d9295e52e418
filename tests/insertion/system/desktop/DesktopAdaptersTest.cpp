// The production adapters on a real X server with a window manager, the AT-SPI bus and a
// notification daemon (tests/testsupport/run-with-desktop.sh starts them), against a window of
// text fields in a process of its own (TestTextFieldWindow.cpp) and a second X client (xclip).
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <future>
#include <mutex>
#include <vector>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "insertion/AXInsertionProbeRunner.h"
#include "insertion/FocusedElementAXTextWriter.h"
#include "insertion/system/DesktopInsertionAdapters.h"
#include "platform/keyboard/x11/X11Keyboard.h"
#include "platform/x11/X11ActiveWindow.h"
#include "platform/x11/X11Clipboard.h"
#include "platform/x11/X11KeyInjector.h"
#include "support/InMemoryDefaultsStorage.h"
#include "support/SerialQueue.h"
#include "support/WorkerPool.h"

// POSIX leaves it to the program to declare this variable. The window's environment is copied from
// it.
extern char** environ;

namespace murmly {
namespace {

using namespace std::chrono_literals;

// The text-field window, driven through its standard input and output.
class FieldWindow {
 public:
  // Starts the window with one pipe for commands and one for its answers. If a pipe or the start
  // fails, pid_ stays or becomes -1, which the suite's setup checks.
  FieldWindow() {
    // A window that died shows as a failed wait, not as the test killed by a write to its pipe.
    ::signal(SIGPIPE, SIG_IGN);
    int toChild[2], fromChild[2];
    // Close-on-exec keeps the original descriptors out of the child, which gets only the two
    // copies made by the dup2 actions below. Otherwise the child would hold the write end of its
    // own input and could never see it end.
    if (::pipe2(toChild, O_CLOEXEC) != 0 || ::pipe2(fromChild, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, toChild[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, fromChild[1], STDOUT_FILENO);
    char* argv[] = {const_cast<char*>(MURMLY_TEST_FIELD_WINDOW), nullptr};
    // The window is a fixture, not code under test: under ThreadSanitizer it would report the
    // races of Qt's own threads (uninstrumented), so it reports none.
    std::vector<std::string> environment;
    // An inherited TSAN_OPTIONS entry is left out, so the one appended below is the only one.
    for (char** entry = environ; *entry; ++entry) {
      if (std::string_view(*entry).rfind("TSAN_OPTIONS=", 0) != 0) environment.emplace_back(*entry);
    }
    environment.emplace_back("TSAN_OPTIONS=report_bugs=0");
    std::vector<char*> envp;
    // The pointers are taken only when the list is complete: adding another string could move the
    // earlier ones and leave their pointers dangling.
    for (std::string& entry : environment) envp.push_back(entry.data());
    envp.push_back(nullptr);
    // posix_spawn returns its error instead of setting errno, and on failure the pid is not to be
    // relied on, so it is reset.
    if (posix_spawn(&pid_, MURMLY_TEST_FIELD_WINDOW, &actions, nullptr, argv, envp.data()) != 0) pid_ = -1;
    // The child's ends of the pipes are closed next. If this process kept the write end of the
    // answer pipe, reading from it would never report the end after the window has died.
    posix_spawn_file_actions_destroy(&actions);
    ::close(toChild[0]);
    ::close(fromChild[1]);
    in_ = toChild[1];
    out_ = fromChild[0];
  }
  // Nothing is signalled or waited for if the window never started: with -1, kill would address
  // every process it may reach. Waiting for the child afterwards leaves no zombie.
  ~FieldWindow() {
    if (pid_ > 0) {
      send("quit");
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
    ::close(in_);
    ::close(out_);
  }

  pid_t pid() const { return pid_; }
  // The newline ends the command. A failed write is not reported here; it shows when the answer
  // does not come.
  void send(const std::string& line) {
    const std::string data = line + "\n";
    [[maybe_unused]] auto written = ::write(in_, data.data(), data.size());
  }
  // Reads lines until one equals `line`; false after `limit`.
  bool waitForLine(const std::string& line, std::chrono::milliseconds limit = 10s) {
    // One deadline for the whole call, so a stream of other lines cannot extend it.
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      std::size_t end = 0;
      // Lines already buffered are used up before polling, since one read can bring several. What
      // follows the matching line stays in buffer_ for the next call.
      while ((end = buffer_.find('\n')) != std::string::npos) {
        const std::string got = buffer_.substr(0, end);
        buffer_.erase(0, end + 1);
        // Reports of the field's text are remembered even while another line is awaited, so a
        // failure message can show the last one. The prefix "text:" is 5 characters long.
        if (got.rfind("text:", 0) == 0) lastText_ = got.substr(5);
        if (got == line) return true;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd descriptor{out_, POLLIN, 0};
      // A timeout or an interrupted poll goes round again, where the deadline decides.
      if (::poll(&descriptor, 1, static_cast<int>(left.count())) <= 0) continue;
      char chunk[4096];
      const ssize_t got = ::read(out_, chunk, sizeof chunk);
      // End of file or an error means that no more lines will come, so there is no point in
      // waiting out the limit.
      if (got <= 0) return false;
      buffer_.append(chunk, static_cast<std::size_t>(got));
    }
  }
  // Reads up to the "ok", so a text report that arrives before it is used up and a later
  // waitForLine cannot find it; only lastText() still has it.
  bool command(const std::string& line) {
    send(line);
    return waitForLine("ok");
  }
  const std::string& lastText() const { return lastText_; }

 private:
  pid_t pid_ = -1;
  int in_ = -1, out_ = -1;
  std::string buffer_, lastText_;
};

// Runs a shell command and answers its standard output and exit status.
std::pair<std::string, int> shell(const std::string& command) {
  std::FILE* pipe = ::popen(command.c_str(), "r");
  // -1 stands for no exit status, both here and below for a command ended by a signal.
  if (!pipe) return {"", -1};
  std::string output;
  char chunk[65536];
  std::size_t got = 0;
  while ((got = std::fread(chunk, 1, sizeof chunk, pipe)) > 0) output.append(chunk, got);
  // The output has been read to its end by now, so the command cannot be stuck on a full pipe
  // while this waits for it.
  const int status = ::pclose(pipe);
  return {output, WIFEXITED(status) ? WEXITSTATUS(status) : -1};
}

// Asks for the clipboard as a second X client would, which exercises the side that serves the
// selection. The timeout bounds the wait for an owner that does not answer, and a failure comes
// back as an empty string.
std::string clipboardFromAnotherClient(const std::string& target) {
  return shell("timeout 5 xclip -o -selection clipboard -t '" + target + "' 2>/dev/null").first;
}

// Polls every 20 ms for effects that arrive from another process at no fixed time. The condition
// is tried before the deadline is looked at, so it runs at least once, and a slow condition can
// overrun the limit.
bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds limit = 5s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

PasteboardData bytesOf(const std::string& text) { return PasteboardData(text.begin(), text.end()); }

// One window serves the whole suite, while the clipboard and the key injector are opened anew for
// each test. SetUp brings the shared window back to an empty, focused field.
class DesktopAdaptersTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    window_ = new FieldWindow;
    ASSERT_GT(window_->pid(), 0);
    // "ready" has to be read before any command is sent, because keystrokes go to whichever window
    // is active.
    ASSERT_TRUE(window_->waitForLine("ready", 20s)) << "the text-field window did not become active";
  }
  static void TearDownTestSuite() {
    delete window_;
    window_ = nullptr;
  }
  void SetUp() override {
    // Without these checks a missing display would show up later as a null pointer in the middle
    // of a test.
    ASSERT_NE(clipboard_, nullptr);
    ASSERT_NE(keys_, nullptr);
    ASSERT_TRUE(window_->command("focus plain"));
    // The number is the caret and the rest of the line is the text, so the trailing space here
    // sets an empty text.
    ASSERT_TRUE(window_->command("set 0 "));
  }

  FieldWindow& window() { return *window_; }

  static FieldWindow* window_;
  std::shared_ptr<X11Clipboard> clipboard_ = X11Clipboard::open();
  std::shared_ptr<X11KeyInjector> keys_ = X11KeyInjector::open();
};

FieldWindow* DesktopAdaptersTest::window_ = nullptr;

TEST_F(DesktopAdaptersTest, ClipboardRoundTripsWithAnotherClient) {
  SystemPasteboard pasteboard(clipboard_);
  const std::int64_t start = pasteboard.changeCount();
  const auto written = pasteboard.write("dictated ✓", {{"com.murmly.PasteSession", "C0FFEE"},
                                                      {"org.nspasteboard.TransientType", "true"}});
  ASSERT_TRUE(written.has_value());
  // write() answers the change count that it produced. Comparing with that number later tells
  // whether someone else has copied since.
  EXPECT_GT(*written, start);
  EXPECT_EQ(pasteboard.changeCount(), *written);
  EXPECT_EQ(clipboardFromAnotherClient("UTF8_STRING"), "dictated ✓");
  EXPECT_EQ(clipboardFromAnotherClient("com.murmly.PasteSession"), "C0FFEE");
  // Not among the types passed to write(), so the pasteboard adds it by itself. Clipboard managers
  // that know this hint keep the entry out of their history.
  EXPECT_EQ(clipboardFromAnotherClient("x-kde-passwordManagerHint"), "secret");
  const std::string targets = clipboardFromAnotherClient("TARGETS");
  EXPECT_NE(targets.find("org.nspasteboard.TransientType"), std::string::npos) << targets;
  EXPECT_NE(targets.find("text/plain;charset=utf-8"), std::string::npos) << targets;
  // Kept for the restore at the end, and taken before the other client owns the selection.
  const PasteboardSnapshot ours = pasteboard.snapshot();

  // Another client copies: the count moves and its contents are read over the selection.
  ASSERT_EQ(shell("printf 'from xclip' | timeout 5 xclip -i -selection clipboard >/dev/null 2>&1").second, 0);
  // The X server announces the new owner in an event, so the count may lag behind the end of the
  // command.
  ASSERT_TRUE(eventually([&] { return pasteboard.changeCount() > *written; }));
  EXPECT_EQ(pasteboard.string(std::string(kPlainTextPasteboardType)), "from xclip");
  const PasteboardSnapshot theirs = pasteboard.snapshot();
  ASSERT_EQ(theirs.items.size(), 1u);
  EXPECT_EQ(theirs.items[0].typedData.at("UTF8_STRING"), bytesOf("from xclip"));
  // The marker went away with our contents, so a reader can tell a foreign copy from ours.
  EXPECT_FALSE(pasteboard.string("com.murmly.PasteSession").has_value());

  // Large contents go out in pieces (INCR) and arrive whole.
  PasteboardData image(3 * 1024 * 1024 + 17);
  // i * 7 alone repeats every 256 bytes, so a lost or swapped piece of 64 KiB would leave the
  // bytes looking right. Adding i / 251 shifts the pattern along, and such a piece shows.
  for (std::size_t i = 0; i < image.size(); ++i) image[i] = static_cast<std::uint8_t>(i * 7 + i / 251);
  ASSERT_TRUE(pasteboard.restore({PasteboardItemSnapshot{{{"image/png", image}}}}).has_value());
  const std::string read = clipboardFromAnotherClient("image/png");
  EXPECT_EQ(read.size(), image.size());
  // Compared as a plain truth value, so that a failure does not print three megabytes.
  EXPECT_TRUE(read == std::string(image.begin(), image.end()));
  // And large contents of another client come back whole too.
  ASSERT_EQ(shell("head -c 2000000 /dev/urandom > \"$XDG_RUNTIME_DIR/big\" && timeout 5 xclip -i -selection clipboard "
                  "-t application/octet-stream \"$XDG_RUNTIME_DIR/big\" >/dev/null 2>&1").second,
            0);
  // The large copy has arrived once its type can be read; until then the image from before is
  // still there.
  ASSERT_TRUE(eventually([&] { return pasteboard.string("application/octet-stream").has_value(); }));
  EXPECT_EQ(pasteboard.string("application/octet-stream")->size(), 2000000u);

  // Restore puts our earlier contents back; an empty restore empties the clipboard.
  ASSERT_TRUE(pasteboard.restore(ours.items).has_value());
  EXPECT_EQ(clipboardFromAnotherClient("UTF8_STRING"), "dictated ✓");
  // The whole snapshot must match, markers included, not only the text.
  EXPECT_EQ(pasteboard.snapshot().items, ours.items);
  const auto emptied = pasteboard.restore({});
  ASSERT_TRUE(emptied.has_value());
  EXPECT_TRUE(pasteboard.snapshot().items.empty());
  // With nothing on the clipboard xclip exits with an error.
  EXPECT_EQ(shell("timeout 5 xclip -o -selection clipboard 2>/dev/null").second != 0, true);
}

TEST_F(DesktopAdaptersTest, ControlVPastesAndUnicodeKeystrokesType) {
  SystemPasteboard pasteboard(clipboard_);
  SystemEventPoster poster(keys_);
  ASSERT_TRUE(pasteboard.write("pasted ✓", {}).has_value());
  // The modifier goes down before V and up after it, as on a real keyboard. On X the command flag
  // is played as Control, so this is Control+V.
  EXPECT_TRUE(poster.postFlagsChanged(kCommandFlag));
  EXPECT_TRUE(poster.postKeyDown(kVirtualKeyV, kCommandFlag));
  EXPECT_TRUE(poster.postKeyUp(kVirtualKeyV, kCommandFlag));
  EXPECT_TRUE(poster.postFlagsChanged(0));
  EXPECT_TRUE(window().waitForLine("text:pasted ✓")) << window().lastText();
  // A modifier left down would turn the text typed next into shortcuts.
  EXPECT_EQ(poster.heldModifierFlags(), 0u);

  ASSERT_TRUE(window().command("set 0 "));
  // The text mixes an accented letter, a dash and a check mark, which a keyboard layout need not
  // have. It must appear once, although both the down and the up event carry it.
  EXPECT_TRUE(poster.postUnicodeString(u"héllo — ✓", true));
  EXPECT_TRUE(poster.postUnicodeString(u"héllo — ✓", false));
  EXPECT_TRUE(window().waitForLine("text:héllo — ✓")) << window().lastText();
}

// The trigger-key tap sees every event the poster sends, and knows each one as ours.
TEST_F(DesktopAdaptersTest, TheTriggerTapKnowsPostedEventsAsOurs) {
  std::mutex mutex;
  std::vector<KeyboardEvent> seen;
  // Called on the tap's thread while the test reads from its own, hence the lock. Answering pass
  // lets the events go on to the window.
  auto collect = [&](const KeyboardEvent& event) {
    std::lock_guard lock(mutex);
    seen.push_back(event);
    return TapAnswer::pass;
  };
  X11Keyboard keyboard;
  SerialQueue tapThread("tap-test", QueuePriority::userInitiated);
  std::unique_ptr<KeyboardEventTap> tap;
  // The tap is created, attached and switched on in the thread that serves it. postAndWait returns
  // only when that is done, so the captured locals stay valid and no event is posted too early.
  tapThread.runLoop().postAndWait([&] {
    tap = keyboard.createTap(collect);
    if (tap && tap->attach(tapThread.runLoop())) tap->setEnabled(true);
  });
  ASSERT_NE(tap, nullptr);

  SystemEventPoster poster(keys_);
  EXPECT_TRUE(poster.postFlagsChanged(kCommandFlag));
  EXPECT_TRUE(poster.postKeyDown(kVirtualKeyV, kCommandFlag));
  EXPECT_TRUE(poster.postKeyUp(kVirtualKeyV, kCommandFlag));
  EXPECT_TRUE(poster.postFlagsChanged(0));
  EXPECT_TRUE(poster.postUnicodeString(u"✓", true));
  // Control down, V down and up, Control up, the check mark's key down and up.
  EXPECT_TRUE(eventually([&] {
    std::lock_guard lock(mutex);
    // Two events for Control, two for V and two for the check mark make six.
    return seen.size() >= 6;
  }));
  // Removed on its own thread before the events are examined, so no further callback adds to them.
  tapThread.runLoop().postAndWait([&] { tap.reset(); });
  std::lock_guard lock(mutex);
  // Without the marker the application would take its own keystrokes for the user's.
  for (const KeyboardEvent& event : seen) EXPECT_EQ(event.sourceUserData, kSyntheticEventMarker);
  ASSERT_GE(seen.size(), 3u);
  // Index 0 is Control going down, so index 1 is V going down.
  EXPECT_EQ(seen[1].keyCode, 9);  // V, in the stored key codes
}

TEST_F(DesktopAdaptersTest, AccessibilityWriteLandsAtTheCaretAndSkipsPasswords) {
  SystemAXFocusedTextElementProvider provider;
  // "hello world" is 11 units long, and the caret stands at 5, right behind "hello" with nothing
  // selected.
  ASSERT_TRUE(window().command("set 5 hello world"));
  auto element = provider.focusedElement();
  ASSERT_NE(element, nullptr) << "no focused element on the accessibility bus";
  const AXElementDescription description = element->describe();
  EXPECT_EQ(description.role, "AXTextField");
  EXPECT_EQ(description.subrole, std::nullopt);
  EXPECT_EQ(description.isSelectedTextSettable, true);
  EXPECT_EQ(element->observe(), (AXTextObservation{11, AXTextRange{5, 0}}));

  FocusedElementAXTextWriter writer(provider);
  const AXWriteResult result = writer.write(" big");
  // " big" adds 4 units, so the count must go from 11 to 15, and that is the signal that confirms
  // the write.
  EXPECT_EQ(result, AXWriteResult::wrote(AXWriteVerdict::confirmed(AXVerificationSignal::characterCount)));
  EXPECT_TRUE(window().waitForLine("text:hello big world")) << window().lastText();

  // Counts and offsets are UTF-16 units: the thumbs-up sign before the caret counts two.
  ASSERT_TRUE(window().command("set 4 ab👍cd"));
  // 2 + 2 + 2 = 6 units with the caret at 4. Counted in code points it would be 5 and 3.
  EXPECT_EQ(provider.focusedElement()->observe(), (AXTextObservation{6, AXTextRange{4, 0}}));

  ASSERT_TRUE(window().command("focus password"));
  // The change of focus reaches the accessibility bus some time after the window's "ok".
  ASSERT_TRUE(eventually([&] {
    auto focused = provider.focusedElement();
    return focused && focused->describe().subrole == "AXSecureTextField";
  }));
  // The writer looks the focused element up again for each write, so it meets the password field
  // and leaves it alone.
  EXPECT_EQ(writer.write("secret"), AXWriteResult::notAttempted(AXWriteSkipReason::secureTextField));
}

TEST_F(DesktopAdaptersTest, FrontmostApplicationIsTheFieldWindowsProcess) {
  SystemFrontmostApplicationProvider provider(X11ActiveWindow::open());
  const auto application = provider.frontmostApplication();
  ASSERT_TRUE(application.has_value());
  // The window was spawned directly, without a shell in between, so its pid is the one the active
  // window reports.
  EXPECT_EQ(application->processIdentifier, window().pid());
  EXPECT_TRUE(application->bundleIdentifier.has_value());
}

TEST_F(DesktopAdaptersTest, AXProbeModeWritesIntoTheFocusedField) {
  // Runs the built program as a process of its own. Its error output is merged into the report so
  // that a failure message shows it too.
  const auto [report, status] = shell(std::string("timeout 30 ") + MURMLY_EXECUTABLE + " --ax-probe 0 2>&1");
  EXPECT_EQ(status, 0) << report;
  EXPECT_NE(report.find("role=AXTextField"), std::string::npos) << report;
  EXPECT_NE(report.find("inserted"), std::string::npos) << report;
  // The window's own report is the proof; the program's output only says what it believes it did.
  EXPECT_TRUE(window().waitForLine(std::string("text:") + AXInsertionProbeRunner::kMarker)) << window().lastText();
}

// A whole insertion through the coordinator, with the production adapters: by paste, then by the
// Accessibility write once the field's application is allow-listed with precise insertion on.
TEST_F(DesktopAdaptersTest, InsertionCoordinatorReachesTheFieldByPasteAndByAccessibility) {
  NoSecureInput secureInput;
  DesktopInsertionAdapters adapters(secureInput);
  ASSERT_TRUE(adapters.hasDisplay());
  SerialQueue main("main", QueuePriority::userInteractive);
  UserDefaults defaults(std::make_unique<InMemoryDefaultsStorage>());
  // Runs a job on main and blocks until it is done. Calling it from main itself would wait
  // forever.
  auto onMain = [&main](std::function<void()> job) {
    std::promise<void> done;
    main.post([&] {
      job();
      done.set_value();
    });
    done.get_future().wait();
  };
  std::unique_ptr<AppState> appState;
  // AppState is bound to main, so it is made there, and taken down there at the end.
  onMain([&] { appState = std::make_unique<AppState>(main); });
  InsertionGraph graph(*appState, defaults, adapters.adapters(), WorkerPool::shared());
  auto insert = [&](const std::string& text) {
    // Shared, because this call gives up after 20 s while the coroutine may still be running and
    // will set the promise later.
    auto done = std::make_shared<std::promise<bool>>();
    auto result = done->get_future();
    main.post([&graph, &main, text, done] {
      // The text is taken by value into the coroutine's frame, and a lambda without captures
      // leaves nothing to dangle once the posted block has returned.
      auto body = [](InsertionCoordinator& coordinator, std::string t, std::shared_ptr<std::promise<bool>> p) -> Task<void> {
        p->set_value(co_await coordinator.insert(std::move(t)));
      };
      [[maybe_unused]] auto running = launch(main, body(graph.coordinator(), text, done));
    });
    return result.wait_for(20s) == std::future_status::ready && result.get();
  };

  // Known contents for the restore to bring back after the paste.
  clipboard_->replace({{"UTF8_STRING", bytesOf("copied before")}});
  EXPECT_TRUE(insert("by paste"));
  EXPECT_TRUE(window().waitForLine("text:by paste")) << window().lastText();
  // The clipboard comes back a quarter of a second after the paste.
  EXPECT_TRUE(eventually([] { return clipboardFromAnotherClient("UTF8_STRING") == "copied before"; }));

  SystemFrontmostApplicationProvider frontmost(X11ActiveWindow::open());
  const auto application = frontmost.frontmostApplication();
  ASSERT_TRUE(application && application->bundleIdentifier);
  // The identifier is asked from the running desktop rather than written down here, so the allow
  // list is sure to match what the graph sees. It is stored while the graph already exists and
  // takes effect on the next insertion.
  defaults.set(InsertionSettings::kAXAllowlistKey, DefaultsValue::Array{DefaultsValue(*application->bundleIdentifier)});
  defaults.set(InsertionSettings::kPreciseInsertionEnabledKey, true);
  ASSERT_TRUE(window().command("set 0 "));
  clipboard_->replace({{"UTF8_STRING", bytesOf("the user's own")}});
  EXPECT_TRUE(insert("by accessibility"));
  EXPECT_TRUE(window().waitForLine("text:by accessibility")) << window().lastText();
  // Checked at once, without waiting for a restore: this route leaves the clipboard alone.
  EXPECT_EQ(clipboardFromAnotherClient("UTF8_STRING"), "the user's own");
  onMain([&] { appState.reset(); });
}

TEST_F(DesktopAdaptersTest, DegradedPathNotificationReachesTheNotificationService) {
  {
    SystemDegradedPathNotifier notifier;
    notifier.notify("Murmly", "Secure Input is active — your text is on the clipboard, press ⌘V");
  }  // delivered before the notifier is gone
  // dunst keeps a notification in its history once it is closed.
  EXPECT_TRUE(eventually([] { return shell("timeout 5 dunstctl count displayed").first.find('1') != std::string::npos; }));
  // Closing moves the notification from the screen into the history, which is where its text can
  // be read.
  shell("timeout 5 dunstctl close-all");
  EXPECT_TRUE(eventually([] {
    return shell("timeout 5 dunstctl history").first.find("your text is on the clipboard") != std::string::npos;
  }));
}

}  // namespace
}  // namespace murmly
