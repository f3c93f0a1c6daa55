/*
 * Implements the updater's check, download and installation on top of https_get, the manifest
 * parser, minisign verification and the atomic file replacement. check validates the settings,
 * fetches the manifest into memory and returns an Update only when the manifest's version ranks
 * above the running one. download_and_install parses the key and the signature, fetches the
 * package through the private download, which relays progress events to the caller's handler, then
 * verifies the bytes and hands them to the replacement. Every method is const and reads only the
 * settings and path stored by the constructor.
 */
#include "update/updater.hpp"

#include <fmt/format.h>

#include "update/https_get.hpp"
#include "update/install.hpp"
#include "update/minisign.hpp"

namespace velutone::update {

Updater::Updater(UpdaterSettings settings, std::filesystem::path executable)
    : settings_(std::move(settings)), executable_(std::move(executable)) {}

std::expected<std::optional<Update>, std::string> Updater::check() const {
    // The empty check comes before the scheme check, so an unset endpoint gets its own message
    // instead of the HTTPS one.
    if (settings_.endpoint.empty()) {
        return std::unexpected("no update endpoint is configured");
    }
    if (!is_https_url(settings_.endpoint)) {
        return std::unexpected(
            fmt::format("the update endpoint is not an HTTPS address: {}", settings_.endpoint));
    }
    // The running version is parsed before any request, so a malformed current_version fails
    // without touching the network and reports the parser's own message.
    auto current = parse_semver(settings_.current_version);
    if (!current) {
        return std::unexpected(current.error());
    }
    std::string body;
    HttpsRequest request{.url = settings_.endpoint,
                         .ca_bundle = settings_.ca_bundle,
                         .max_body_bytes = kMaxManifestBytes,
                         .same_host_only = true};
    // Chunks are appended in arrival order; parse_manifest reads the body only after https_get has
    // returned a status.
    request.on_chunk = [&](std::span<const std::uint8_t> chunk) {
        body.append(chunk.begin(), chunk.end());
    };
    auto status = https_get(request);
    if (!status) {
        return std::unexpected(status.error());
    }
    // A 204 is tested before the 200 check, so an empty answer means "no update" rather than an
    // error.
    if (*status == 204) {
        return std::nullopt;
    }
    if (*status != 200) {
        return std::unexpected(fmt::format("the update server answered HTTP {}", *status));
    }
    auto manifest = parse_manifest(body);
    if (!manifest) {
        return std::unexpected(manifest.error());
    }
    // compare ignores build metadata, so a manifest at 1.2.0+b2 against a running 1.2.0 compares
    // equal and offers nothing, while 1.3.0-rc.1 over 1.2.0 ranks higher and is offered.
    if (compare(manifest->version, *current) <= 0) {
        return std::nullopt;
    }
    // The version test runs first, so a missing package for this platform is an error only when
    // the manifest offers a newer release.
    if (!manifest->package) {
        return std::unexpected(
            fmt::format("the release manifest has no package for {}", kPlatform));
    }
    // version takes the manifest's own text form rather than a rebuilt string, and current_version
    // is the setting as configured.
    return Update{.version = std::move(manifest->version_text),
                  .current_version = settings_.current_version,
                  .notes = std::move(manifest->notes),
                  .pub_date = std::move(manifest->pub_date),
                  .package = std::move(*manifest->package)};
}

std::expected<std::vector<std::uint8_t>, std::string> Updater::download(
    const std::string& url, const ProgressHandler& progress) const {
    // The scheme is checked before any request, also for an address that came from the manifest.
    if (!is_https_url(url)) {
        return std::unexpected(fmt::format("the package address is not an HTTPS address: {}", url));
    }
    // Both callbacks go through emit, so a handler left empty is skipped in one place.
    auto emit = [&](const DownloadEvent& event) {
        if (progress) {
            progress(event);
        }
    };
    std::vector<std::uint8_t> package;
    HttpsRequest request{
        .url = url, .ca_bundle = settings_.ca_bundle, .max_body_bytes = kMaxPackageBytes};
    // When the server states a length the buffer is reserved once; the length, or nullopt, is
    // passed on unchanged in the started event.
    request.on_start = [&](std::optional<std::uint64_t> length) {
        if (length) {
            package.reserve(*length);
        }
        emit({.kind = DownloadEvent::Kind::started, .content_length = length});
    };
    request.on_chunk = [&](std::span<const std::uint8_t> chunk) {
        package.insert(package.end(), chunk.begin(), chunk.end());
        // Each progress event carries only the size of its chunk; a handler sums them itself to
        // track the total.
        emit({.kind = DownloadEvent::Kind::progress, .chunk_length = chunk.size()});
    };
    auto status = https_get(request);
    if (!status) {
        return std::unexpected(status.error());
    }
    // finished is emitted only after a 200, so a failed download can leave a handler with started
    // and progress events but no finished.
    if (*status != 200) {
        return std::unexpected(fmt::format("the package server answered HTTP {}", *status));
    }
    emit({.kind = DownloadEvent::Kind::finished});
    return package;
}

std::expected<void, std::string> Updater::download_and_install(
    const Update& update, const ProgressHandler& progress) const {
    // Key and signature are read first: a bad one is refused before anything is downloaded.
    auto key = parse_public_key(settings_.public_key);
    if (!key) {
        return std::unexpected(key.error());
    }
    auto signature = parse_signature(update.package.signature);
    if (!signature) {
        return std::unexpected(signature.error());
    }
    // A download error is returned before verify, so neither verification nor any write happens
    // for an incomplete or refused download.
    auto package = download(update.package.url, progress);
    if (!package) {
        return std::unexpected(package.error());
    }
    // verify's result has the same type as this method's, so a failure is returned as it is, with
    // its own message.
    if (auto verified = verify(*package, *key, *signature); !verified) {
        return verified;
    }
    // executable_ is the path fixed at construction; the result of the replacement is the method's
    // result.
    return replace_file_atomically(executable_, *package);
}

}  // namespace velutone::update
