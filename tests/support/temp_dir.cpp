/*
 * Owns a directory made by mkdtemp below the system temporary folder and removes it with its
 * contents on destruction; read_file, which other helpers share, gives "" for a file it cannot
 * open.
 */
#include "support/temp_dir.h"

#include <stdlib.h>

#include <fstream>
#include <sstream>
#include <stdexcept>

namespace halvik::test {

TempDir::TempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "halvik-test-XXXXXX").string();
  // mkdtemp fills in the XXXXXX in place in the string's buffer, so pattern holds the created path
  // afterwards.
  if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

void TempDir::write(std::string_view name, std::string_view text) const {
  std::ofstream out(path_ / name, std::ios::binary | std::ios::trunc);
  out << text;
}

std::string TempDir::read(std::string_view name) const {
  return read_file(path_ / name);
}

std::string read_file(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return "";
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace halvik::test
