// A file replaced whole: what it leaves behind on each way a replacement can go.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "state/Files.h"
#include "tests/support/TempFolder.h"

namespace {

using testing_support::ReadText;

// `file` is built from `folder`, so it has to be declared after it. Nothing exists under that name
// until a test writes it.
class FilesTest : public testing::Test {
 protected:
  testing_support::TempFolder folder;
  std::string file = folder.Path() + "/journal";
};

TEST_F(FilesTest, ReplacesTheFileWholeWithItsModeWhateverTheUmask) {
  std::ofstream(file) << "old text that is longer than the new";
  // This mask would turn 0660 into 0600 at creation. It holds for the whole process, so it is put
  // back before the first check can leave the test.
  const mode_t old = umask(0077);
  state::ReplaceFile(file, "new\n", 0660);
  umask(old);
  EXPECT_EQ(ReadText(file), "new\n");
  struct stat st {};
  ASSERT_EQ(stat(file.c_str(), &st), 0);
  // The mask drops the file type and keeps the permission and special bits.
  EXPECT_EQ(st.st_mode & 07777, 0660u);
  EXPECT_FALSE(std::filesystem::exists(state::NewFileOf(file))) << "the new file was left";
}

TEST_F(FilesTest, ANewFileLeftAsALinkIsRemovedNeverWrittenThrough) {
  const std::string target = folder.Path() + "/someone-elses";
  std::ofstream(target) << "theirs";
  // Opening the new file's name for writing would follow the link and overwrite the target.
  std::filesystem::create_symlink(target, state::NewFileOf(file));
  state::ReplaceFile(file, "mine\n", 0600);
  EXPECT_EQ(ReadText(file), "mine\n");
  EXPECT_EQ(ReadText(target), "theirs");
}

TEST_F(FilesTest, AFailedStepSaysWhichOnWhatAndWhyAndLeavesTheOldFile) {
  struct Row {
    const char* name;
    std::string path;
    state::FileStep step;
    int error;
  };
  std::ofstream(file) << "old";
  // A folder with something in it where the new file goes cannot be cleared away.
  ASSERT_EQ(mkdir(state::NewFileOf(file).c_str(), 0700), 0);
  // The entry inside makes the folder impossible to remove while empty folders could be.
  std::ofstream(state::NewFileOf(file) + "/x") << "";
  // The first row fails on the folder in the way. The second has nothing to clear, gets one step
  // further and fails because the parent is missing.
  const Row rows[] = {
      {"cleared", file, state::FileStep::kClearing, EISDIR},
      {"created", folder.Path() + "/missing/journal", state::FileStep::kCreating, ENOENT},
  };
  for (const Row& row : rows) {
    try {
      state::ReplaceFile(row.path, "new", 0600);
      ADD_FAILURE() << row.name << ": nothing raised";
    } catch (const state::FileError& e) {
      EXPECT_EQ(e.Step(), row.step) << row.name;
      // The error names the new file, where the step failed, not the file to be replaced.
      EXPECT_EQ(e.Path(), state::NewFileOf(row.path)) << row.name;
      EXPECT_EQ(e.Error(), row.error) << row.name;
      EXPECT_EQ(std::string(e.what()).rfind(e.Path() + ": ", 0), 0u) << e.what();
    }
  }
  EXPECT_EQ(ReadText(file), "old");
}

TEST_F(FilesTest, PrivateFoldersAreTheUsersAloneAndAFileInTheWayIsNamed) {
  const std::string deep = folder.Path() + "/a/b/c";
  // With no mask, 0700 can only come from the function itself.
  const mode_t old = umask(0);
  state::MakePrivateFolders(deep);
  umask(old);
  for (const std::string& made : {folder.Path() + "/a", folder.Path() + "/a/b", deep}) {
    struct stat st {};
    ASSERT_EQ(stat(made.c_str(), &st), 0) << made;
    EXPECT_TRUE(S_ISDIR(st.st_mode)) << made;
    EXPECT_EQ(st.st_mode & 07777, 0700u) << made;
  }
  state::MakePrivateFolders(deep);  // there already: nothing to do

  std::ofstream(folder.Path() + "/file") << "";
  try {
    state::MakePrivateFolders(folder.Path() + "/file/ports");
    ADD_FAILURE() << "nothing raised";
  } catch (const state::FileError& e) {
    EXPECT_EQ(e.Step(), state::FileStep::kNotAFolder);
    // The file in the way is named, not the folder below it that was asked for.
    EXPECT_EQ(e.Path(), folder.Path() + "/file");
  }
}

}  // namespace
