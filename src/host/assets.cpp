/*
 * Serves the page's embedded files. `find` looks up a path exactly, with "/" taken as
 * "/index.html". `serve` Brotli-decompresses the entry into a buffer of its recorded size and
 * pairs it with the type given by `mime_type_for`.
 */
#include "host/assets.hpp"

#include <brotli/decode.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <utility>

namespace velutone::host {

const EmbeddedAsset* AssetTable::find(std::string_view path) const {
    if (path == "/")
        path = "/index.html";
    const auto it = std::ranges::find(assets_, path, &EmbeddedAsset::path);
    return it == assets_.end() ? nullptr : &*it;
}

std::expected<AssetResponse, std::string> AssetTable::serve(std::string_view path) const {
    const auto* asset = find(path);
    if (asset == nullptr)
        return std::unexpected(std::string("not found"));
    AssetResponse response{std::string(mime_type_for(asset->path)),
                           std::vector<std::uint8_t>(asset->size)};
    // The value goes in as the buffer's capacity and comes out as the number of bytes written. A
    // short result counts as corrupt, like a decoder failure.
    std::size_t decoded = asset->size;
    const auto status = BrotliDecoderDecompress(asset->data.size(), asset->data.data(), &decoded,
                                                response.body.data());
    if (status != BROTLI_DECODER_RESULT_SUCCESS || decoded != asset->size)
        return std::unexpected("corrupt embedded asset " + std::string(asset->path));
    return response;
}

std::string_view mime_type_for(std::string_view path) {
    static constexpr std::array<std::pair<std::string_view, std::string_view>, 16> kTypes{{
        {".html", "text/html"},
        {".htm", "text/html"},
        {".js", "text/javascript"},
        {".mjs", "text/javascript"},
        {".css", "text/css"},
        {".json", "application/json"},
        {".svg", "image/svg+xml"},
        {".png", "image/png"},
        {".jpg", "image/jpeg"},
        {".jpeg", "image/jpeg"},
        {".webp", "image/webp"},
        {".ico", "image/x-icon"},
        {".woff2", "font/woff2"},
        {".woff", "font/woff"},
        {".txt", "text/plain"},
        {".wasm", "application/wasm"},
    }};
    // Only a dot in the last path segment counts. For example, "/a.b/c" has no extension and gets
    // "application/octet-stream".
    const auto dot = path.rfind('.');
    if (dot == std::string_view::npos || path.find('/', dot) != std::string_view::npos)
        return "application/octet-stream";
    std::string ext(path.substr(dot));
    // Matching ignores case, so "/LOGO.PNG" gets "image/png".
    std::ranges::transform(ext, ext.begin(), [](unsigned char c) { return std::tolower(c); });
    for (const auto& [suffix, type] : kTypes)
        if (suffix == ext)
            return type;
    return "application/octet-stream";
}

}  // namespace velutone::host
