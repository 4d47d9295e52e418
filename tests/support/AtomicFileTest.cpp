/*
 * Checks that a file is replaced as a whole or not at all, and how reading tells a missing file
 * from a failure. Each test works in its own temporary directory and lists it afterwards, so a
 * leftover temporary file shows up as an extra name. Errors arrive as FileError with the target
 * path.
 */
#include "support/AtomicFile.h"

#include "testsupport/TemporaryDirectory.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <fstream>

namespace murmly {
namespace {

class AtomicFileTest : public ::testing::Test {
 protected:
  std::vector<std::string> entries() const {
    std::vector<std::string> names;
    // Directory iteration has no defined order, hence the sort before names are compared.
    for (const auto& e : std::filesystem::directory_iterator(temp_.path())) names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    return names;
  }
  testing::TemporaryDirectory temp_;
};

TEST_F(AtomicFileTest, WritesReplacesAndLeavesNoTemporaryFile) {
  const auto file = temp_ / "defaults.json";
  writeFileAtomically(file, "first");
  EXPECT_EQ(readFile(file), "first");
  // The explicit length of 4 keeps the bytes after the embedded null, which a plain C string would
  // cut off.
  const std::string binary("a\0b\xFF", 4);
  writeFileAtomically(file, binary);
  EXPECT_EQ(readFile(file), binary);
  writeFileAtomically(file, "");
  EXPECT_EQ(readFile(file), "");
  EXPECT_EQ(entries(), std::vector<std::string>{"defaults.json"});
}

TEST_F(AtomicFileTest, NewFilesArePrivateAndReplacedFilesKeepTheirMode) {
  const auto fresh = temp_ / "fresh";
  writeFileAtomically(fresh, "x");
  struct stat st {};
  ASSERT_EQ(::stat(fresh.c_str(), &st), 0);
  // The mask strips the file type from st_mode and leaves the permission bits.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  const auto shared = temp_ / "shared";
  std::ofstream(shared) << "old";
  // Set explicitly, since the mode of a newly created file depends on the umask. 0644 differs from
  // the 0600 of new files, so a lost mode would be noticed.
  ASSERT_EQ(::chmod(shared.c_str(), 0644), 0);
  writeFileAtomically(shared, "new");
  ASSERT_EQ(::stat(shared.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
}

TEST_F(AtomicFileTest, AFailedWriteThrowsWithThePathAndKeepsTheOldFile) {
  const auto file = temp_ / "keep";
  writeFileAtomically(file, "old content");
  std::ofstream(temp_ / "plain") << "not a folder";

  const std::filesystem::path failing[] = {
      temp_ / "missing" / "file",  // the folder does not exist
      temp_ / "plain" / "file",    // the "folder" is a regular file (fails even for root)
  };
  for (const auto& path : failing) {
    SCOPED_TRACE(path.string());
    try {
      writeFileAtomically(path, "new");
      ADD_FAILURE() << "no error";
    } catch (const FileError& error) {
      // The error names the file the caller asked for, not a temporary one beside it.
      EXPECT_EQ(error.path(), path);
      EXPECT_NE(error.localizedDescription().find(path.string()), std::string::npos) << error.what();
      EXPECT_NE(error.errorNumber(), 0);
    }
  }
  // Replacing a folder with a file fails at the rename; the temporary file must be gone.
  std::filesystem::create_directory(temp_ / "folder");
  std::ofstream(temp_ / "folder" / "inside") << "x";
  EXPECT_THROW(writeFileAtomically(temp_ / "folder", "new"), FileError);

  EXPECT_EQ(readFile(file), "old content");
  // Lists every name the test created itself. One more would be a temporary file left by a failed
  // write.
  EXPECT_EQ(entries(), (std::vector<std::string>{"folder", "keep", "plain"}));
}

// nullopt means there is nothing at that path, including a path below a regular file. Something
// that exists but cannot be read as a file, such as a folder, throws.
TEST_F(AtomicFileTest, ReadFileAnswersNoneOnlyWhenTheFileCannotBeThere) {
  EXPECT_EQ(readFile(temp_ / "absent"), std::nullopt);
  EXPECT_THROW(readFile(temp_.path()), FileError);  // a folder
  std::ofstream(temp_ / "plain") << "x";
  EXPECT_EQ(readFile(temp_ / "plain" / "below"), std::nullopt);  // cannot exist below a file
}

}  // namespace
}  // namespace murmly
