#pragma once

#include <filesystem>
#include <map>
#include <string>

namespace halvik::test {

// The scripts of tests/e2e/browser drive Debian's chromium (headless) through
// Playwright against a GUI the test started.

// Why those scripts cannot run here, for GTEST_SKIP ("" when they can).
std::string browser_problem();

// Where screenshots and the browsers' reports go: below the build tree, where
// a developer or CI finds them after the run (HALVIK_TEST_OUTPUT_DIR/gui when set).
std::filesystem::path browser_output_dir();

// Runs `node <script>` of tests/e2e/browser with `environment` added to the
// test's (HALVIK_SHOTS is the output folder), for at most 300 s. Its output
// goes to "<script without .mjs>-report.txt" in the output folder.
struct BrowserRun {
  int status = -1;     // 0 when every check of the script passed
  std::string report;  // what the script printed
};
BrowserRun run_browser_script(const std::string& script,
                              const std::map<std::string, std::string>& environment);

}  // namespace halvik::test
