#pragma once
// VTempBase: a fresh temporary directory for one unit test, removed with everything in it
// when the object goes away. Header-only, so any test executable can include it without
// linking anything. Not shared between threads.

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>

class VTempBase {
 public:
  VTempBase() {
    std::string pattern = (std::filesystem::temp_directory_path() / "zelmora-test-XXXXXX").string();
    // mkdtemp makes a unique directory (0700), so tests running at once never share one.
    if (mkdtemp(pattern.data()) == nullptr) {
      throw std::runtime_error("cannot create a temporary directory from " + pattern);
    }
    path_ = pattern;
  }
  ~VTempBase() {
    std::error_code ignored;  // a destructor must not throw; a leftover is only untidy
    std::filesystem::remove_all(path_, ignored);
  }
  VTempBase(const VTempBase&) = delete;
  VTempBase& operator=(const VTempBase&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::string string() const { return path_.string(); }

  // Path of `name` (may contain "/") inside the directory.
  std::string file(std::string_view name) const { return (path_ / name).string(); }

  // Writes `content` to `name`, creating parent folders; throws when that fails.
  void write(std::string_view name, std::string_view content) const {
    const std::filesystem::path target = path_ / name;
    std::filesystem::create_directories(target.parent_path());
    std::ofstream out(target, std::ios::binary | std::ios::trunc);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
    if (!out) {
      throw std::runtime_error("cannot write " + target.string());
    }
  }

  // The whole content of `name`, or an empty text when it cannot be read.
  std::string read(std::string_view name) const {
    std::ifstream in(path_ / name, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }

  bool exists(std::string_view name) const { return std::filesystem::exists(path_ / name); }

 private:
  std::filesystem::path path_;
};
