/*
 * Checks whether the Playwright scripts can run, picks the folder for their screenshots and
 * reports, and runs one script. run_browser_script builds a single sh command line, so every path
 * and value goes through quoted. The report file is read back after the command ends, whatever its
 * status.
 */
#include "support/browser_script.h"

#include <cstdlib>

#include "support/temp_dir.h"

namespace halvik::test {

namespace fs = std::filesystem;

namespace {

// Scripts are found under the source tree, whatever the current directory is.
const fs::path kBrowserDir = fs::path(HALVIK_SOURCE_DIR) / "tests/e2e/browser";

// A text as one word of a shell command.
std::string quoted(const std::string& text) {
  std::string out = "'";
  // Each single quote closes the word, adds an escaped quote and reopens it, so it's becomes
  // 'it'\''s'.
  for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

}  // namespace

std::string browser_problem() {
  // The checks run in order and the first missing piece is returned; "" only when all three pass.
  if (!fs::exists("/usr/bin/chromium")) return "no /usr/bin/chromium (scripts/setup installs it)";
  if (!fs::exists(kBrowserDir / "node_modules/playwright-core"))
    return "playwright-core is not installed (scripts/setup runs npm ci in tests/e2e/browser)";
  if (std::system("node --version > /dev/null 2>&1") != 0) return "no node";
  return "";
}

fs::path browser_output_dir() {
  const char* configured = std::getenv("HALVIK_TEST_OUTPUT_DIR");
  // An empty HALVIK_TEST_OUTPUT_DIR counts as unset.
  fs::path dir = configured && *configured ? fs::path(configured) / "gui"
                                           : fs::current_path() / "test-output" / "gui";
  fs::create_directories(dir);
  return dir;
}

BrowserRun run_browser_script(const std::string& script,
                              const std::map<std::string, std::string>& environment) {
  const fs::path shots = browser_output_dir();
  const fs::path report = shots / (fs::path(script).stem().string() + "-report.txt");
  std::string command =
      "cd " + quoted(kBrowserDir.string()) + " && HALVIK_SHOTS=" + quoted(shots.string());
  // Names go in unquoted and values quoted; the assignments before node apply to that command
  // only.
  for (const auto& [name, value] : environment) command += " " + name + "=" + quoted(value);
  // Both output and errors go to the report; timeout stops node after 300 s.
  command += " timeout 300 node " + quoted(script) + " > " + quoted(report.string()) + " 2>&1";
  BrowserRun run;
  // std::system returns a wait status rather than a plain exit code, so 0 is the meaningful value
  // to compare with.
  run.status = std::system(command.c_str());
  // The report is read even when the script failed, so a test can show why.
  run.report = read_file(report);
  return run;
}

}  // namespace halvik::test
