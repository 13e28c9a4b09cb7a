/*
 * Finds built-in pages by exact path, decompressing their Brotli bytes afresh on each request, and
 * collects the CSP hashes for a path. get_page scans the table and hands the stored bytes to a
 * streaming decoder that fills a 4096-byte chunk at a time. csp_hashes copies the shared list and
 * appends that path's own entries.
 */
#include "platform/shell/embedded_pages.h"

#include <brotli/decode.h>

#include <memory>

namespace platform::shell {

namespace {

// Empty input gives nothing: the decoder asks for more input, which is treated as a stream cut
// short.
std::optional<std::vector<std::uint8_t>> decompress(std::span<const std::uint8_t> data) {
  std::unique_ptr<BrotliDecoderState, decltype(&BrotliDecoderDestroyInstance)> decoder(
      BrotliDecoderCreateInstance(nullptr, nullptr, nullptr), &BrotliDecoderDestroyInstance);
  if (!decoder) return std::nullopt;
  std::vector<std::uint8_t> out;
  const std::uint8_t* next_in = data.data();
  std::size_t avail_in = data.size();
  std::uint8_t chunk[4096];
  for (;;) {
    std::uint8_t* next_out = chunk;
    std::size_t avail_out = sizeof chunk;
    BrotliDecoderResult r =
        BrotliDecoderDecompressStream(decoder.get(), &avail_in, &next_in, &avail_out, &next_out, nullptr);
    // Kept before the result is checked, so output from the final round, or from a full chunk, is
    // not lost.
    out.insert(out.end(), chunk, next_out);
    if (r == BROTLI_DECODER_RESULT_SUCCESS) {
      // Bytes after the end of the stream mean the stored data is not one clean stream.
      if (avail_in != 0) return std::nullopt;
      return out;
    }
    if (r == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) continue;
    // An error, or input that ends before the stream does.
    return std::nullopt;
  }
}

}  // namespace

EmbeddedPages::EmbeddedPages(std::vector<EmbeddedPage> pages, std::vector<CspHash> shared_csp_hashes,
                             std::map<std::string, std::vector<CspHash>, std::less<>> page_csp_hashes)
    : pages_(std::move(pages)),
      shared_csp_hashes_(std::move(shared_csp_hashes)),
      page_csp_hashes_(std::move(page_csp_hashes)) {}

void EmbeddedPages::prepare() const {}

std::optional<std::vector<std::uint8_t>> EmbeddedPages::get_page(std::string_view path) const {
  // The first page with an equal path is served; a later duplicate never is.
  for (const auto& page : pages_) {
    if (page.path == path) return decompress(page.data);
  }
  return std::nullopt;
}

std::vector<CspHash> EmbeddedPages::csp_hashes(std::string_view path) const {
  // With three shared hashes and two of the path's own, the result holds five, the shared ones
  // first.
  std::vector<CspHash> hashes = shared_csp_hashes_;
  if (auto it = page_csp_hashes_.find(path); it != page_csp_hashes_.end()) {
    hashes.insert(hashes.end(), it->second.begin(), it->second.end());
  }
  return hashes;
}

}  // namespace platform::shell
