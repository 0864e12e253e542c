/*
 * Checks folder_write_problem: no problem for a writable temporary folder, which it leaves empty
 * afterwards, and the system's error text for a folder that is missing.
 */
#include "base/files.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "support/temp_dir.h"

namespace halvik {
namespace {

namespace fs = std::filesystem;

TEST(FolderWriteProblem, NamesWhyAFolderTakesNoFilesAndLeavesNothingBehind) {
  test::TempDir dir;
  EXPECT_EQ(folder_write_problem(dir.path()), std::nullopt);
  EXPECT_TRUE(fs::is_empty(dir.path())) << "the check's own file is gone";
  EXPECT_EQ(folder_write_problem(dir / "missing"), "No such file or directory");
  // Not even root can create files in /sys.
  EXPECT_NE(folder_write_problem("/sys"), std::nullopt);
}

}  // namespace
}  // namespace halvik
