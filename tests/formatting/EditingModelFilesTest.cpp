/*
 * Checks a model folder against a JSON manifest and downloads it from a loopback HTTP server. The
 * fixture sets up a hub folder that the server serves, a target folder path and a manifest path,
 * all below one temporary root. A test usually puts files in the hub with hosted, lists them with
 * writeManifest and then awaits download or verify. The rule behind the failure tests is that a
 * failed or cancelled download leaves the old model in place and no staging folder beside it.
 */
#include "formatting/EditingModelFiles.h"

#include <fstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/crypto/Sha256.h"
#include "support/AtomicFile.h"
#include "support/ManualExecutor.h"
#include "testsupport/LoopbackFileServer.h"
#include "testsupport/TemporaryDirectory.h"

namespace murmly {
namespace {
namespace fs = std::filesystem;
using Failure = EditingModelFiles::Failure;
using File = EditingModelFiles::File;

// Size and digest come from the contents themselves, so an entry is right unless a test alters it
// afterwards.
File fileOf(const std::string& name, const std::string& contents) {
  return File{name, static_cast<std::int64_t>(contents.size()), Sha256::hexDigest(contents)};
}

// Creates the parent folders first, which lets names such as "weights/model.safetensors" work. The
// temporary stream is closed at the end of its statement, so the bytes can be read back at once.
void writeBytes(const fs::path& path, const std::string& bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

// Runs a task on a manual executor to its end and rethrows its error.
template <class T>
T await(Task<T> task) {
  ManualExecutor executor;
  auto running = launch(executor, std::move(task));
  EXPECT_TRUE(executor.runUntil([&] { return running.isDone(); }, std::chrono::seconds(60)));
  if constexpr (std::is_void_v<T>) {
    running.result();
  } else {
    return running.result();
  }
}

// Passes only if the task throws a Failure of exactly this kind. A normal end and a different
// exception are reported with separate messages, so the log tells which one happened.
template <class E, class T>
void expectFailure(Task<T> task, Failure::Kind kind) {
  try {
    await(std::move(task));
    ADD_FAILURE() << "no failure";
  } catch (const Failure& failure) {
    EXPECT_EQ(failure.kind(), kind);
  } catch (const std::exception& other) {
    ADD_FAILURE() << "other error: " << other.what();
  }
}

// Each test starts with neither a manifest nor a target folder; even the target's parent does not
// exist until something creates it.
class EditingModelFilesTest : public ::testing::Test {
 protected:
  void writeManifest(const std::vector<File>& files) {
    nlohmann::json list = nlohmann::json::array();
    for (const File& file : files) list.push_back({{"name", file.name}, {"bytes", file.bytes}, {"sha256", file.sha256}});
    // The "extra" key is one the tests expect the loader to accept, so a manifest may carry
    // additional fields.
    writeFileAtomically(source_.manifestPath,
                        nlohmann::json{{"repository", "org/model"}, {"revision", "abc123"}, {"files", list}, {"extra", 1}}.dump());
  }
  // Serves `contents` for the file (a plain name inside the hub folder) and answers its
  // manifest entry.
  File hosted(const std::string& name, const std::string& contents) {
    // ADD_FAILURE does not leave the function, so the explicit return is what keeps the file from
    // being written outside the hub.
    if (fs::path(name).is_absolute() || name.find("..") != std::string::npos) {
      ADD_FAILURE() << "hosted names stay inside the hub folder: " << name;
      return fileOf(name, contents);
    }
    writeBytes(hub_ / name, contents);
    return fileOf(name, contents);
  }
  // `percents` may be null; otherwise the vector must outlive the task, which keeps only the
  // pointer. The mutex is held by shared pointer because a std::mutex cannot be copied, and copies
  // of the callback must all lock the same one.
  Task<void> download(std::vector<int>* percents = nullptr) {
    auto progress = [percents, mutex = std::make_shared<std::mutex>()](int percent) {
      std::lock_guard lock(*mutex);
      if (percents) percents->push_back(percent);
    };
    return EditingModelFiles::download(target_, progress, source_);
  }
  // Everything in the models folder except the target: a staging folder left behind shows here.
  std::vector<std::string> leftovers() const {
    std::vector<std::string> names;
    // Iterating over a folder that does not exist would throw, so an absent models folder counts
    // as having no leftovers.
    if (!fs::exists(target_.parent_path())) return names;
    for (const auto& entry : fs::directory_iterator(target_.parent_path())) {
      if (entry.path() != target_) names.push_back(entry.path().filename().string());
    }
    return names;
  }
  void installOldModel() { writeBytes(target_ / "old.bin", "old model"); }
  void expectOldModelUntouched() {
    EXPECT_TRUE(fs::exists(target_ / "old.bin"));
    EXPECT_TRUE(leftovers().empty());
  }

  // The order of these members matters, as they are initialised from top to bottom: the hub path
  // needs the root, the server needs the hub path, and the source needs the server's address.
  testing::TemporaryDirectory root_;
  fs::path hub_ = root_ / "hub";
  testing::LoopbackFileServer server_{hub_};
  fs::path target_ = root_ / "Models/Editing/Qwen";
  EditingModelFiles::Source source_{root_ / "EditingModel.json", server_.baseAddress() + "/"};
};

TEST_F(EditingModelFilesTest, InstalledTestAndVerification) {
  const std::string weights = "weights-0123456789";
  struct Case {
    const char* name;
    std::string onDisk;  // none when empty and `missing`
    bool missing;
    File manifestEntry;
    bool installed;
    std::optional<Failure::Kind> failure;  // none: verifies, unless `otherError`
    bool otherError;
  };
  File upper = fileOf("w.bin", weights);
  for (char& c : upper.sha256) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // The installed test goes by file size and leaves the contents alone, so wrong bytes of the
  // right length count as installed and only verify finds them. The digest is compared as
  // lower-case text, so the same digest in capitals fails. A file that is absent gives a FileError
  // and not a checksum failure.
  const Case cases[] = {
      {"right file", weights, false, fileOf("w.bin", weights), true, std::nullopt, false},
      {"same size, other contents", std::string(weights.size(), 'x'), false, fileOf("w.bin", weights), true,
       Failure::Kind::checksum, false},
      {"digest written in upper case", weights, false, upper, true, Failure::Kind::checksum, false},
      {"one extra byte", weights + "!", false, fileOf("w.bin", weights), false, Failure::Kind::checksum, false},
      {"missing file", "", true, fileOf("w.bin", weights), false, std::nullopt, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears what the previous case wrote; otherwise the missing-file case would find an old
    // w.bin.
    fs::remove_all(target_);
    fs::create_directories(target_);
    if (!c.missing) writeBytes(target_ / "w.bin", c.onDisk);
    writeManifest({c.manifestEntry});
    EXPECT_EQ(EditingModelFiles::isInstalled(target_, source_), c.installed);
    if (c.failure) {
      expectFailure<Failure>(EditingModelFiles::verify(target_, source_), *c.failure);
    } else if (c.otherError) {
      EXPECT_THROW(await(EditingModelFiles::verify(target_, source_)), FileError);
    } else {
      EXPECT_NO_THROW(await(EditingModelFiles::verify(target_, source_)));
    }
  }
}

TEST_F(EditingModelFilesTest, WithoutTheManifestNothingIsInstalledAndNothingIsCreated) {
  EXPECT_FALSE(EditingModelFiles::isInstalled(target_, source_));
  expectFailure<Failure>(EditingModelFiles::verify(target_, source_), Failure::Kind::missingManifest);
  expectFailure<Failure>(download(), Failure::Kind::missingManifest);
  // The models folder must still be absent, which means the manifest is read before any folder is
  // made.
  EXPECT_FALSE(fs::exists(target_.parent_path()));
}

TEST_F(EditingModelFilesTest, NamesOutsideTheModelFolderAreRefusedBeforeAnythingIsWritten) {
  // Covers parent steps, an absolute path, an empty and a "." component, an empty name and a
  // backslash. Names such as "a//b.bin" stay inside the folder but are refused as well, because
  // only plain relative paths are accepted.
  for (const char* name : {"../escape.bin", "/etc/escape.bin", "a//b.bin", "a/./b.bin", "a/../../b.bin", "", "a\\b"}) {
    SCOPED_TRACE(name);
    // Only named, never hosted: nothing may be requested or written for such a name.
    writeManifest({fileOf(name, "data")});
    EXPECT_THROW(EditingModelFiles::loadManifest(source_), EditingModelFiles::ManifestError);
    // The installed test answers false for a bad manifest, where loading and downloading throw.
    EXPECT_FALSE(EditingModelFiles::isInstalled(target_, source_));
    EXPECT_THROW(await(download()), EditingModelFiles::ManifestError);
    EXPECT_FALSE(fs::exists(target_.parent_path()));
    EXPECT_FALSE(fs::exists(root_ / "escape.bin"));
  }
}

TEST_F(EditingModelFilesTest, DownloadInstallsEveryFileWithSubFoldersAndReplacesTheOldModel) {
  installOldModel();
  const std::string config = R"({"model_type": "qwen3_5"})";
  const std::string weights(300000, 'w');
  writeManifest({hosted("config.json", config), hosted("weights/model.safetensors", weights)});
  std::vector<int> percents;
  await(download(&percents));

  EXPECT_FALSE(fs::exists(target_ / "old.bin"));
  EXPECT_EQ(readFile(target_ / "config.json"), config);
  EXPECT_EQ(readFile(target_ / "weights/model.safetensors"), weights);
  EXPECT_TRUE(EditingModelFiles::isInstalled(target_, source_));
  EXPECT_NO_THROW(await(EditingModelFiles::verify(target_, source_)));
  EXPECT_TRUE(leftovers().empty());
  ASSERT_FALSE(percents.empty());
  EXPECT_TRUE(std::is_sorted(percents.begin(), percents.end()));
  // Progress stays at 99 or below even after a complete download; the end of the task is what
  // signals success.
  EXPECT_LE(percents.back(), 99);
}

TEST_F(EditingModelFilesTest, AnEmptyFileListInstallsAnEmptyFolder) {
  installOldModel();
  writeManifest({});
  // With nothing listed there is nothing to miss, so the folder counts as installed although it
  // still holds old.bin. Files outside the manifest are not looked at, but the download below does
  // remove them.
  EXPECT_TRUE(EditingModelFiles::isInstalled(target_, source_));
  EXPECT_NO_THROW(await(EditingModelFiles::verify(target_, source_)));
  await(download());
  EXPECT_TRUE(fs::is_directory(target_));
  EXPECT_TRUE(fs::is_empty(target_));
  EXPECT_TRUE(leftovers().empty());
}

TEST_F(EditingModelFilesTest, AnswersOtherThan200AreInvalidDownloads) {
  // 206 is a success code in HTTP, yet it is refused too, since it announces only part of a file.
  for (int status : {206, 304, 404}) {
    SCOPED_TRACE(status);
    installOldModel();
    server_.failNext("/b.bin", 1, status);
    writeManifest({hosted("a.bin", "aaaa"), hosted("b.bin", "bbbb")});
    expectFailure<Failure>(download(), Failure::Kind::invalidDownload);
    expectOldModelUntouched();
  }
  // A file the hub does not have at all.
  writeManifest({File{"absent.bin", 3, Sha256::hexDigest("abc")}});
  expectFailure<Failure>(download(), Failure::Kind::invalidDownload);
  expectOldModelUntouched();
}

TEST_F(EditingModelFilesTest, RedirectsAreFollowed) {
  // The contents are stored only under cdn/blob and never as r.bin, so finding them in the target
  // proves that the redirect was followed.
  writeBytes(hub_ / "cdn/blob", "redirected");
  server_.redirect("/r.bin", "/cdn/resolve/main/cdn/blob");
  writeManifest({fileOf("r.bin", "redirected")});
  await(download());
  EXPECT_EQ(readFile(target_ / "r.bin"), "redirected");
}

TEST_F(EditingModelFilesTest, WrongChecksumOrTruncatedFileLeavesTheOldModel) {
  installOldModel();
  File wrong = hosted("w.bin", "contents");
  // Only the digest is changed and the size stays right, so the failure can come from nothing but
  // the digest comparison.
  wrong.sha256 = Sha256::hexDigest("other contents");
  writeManifest({wrong});
  expectFailure<Failure>(download(), Failure::Kind::checksum);
  expectOldModelUntouched();

  server_.truncate("/t.bin");
  writeManifest({hosted("t.bin", std::string(100000, 't'))});
  // The type of error for a cut-off body is left open; what counts is that the download fails and
  // the old model survives.
  EXPECT_ANY_THROW(await(download()));
  expectOldModelUntouched();
}

TEST_F(EditingModelFilesTest, SlowBodyReportsProgressAcrossFiles) {
  // 100, 300 and 600 bytes: after the first file every percent counts its 100 bytes.
  server_.sendInPieces("/2.bin", 3);
  server_.sendInPieces("/3.bin", 3);
  writeManifest({hosted("1.bin", std::string(100, '1')), hosted("2.bin", std::string(300, '2')),
                 hosted("3.bin", std::string(600, '3'))});
  std::vector<int> percents;
  await(download(&percents));
  EXPECT_TRUE(std::is_sorted(percents.begin(), percents.end()));
  EXPECT_NE(std::find(percents.begin(), percents.end(), 20), percents.end());  // 100 + 100 of 1000
  // All 1000 bytes would make 100 percent, which the limit turns into 99.
  EXPECT_EQ(percents.back(), 99);
  EXPECT_EQ(readFile(target_ / "3.bin"), std::string(600, '3'));
}

TEST_F(EditingModelFilesTest, CancellingDuringTheThirdFileRemovesTheStagingFolder) {
  installOldModel();
  server_.stall("/3.bin");
  writeManifest({hosted("1.bin", "one"), hosted("2.bin", "two"), hosted("3.bin", std::string(200000, '3'))});
  ManualExecutor executor;
  // The answer for 3.bin is held back by the server, so the task is certain to be in the middle of
  // the download when it is cancelled.
  auto running = launch(executor, download());
  // The server's wait does not post to the executor, so poll it between short runs.
  const auto holding = [&] { return server_.waitUntilStalled(std::chrono::milliseconds(0)) || running.isDone(); };
  // The loop also stops when the task ends early, and the assertion below then reports that
  // instead of cancelling a finished task.
  for (int round = 0; round < 500 && !holding(); ++round) executor.runUntil(holding, std::chrono::milliseconds(20));
  ASSERT_FALSE(running.isDone());
  running.cancel();
  // Cancelling only asks the task to stop. The executor has to run on until it is done, because
  // the staging folder is checked right afterwards.
  ASSERT_TRUE(executor.runUntil([&] { return running.isDone(); }));
  EXPECT_THROW(running.result(), CancellationError);
  expectOldModelUntouched();
}

TEST(EditingModelFilesPercentTest, Arithmetic) {
  // The arguments are the bytes of finished files, the bytes of the current file and the total:
  // (100 + 150) * 100 / 1000 is 25. A total of zero is replaced by 1 to avoid a division by zero,
  // so 5 bytes would give 500 before the limit.
  EXPECT_EQ(EditingModelFiles::percent(100, 150, 1000), 25);
  EXPECT_EQ(EditingModelFiles::percent(0, 0, 0), 0);
  EXPECT_EQ(EditingModelFiles::percent(0, 5, 0), 99);  // divisor 1, limited to 99
  EXPECT_EQ(EditingModelFiles::percent(1000, 0, 1000), 99);
}

TEST(EditingModelFilesDirectoryTest, TheShippedManifestNamesTheFolderAndPlainPaths) {
  EXPECT_EQ(EditingModelFiles::directory().filename(), "Qwen3.5-2B-4bit-674aaa72");
  // The space in the file name is percent-encoded while the slash is kept as a path separator.
  EXPECT_EQ(EditingModelFiles::fileURL("https://hub/", {"org/m", "rev", {}}, File{"a b/c.json", 0, ""}),
            "https://hub/org/m/resolve/rev/a%20b/c.json");
}

}  // namespace
}  // namespace murmly
