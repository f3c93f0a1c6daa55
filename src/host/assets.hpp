// The page's files built into the program: a table from URL path to Brotli-compressed bytes,
// decompressed when served.
//
// Threads: any; the table is immutable static data.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace velutone::host {

struct EmbeddedAsset {
    std::string_view path;               // URL path, starting with "/"
    std::span<const std::uint8_t> data;  // Brotli-compressed bytes
    std::size_t size;                    // bytes once decompressed
};

// A served file.
struct AssetResponse {
    std::string mime_type;
    std::vector<std::uint8_t> body;
};

class AssetTable {
  public:
    AssetTable() = default;
    // Borrows `assets`, which must be static.
    explicit AssetTable(std::span<const EmbeddedAsset> assets) : assets_(assets) {}

    // The entry for `path` (exact match; "/" stands for "/index.html"), or nullptr.
    const EmbeddedAsset* find(std::string_view path) const;
    // The decompressed file. Errors: "not found" for an unknown path, or a decoding failure.
    std::expected<AssetResponse, std::string> serve(std::string_view path) const;

    std::span<const EmbeddedAsset> entries() const { return assets_; }

  private:
    std::span<const EmbeddedAsset> assets_;
};

// The MIME type for a path by its extension; "application/octet-stream" when unknown.
std::string_view mime_type_for(std::string_view path);

}  // namespace velutone::host
