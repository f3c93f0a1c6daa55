/*
 * Checks the embedded asset table. Each entry holds a Brotli-compressed body and its stated
 * decompressed size, and serve looks up a path, decompresses the body and tags it with the type
 * from mime_type_for, or answers an error text. The brotli helper builds real compressed bodies,
 * so the served text can be compared with the original. Both corrupt bytes and a wrong stated size
 * must give a "corrupt embedded asset" error that names the path. Lookups are exact, and "/" is
 * the one alias, serving "/index.html".
 */
#include "host/assets.hpp"

#include <brotli/encode.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace velutone::host {
namespace {

// Compresses at quality 11 in text mode into a buffer sized by the encoder's worst-case bound;
// size goes in as capacity and comes back as bytes written, so the resize trims to the real
// length.
std::vector<std::uint8_t> brotli(const std::string& text) {
    std::vector<std::uint8_t> out(BrotliEncoderMaxCompressedSize(text.size()));
    std::size_t size = out.size();
    EXPECT_TRUE(BrotliEncoderCompress(11, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_TEXT, text.size(),
                                      reinterpret_cast<const std::uint8_t*>(text.data()), &size,
                                      out.data()));
    out.resize(size);
    return out;
}

TEST(Assets, ServesFilesDecompressedWithTheirTypeAndRefusesOthers) {
    // The 5000 repeated 'x' make the page compress well, so the ASSERT below can show the stored
    // body is smaller and serve really decompresses it.
    const std::string page = "<!doctype html><div id=\"root\"></div>" + std::string(5000, 'x');
    const std::string script = "export const a = 1;";
    const auto page_br = brotli(page);
    const auto script_br = brotli(script);
    const auto corrupt = std::vector<std::uint8_t>{1, 2, 3};
    // The last two entries are faulty on purpose: three arbitrary bytes said to expand to 40, and
    // a valid stream whose stated size is one byte more than it decodes to.
    const EmbeddedAsset table[] = {
        {"/index.html", page_br, page.size()},
        {"/assets/index-Ab12.js", script_br, script.size()},
        {"/assets/broken.js", corrupt, 40},
        {"/assets/short.js", script_br, script.size() + 1},  // stated size does not fit
    };
    const AssetTable assets(table);
    ASSERT_LT(page_br.size(), page.size());

    for (const auto* path : {"/index.html", "/"}) {
        const auto served = assets.serve(path);
        ASSERT_TRUE(served) << path;
        EXPECT_EQ(served->mime_type, "text/html");
        EXPECT_EQ(std::string(served->body.begin(), served->body.end()), page);
    }
    const auto js = assets.serve("/assets/index-Ab12.js");
    ASSERT_TRUE(js);
    EXPECT_EQ(js->mime_type, "text/javascript");
    EXPECT_EQ(std::string(js->body.begin(), js->body.end()), script);

    // No normalisation is done: relative, upper-case, trailing-slash, directory, empty and dot-dot
    // paths all miss rather than being mapped to a stored file.
    for (const auto* path : {"/missing.js", "index.html", "/INDEX.HTML", "/assets/", "",
                             "/assets/index-Ab12.js/", "/../index.html"})
        EXPECT_EQ(assets.serve(path).error(), "not found") << path;
    EXPECT_EQ(assets.serve("/assets/broken.js").error(),
              "corrupt embedded asset /assets/broken.js");
    EXPECT_EQ(assets.serve("/assets/short.js").error(), "corrupt embedded asset /assets/short.js");
}

TEST(Assets, MimeTypesByExtension) {
    // Extensions match case-insensitively ("b.JS"), only the last path segment counts
    // ("/dir.js/file"), and an unknown or missing extension falls back to
    // application/octet-stream.
    const std::pair<const char*, const char*> cases[] = {
        {"/index.html", "text/html"},
        {"/a/b.JS", "text/javascript"},
        {"/m.mjs", "text/javascript"},
        {"/s.css", "text/css"},
        {"/logo.svg", "image/svg+xml"},
        {"/i.png", "image/png"},
        {"/f.woff2", "font/woff2"},
        {"/d.json", "application/json"},
        {"/x.unknown", "application/octet-stream"},
        {"/noext", "application/octet-stream"},
        {"/dir.js/file", "application/octet-stream"},
    };
    for (const auto& [path, type] : cases)
        EXPECT_EQ(mime_type_for(path), type) << path;
}

}  // namespace
}  // namespace velutone::host
