/*
 * Adapts update::Updater to the host's Backend, with one updater per configured endpoint, all
 * sharing the key, running version, CA bundle and executable. check asks them in order and turns
 * the first answer into a Release whose detail carries the package URL and signature.
 * download_and_install rebuilds the update from that Release, runs it through the first updater
 * and translates each download event.
 */
#include "host/updater_backend.hpp"

#include "update/updater.hpp"

#include <filesystem>
#include <vector>

namespace velutone::host::updater {
namespace {

using nlohmann::json;

DownloadEvent to_host_event(const update::DownloadEvent& event) {
    using Kind = update::DownloadEvent::Kind;
    // Only started and progress carry data; finished, and any kind this switch does not list, come
    // out as Finished.
    switch (event.kind) {
        case Kind::started:
            return {.kind = DownloadEvent::Kind::Started, .content_length = event.content_length};
        case Kind::progress:
            return {.kind = DownloadEvent::Kind::Progress, .chunk_length = event.chunk_length};
        case Kind::finished:
            break;
    }
    return {.kind = DownloadEvent::Kind::Finished};
}

class UpdateBackend final : public Backend {
  public:
    explicit UpdateBackend(std::vector<update::Updater> updaters)
        : updaters_(std::move(updaters)) {}

    std::expected<std::optional<Release>, std::string> check() override {
        // Starts as an error so that an empty updater list answers with it; each failing endpoint
        // overwrites it, so the last error is returned when none answers.
        std::expected<std::optional<update::Update>, std::string> found =
            std::unexpected("no update endpoint is configured");
        for (const auto& updater : updaters_) {
            found = updater.check();
            if (found)
                break;
        }
        if (!found)
            return std::unexpected(found.error());
        if (!*found)
            return std::nullopt;
        auto& u = **found;
        return Release{.version = u.version,
                       .current_version = u.current_version,
                       .notes = u.notes,
                       .pub_date = u.pub_date,
                       .detail = {{"url", u.package.url}, {"signature", u.package.signature}}};
    }

    std::expected<void, std::string> download_and_install(
        const Release& release,
        const std::function<void(const DownloadEvent&)>& on_event) override {
        if (updaters_.empty())
            return std::unexpected("no update endpoint is configured");
        // Rebuilt from the Release alone: a detail without "url" or "signature" yields empty
        // strings here.
        const update::Update u{
            .version = release.version,
            .current_version = release.current_version,
            .notes = release.notes,
            .pub_date = release.pub_date,
            .package = {.url = release.detail.value("url", std::string()),
                        .signature = release.detail.value("signature", std::string())}};
        // Always the first endpoint's updater, whichever endpoint answered the check; the package
        // URL in the detail says where to download from.
        return updaters_.front().download_and_install(
            u, [&](const update::DownloadEvent& e) { on_event(to_host_event(e)); });
    }

  private:
    std::vector<update::Updater> updaters_;  // one per endpoint, in order
};

}  // namespace

std::unique_ptr<Backend> make_update_backend(const Settings& settings, const std::string& ca_bundle,
                                             const std::filesystem::path& executable) {
    std::vector<update::Updater> updaters;
    for (const auto& endpoint : settings.endpoints) {
        updaters.emplace_back(update::UpdaterSettings{.endpoint = endpoint,
                                                      .public_key = settings.pubkey,
                                                      .current_version = settings.current_version,
                                                      .ca_bundle = ca_bundle},
                              executable);
    }
    return std::make_unique<UpdateBackend>(std::move(updaters));
}

std::filesystem::path running_executable() {
    std::error_code error;
    // Resolves the /proc/self/exe link to the real file path; any error gives an empty path
    // instead of throwing.
    auto path = std::filesystem::canonical("/proc/self/exe", error);
    return error ? std::filesystem::path() : path;
}

}  // namespace velutone::host::updater
