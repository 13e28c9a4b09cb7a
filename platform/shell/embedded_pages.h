// Pages built into the program, served on the shell's own local origin. The table is fixed at
// build time; its bytes are Brotli data held as constant data of the program.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace platform::shell {

struct CspHash {
  enum class Kind { Script, Style };
  Kind kind = Kind::Script;
  std::string value;
  bool operator==(const CspHash&) const = default;
};

struct EmbeddedPage {
  std::string_view path;               // with its leading "/"
  std::span<const std::uint8_t> data;  // as stored: compressed
};

class EmbeddedPages {
 public:
  EmbeddedPages() = default;
  EmbeddedPages(std::vector<EmbeddedPage> pages, std::vector<CspHash> shared_csp_hashes,
                std::map<std::string, std::vector<CspHash>, std::less<>> page_csp_hashes);

  // Called once the application runs; these pages need nothing set up.
  void prepare() const;

  // The decompressed page for exactly this path, in a buffer of the caller's own; nothing for an
  // unknown path or data that does not decompress. Decompresses on every call.
  std::optional<std::vector<std::uint8_t>> get_page(std::string_view path) const;

  // Every page in table order, bytes as stored.
  const std::vector<EmbeddedPage>& list_pages() const { return pages_; }

  // The shared hashes, then those of exactly this path.
  std::vector<CspHash> csp_hashes(std::string_view path) const;

  const std::vector<CspHash>& shared_csp_hashes() const { return shared_csp_hashes_; }
  const std::map<std::string, std::vector<CspHash>, std::less<>>& page_csp_hashes() const { return page_csp_hashes_; }

 private:
  std::vector<EmbeddedPage> pages_;
  std::vector<CspHash> shared_csp_hashes_;
  std::map<std::string, std::vector<CspHash>, std::less<>> page_csp_hashes_;
};

}  // namespace platform::shell
