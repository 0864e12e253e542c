#pragma once

#include <filesystem>
#include <nlohmann/json.hpp>
#include <vector>

namespace halvik::test {

// The records of a file of JSON lines that a test server may be appending
// to: a last line without its line end is not complete yet and is left out.
std::vector<nlohmann::json> read_json_lines(const std::filesystem::path& file);

}  // namespace halvik::test
