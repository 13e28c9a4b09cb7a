// A private temporary folder per test and ZIP packages built at test time.
#pragma once

#include <archive.h>
#include <archive_entry.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

namespace install_test {

namespace fs = std::filesystem;

// mkdtemp replaces the trailing XXXXXX in place, which is why the pattern is a mutable
// std::string. It creates the folder with mode 0700. A failure throws, so no test runs without its
// folder.
class PrivateFolder {
 public:
  PrivateFolder() {
    std::string pattern = (fs::temp_directory_path() / "casewarden-install-test-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
  }
  // The error_code overload keeps the destructor from throwing, even when the tree is already
  // gone.
  ~PrivateFolder() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  // Copying is deleted, so two objects never remove the same folder.
  PrivateFolder(const PrivateFolder&) = delete;
  PrivateFolder& operator=(const PrivateFolder&) = delete;
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// Embedded NULs are kept when the view has an explicit length. Chars above 0x7F become the same
// byte value, for example '\x90' becomes 0x90.
inline std::vector<std::uint8_t> bytes(std::string_view text) { return {text.begin(), text.end()}; }

// Binary mode avoids newline translation; a file that cannot be opened yields an empty string.
inline std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Paths are relative to root and sorted, so results compare the same whatever the directory order.
// Root itself is not listed, and directory links are not followed.
inline std::vector<fs::path> list_tree(const fs::path& root) {
  std::vector<fs::path> found;
  for (const auto& entry : fs::recursive_directory_iterator(root)) found.push_back(entry.path().lexically_relative(root));
  std::sort(found.begin(), found.end());
  return found;
}

struct ZipEntry {
  enum class Type { File, Directory, Link };
  Type type;
  std::string name;
  std::string content;  // for a link: its target
  unsigned perm;
};

inline ZipEntry file_entry(std::string name, std::string content, unsigned perm = 0644) {
  return {ZipEntry::Type::File, std::move(name), std::move(content), perm};
}
inline ZipEntry dir_entry(std::string name) { return {ZipEntry::Type::Directory, std::move(name), {}, 0755}; }
inline ZipEntry link_entry(std::string name, std::string target) {
  return {ZipEntry::Type::Link, std::move(name), std::move(target), 0777};
}

// Builds the archive in memory, with append copying each written block into out. A block size of 0
// keeps the output from being padded, and the close call writes the archive's ending before out is
// returned. Directory names carry their own trailing slash. Only non-empty files get a data write,
// matching the size set in the header.
inline std::vector<std::uint8_t> make_zip(const std::vector<ZipEntry>& entries) {
  std::vector<std::uint8_t> out;
  struct archive* a = archive_write_new();
  archive_write_set_format_zip(a);
  archive_write_set_bytes_per_block(a, 0);
  auto append = [](struct archive*, void* sink, const void* data, size_t size) -> la_ssize_t {
    auto* target = static_cast<std::vector<std::uint8_t>*>(sink);
    const auto* begin = static_cast<const std::uint8_t*>(data);
    target->insert(target->end(), begin, begin + size);
    return static_cast<la_ssize_t>(size);
  };
  if (archive_write_open(a, &out, nullptr, append, nullptr) != ARCHIVE_OK) throw std::runtime_error("zip open");
  for (const auto& e : entries) {
    struct archive_entry* entry = archive_entry_new();
    archive_entry_set_pathname(entry, e.name.c_str());
    archive_entry_set_perm(entry, e.perm);
    switch (e.type) {
      case ZipEntry::Type::Link:
        archive_entry_set_filetype(entry, AE_IFLNK);
        archive_entry_set_symlink(entry, e.content.c_str());
        break;
      case ZipEntry::Type::Directory:
        archive_entry_set_filetype(entry, AE_IFDIR);
        break;
      case ZipEntry::Type::File:
        archive_entry_set_filetype(entry, AE_IFREG);
        archive_entry_set_size(entry, static_cast<la_int64_t>(e.content.size()));
        break;
    }
    if (archive_write_header(a, entry) != ARCHIVE_OK) throw std::runtime_error(archive_error_string(a));
    if (e.type == ZipEntry::Type::File && !e.content.empty() &&
        archive_write_data(a, e.content.data(), e.content.size()) < 0) {
      throw std::runtime_error(archive_error_string(a));
    }
    archive_entry_free(entry);
  }
  archive_write_close(a);
  archive_write_free(a);
  return out;
}

}  // namespace install_test
