/*
 * Exercises a login item stored as a desktop entry file in an autostart folder. Registering writes
 * the entry, status() judges it by its content, and unregistering removes it. Each test works in a
 * temporary folder, so the user's real autostart entries are not touched.
 */
#include "platform/session/XdgAutostartLoginItem.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "support/AtomicFile.h"
#include "support/Error.h"
#include "testsupport/TemporaryDirectory.h"

namespace murmly {
namespace {

class XdgAutostartLoginItemTest : public ::testing::Test {
 protected:
  // Must stay declared before folder, whose initialiser uses it.
  testing::TemporaryDirectory home;
  std::filesystem::path folder = home / "config" / "autostart";
  // The space in the path makes the quotes around the Exec value necessary.
  std::filesystem::path executable = "/opt/Murmly Apps/bin/murmly";
};

TEST_F(XdgAutostartLoginItemTest, RegisteringWritesAnEntryThatStartsThisProgram) {
  XdgAutostartLoginItem item(folder, executable);
  EXPECT_EQ(item.status(), LoginItemStatus::notRegistered);
  item.registerItem();
  EXPECT_EQ(item.status(), LoginItemStatus::enabled);
  const auto text = readFile(item.entryPath());
  ASSERT_TRUE(text);
  EXPECT_NE(text->find("[Desktop Entry]\nType=Application\n"), std::string::npos);
  EXPECT_NE(text->find("\nExec=\"/opt/Murmly Apps/bin/murmly\"\n"), std::string::npos);

  item.unregisterItem();
  EXPECT_EQ(item.status(), LoginItemStatus::notRegistered);
  EXPECT_FALSE(std::filesystem::exists(item.entryPath()));
  item.unregisterItem();  // nothing left to remove is fine
}

TEST_F(XdgAutostartLoginItemTest, AnEntryTheUserDisabledOrThatStartsAnotherProgramIsNotOurs) {
  XdgAutostartLoginItem item(folder, executable);
  item.registerItem();
  writeFileAtomically(item.entryPath(), *readFile(item.entryPath()) + "Hidden=true\n");
  EXPECT_EQ(item.status(), LoginItemStatus::notRegistered);
  // The same folder with another executable: the entry there starts a different program, so it
  // does not count.
  XdgAutostartLoginItem other(folder, "/usr/bin/murmly");
  EXPECT_EQ(other.status(), LoginItemStatus::notRegistered);
  XdgAutostartLoginItem unnamed(folder, "");
  // The running test binary is named instead of an empty path.
  EXPECT_NE(unnamed.status(), LoginItemStatus::notFound);
}

TEST_F(XdgAutostartLoginItemTest, ExecValueEscapesWhatTheEntryFormatReserves) {
  EXPECT_EQ(XdgAutostartLoginItem::execValue("/usr/bin/murmly"), "\"/usr/bin/murmly\"");
  // Two layers of escaping apply: quoting turns $ into \$, then the entry's string format doubles
  // that backslash. A backslash in the path thus becomes four, while a percent sign is only
  // doubled.
  EXPECT_EQ(XdgAutostartLoginItem::execValue("/a b/$x`y\"z"), R"("/a b/\\$x\\`y\\"z")");
  EXPECT_EQ(XdgAutostartLoginItem::execValue("/a\\b"), R"("/a\\\\b")");
  EXPECT_EQ(XdgAutostartLoginItem::execValue("/100%/m"), "\"/100%%/m\"");
}

TEST_F(XdgAutostartLoginItemTest, AFolderThatCannotBeMadeIsReportedByName) {
  // A regular file takes the place of the parent folder, so creating "autostart" beneath it must
  // fail.
  std::ofstream(home / "config") << "a file where the folder should be";
  XdgAutostartLoginItem item(folder, executable);
  try {
    item.registerItem();
    FAIL() << "registered into a folder that cannot exist";
  } catch (const Error& error) {
    EXPECT_NE(error.localizedDescription().find(folder.string()), std::string::npos) << error.localizedDescription();
  }
}

}  // namespace
}  // namespace murmly
