/*
 * Checks where Folders places its files, given the environment or a scoped override, and how it
 * makes a directory. Each scoped object changes process-wide state until its destructor runs, so
 * the expected paths depend on which scopes are open at the call.
 */
#include "support/Folders.h"

#include "testsupport/ScopedApplicationSupportOverride.h"
#include "testsupport/ScopedEnvironmentVariable.h"
#include "testsupport/TemporaryDirectory.h"

#include <gtest/gtest.h>

#include <fstream>

namespace murmly {
namespace {

using testing::ScopedEnvironmentVariable;

TEST(Folders, FollowTheXdgVariablesWhenAbsolute) {
  // The fallback paths start from HOME, so it stays fixed for the whole table.
  ScopedEnvironmentVariable home("HOME", "/home/tester");
  const struct {
    const char* name;
    std::optional<std::string> data;
    std::optional<std::string> config;
    const char* expectedSupport;
    const char* expectedConfiguration;
  } table[] = {
      {"unset", std::nullopt, std::nullopt, "/home/tester/.local/share/Murmly", "/home/tester/.config/murmly"},
      {"absolute", "/data", "/conf", "/data/Murmly", "/conf/murmly"},
      {"relative values are ignored", "rel/data", "rel/conf", "/home/tester/.local/share/Murmly",
       "/home/tester/.config/murmly"},
      {"empty values are ignored", "", "", "/home/tester/.local/share/Murmly", "/home/tester/.config/murmly"},
  };
  for (const auto& c : table) {
    SCOPED_TRACE(c.name);
    // Both guards end with the iteration, so no row sees the values of the row before it.
    ScopedEnvironmentVariable data("XDG_DATA_HOME", c.data);
    ScopedEnvironmentVariable config("XDG_CONFIG_HOME", c.config);
    EXPECT_EQ(Folders::applicationSupport(), c.expectedSupport);
    EXPECT_EQ(Folders::configuration(), c.expectedConfiguration);
    // The defaults file follows the configuration folder, not the data folder: with /data and
    // /conf it is /conf/murmly/defaults.json.
    EXPECT_EQ(Folders::defaultsFile(), std::filesystem::path(c.expectedConfiguration) / "defaults.json");
  }
}

TEST(Folders, TheOverrideReplacesApplicationSupportUntilLifted) {
  ScopedEnvironmentVariable data("XDG_DATA_HOME", "/data");
  {
    // The override is used as it stands: it beats XDG_DATA_HOME and gets no Murmly folder
    // appended.
    testing::ScopedApplicationSupportOverride override("/tmp/elsewhere");
    EXPECT_EQ(Folders::applicationSupport(), "/tmp/elsewhere");
  }
  EXPECT_EQ(Folders::applicationSupport(), "/data/Murmly");
}

TEST(Folders, EnsureDirectoryCreatesParentsAndReportsWhatIsInTheWay) {
  testing::TemporaryDirectory temp;
  const auto nested = temp / "a" / "b" / "c";
  // nullopt means success; a failure returns its error text instead.
  EXPECT_EQ(Folders::ensureDirectory(nested), std::nullopt);
  EXPECT_TRUE(std::filesystem::is_directory(nested));
  EXPECT_EQ(Folders::ensureDirectory(nested), std::nullopt) << "an existing folder is success";

  std::ofstream(temp / "file") << "x";
  // A file is in the way both as the target itself and as a parent of it; either way the text must
  // name the path asked for.
  for (const auto& blocked : {temp / "file", temp / "file" / "below"}) {
    SCOPED_TRACE(blocked.string());
    const auto error = Folders::ensureDirectory(blocked);
    ASSERT_TRUE(error.has_value());
    EXPECT_NE(error->find(blocked.string()), std::string::npos) << *error;
  }
}

}  // namespace
}  // namespace murmly
