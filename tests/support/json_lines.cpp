/*
 * Splits a file into lines and parses each complete line as one JSON value.
 */
#include "support/json_lines.h"

#include "support/temp_dir.h"

namespace halvik::test {

std::vector<nlohmann::json> read_json_lines(const std::filesystem::path& file) {
  std::string text = read_file(file);
  std::vector<nlohmann::json> out;
  size_t start = 0, end;
  while ((end = text.find('\n', start)) != std::string::npos) {
    // Empty lines are skipped, and text after the last newline is never parsed. A malformed
    // complete line throws from nlohmann::json::parse.
    if (end > start) out.push_back(nlohmann::json::parse(text.substr(start, end - start)));
    start = end + 1;
  }
  return out;
}

}  // namespace halvik::test
