// vostemd's mark in the state folder: held for a service's life, seen without waiting, one at a
// time, never through a link someone put there.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>

#include "state/ServiceLock.h"
#include "state/Store.h"
#include "tests/support/TempFolder.h"

namespace {

TEST(ServiceLock, IsSeenWhileHeldAndOnlyThen) {
  testing_support::TempFolder folder;
  const state::Store store(folder.Path() + "/states");
  EXPECT_FALSE(state::ServiceRuns(store)) << "no folder yet";
  {
    // The block bounds the holder's life: its destructor runs before the checks that follow the
    // block.
    const state::ServiceLock running(store);
    EXPECT_TRUE(state::ServiceRuns(store));
    EXPECT_TRUE(state::ServiceRuns(store)) << "testing it takes nothing away";
    try {
      const state::ServiceLock second(store);
      ADD_FAILURE() << "a second one was taken";
    } catch (const state::StateError& e) {
      // The holder is this same process, so the process number in the message must be our own.
      EXPECT_NE(std::string(e.what()).find("Another vostemd (process " + std::to_string(getpid()) +
                                           ") already runs for the state folder"),
                std::string::npos)
          << e.what();
    }
  }
  EXPECT_FALSE(state::ServiceRuns(store)) << "gone with its holder";
  // The file outlives the lock, so its existence says nothing about a running service; ServiceRuns
  // has to go by the lock itself.
  EXPECT_TRUE(std::filesystem::exists(state::ServiceLockFile(store)));
}

TEST(ServiceLock, RefusesALinkAtItsPlace) {
  testing_support::TempFolder folder;
  const state::Store store(folder.Path());
  // The link dangles on purpose: an open that creates files and follows links would make
  // "elsewhere", which is looked for below.
  std::filesystem::create_symlink(folder.Path() + "/elsewhere", state::ServiceLockFile(store));
  // Braces are needed: with parentheses the statement would declare a variable named store instead
  // of taking a lock.
  EXPECT_THROW(state::ServiceLock{store}, state::StateError);
  EXPECT_FALSE(std::filesystem::exists(folder.Path() + "/elsewhere")) << "nothing made there";
  EXPECT_FALSE(state::ServiceRuns(store));
}

TEST(ServiceLock, RefusesAFolderOthersMayWrite) {
  testing_support::TempFolder folder;
  // Unlike a mode given to mkdir, chmod is not narrowed by the umask, so the folder really is
  // writable by all.
  chmod(folder.Path().c_str(), 0777);
  const state::Store store(folder.Path());
  EXPECT_THROW(state::ServiceLock{store}, state::LooseFolderError);
  chmod(folder.Path().c_str(), 0700);
}

}  // namespace
