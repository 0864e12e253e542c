#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace halvik::test {

// A fresh directory below the system's temporary folder, removed with its
// contents when the object goes away.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(std::string_view name) const { return path_ / name; }
  // Writes `text` to the file `name` below the directory.
  void write(std::string_view name, std::string_view text) const;
  // The whole text of the file `name` below the directory ("" when absent).
  std::string read(std::string_view name) const;

 private:
  std::filesystem::path path_;
};

// Reads a whole file as text ("" when absent).
std::string read_file(const std::filesystem::path& file);

}  // namespace halvik::test
