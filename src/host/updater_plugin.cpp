/*
 * Implements the updater plugin. attach reads the "updater" settings and builds a Backend through
 * the factory, and each page call then runs the backend's blocking work on a detached thread of
 * its own. A check that finds a release stores it in the shared Releases table and hands the page
 * its rid. download_and_install looks the rid up on the calling thread first, so an unknown rid is
 * rejected without starting a thread. Each worker lambda holds its own shared_ptr copies of the
 * backend and the table, plus a copy of the call, so these stay alive while it runs.
 */
#include "host/updater_plugin.hpp"

#include "host/app.hpp"
#include "runtime/guard.hpp"

#include <fmt/format.h>

#include <map>
#include <mutex>
#include <system_error>
#include <thread>

namespace velutone::host::updater {
namespace {

using nlohmann::json;

json optional_text(const std::optional<std::string>& text) {
    return text ? json(*text) : json(nullptr);
}

// Only a non-negative integer counts: a missing key, non-object args, or a negative, fractional or
// string value all give nullopt; {"rid": 2.0}, for example, does.
std::optional<std::uint64_t> id_arg(const json& args, const char* key) {
    const auto it = args.is_object() ? args.find(key) : args.end();
    if (it == args.end() || !it->is_number_unsigned())
        return std::nullopt;
    return it->get<std::uint64_t>();
}

// Offered releases by resource id, shared by the main thread and the calls' threads.
class Releases {
  public:
    // Ids start at 1 and only grow, so no id is handed out twice; the first two releases get 1 and
    // 2.
    std::uint64_t add(Release release) {
        std::lock_guard lock(mutex_);
        releases_.emplace(next_, std::move(release));
        return next_++;
    }
    std::optional<Release> find(std::uint64_t rid) {
        std::lock_guard lock(mutex_);
        const auto it = releases_.find(rid);
        // Returns a copy so the caller can use the release after the lock is released.
        return it == releases_.end() ? std::nullopt : std::optional<Release>(it->second);
    }

  private:
    std::mutex mutex_;
    std::uint64_t next_ = 1;
    std::map<std::uint64_t, Release> releases_;
};

class UpdaterPlugin final : public Plugin {
  public:
    explicit UpdaterPlugin(BackendFactory factory) : factory_(std::move(factory)) {}

    std::string_view name() const override { return "updater"; }

    std::expected<void, std::string> attach(App& app) override {
        const auto& plugins = app.context().plugins;
        // A missing "updater" entry becomes null, which read_settings rejects, so the registration
        // fails; operator[] on the const json is used only once the key is known to exist.
        const auto settings =
            read_settings(plugins.contains("updater") ? plugins["updater"] : json(),
                          app.context().version, app.executable_path());
        if (!settings)
            return std::unexpected(settings.error());
        // The factory runs once per attach, and its error fails the registration just as a
        // settings error does.
        auto backend = factory_(*settings);
        if (!backend)
            return std::unexpected(backend.error());
        backend_ = std::move(*backend);
        return {};
    }

    bool call(std::string_view function, json args, PluginCall call) override {
        if (function == "check") {
            check(std::move(call));
        } else if (function == "download_and_install") {
            download_and_install(args, std::move(call));
        } else {
            return false;
        }
        return true;
    }

  private:
    // Runs `body` on a detached thread of its own: it waits on the update host for as long as
    // the host keeps the connection open, and no other work may wait behind it. A body that
    // throws, or a thread that cannot be started, still answers the call, rejecting it with a
    // message that names the function.
    template <typename Body>
    static void on_own_thread(std::string_view function, const PluginCall& call, Body body) {
        // Holds a copy of the call so the rejection can answer either from the worker thread or
        // from here.
        const auto reject = [function, call](std::string_view what) {
            call.respond(
                std::unexpected(fmt::format("plugin:updater|{} failed: {}", function, what)));
        };
        try {
            // std::thread's constructor throws std::system_error when no thread can be started,
            // and the catch below turns that into a rejection.
            std::thread([reject, body = std::move(body)]() mutable {
                runtime::guarded(body, reject);
            }).detach();
        } catch (const std::system_error& e) {
            reject(e.what());
        }
    }

    void check(PluginCall call) {
        on_own_thread("check", call, [backend = backend_, releases = releases_, call] {
            auto found = backend->check();
            if (!found)
                return call.respond(std::unexpected(found.error()));
            if (!*found)
                return call.respond(json(nullptr));
            const auto& release = **found;
            // The answer is built from the release before it is moved into the table, because the
            // move leaves **found's strings unspecified.
            json answer{{"version", release.version},
                        {"currentVersion", release.current_version},
                        {"notes", optional_text(release.notes)},
                        {"pubDate", optional_text(release.pub_date)}};
            answer["rid"] = releases->add(std::move(**found));
            call.respond(std::move(answer));
        });
    }

    void download_and_install(const json& args, PluginCall call) {
        const auto rid = id_arg(args, "rid");
        const auto on_event = id_arg(args, "onEvent");
        const auto release = rid ? releases_->find(*rid) : std::nullopt;
        if (!release)
            return call.respond(
                std::unexpected("plugin:updater|download_and_install: unknown rid"));
        on_own_thread(
            "download_and_install", call, [backend = backend_, release = *release, on_event, call] {
                // Events reach the page only when onEvent was given; the reference captures point
                // at this lambda's own copies, which live until download_and_install returns.
                const auto done =
                    backend->download_and_install(release, [&](const DownloadEvent& e) {
                        if (on_event)
                            call.callback(*on_event, to_json(e));
                    });
                // Success answers with null once the backend has returned.
                call.respond(done ? CommandResult(json(nullptr)) : std::unexpected(done.error()));
            });
    }

    BackendFactory factory_;
    std::shared_ptr<Backend> backend_;
    std::shared_ptr<Releases> releases_ = std::make_shared<Releases>();
};

}  // namespace

std::shared_ptr<Plugin> PluginBuilder::build() const {
    return std::make_shared<UpdaterPlugin>(factory_);
}

// A Started of unknown length gives {"event":"Started","data":{"contentLength":null}}, and a
// Progress of 4096 bytes gives {"event":"Progress","data":{"chunkLength":4096}}.
json to_json(const DownloadEvent& event) {
    switch (event.kind) {
        case DownloadEvent::Kind::Started:
            return {{"event", "Started"},
                    {"data",
                     {{"contentLength",
                       event.content_length ? json(*event.content_length) : json(nullptr)}}}};
        case DownloadEvent::Kind::Progress:
            return {{"event", "Progress"}, {"data", {{"chunkLength", event.chunk_length}}}};
        case DownloadEvent::Kind::Finished:
            break;
    }
    return {{"event", "Finished"}};
}

std::expected<Settings, std::string> read_settings(const json& plugin, const std::string& version,
                                                   const std::string& executable) {
    if (!plugin.is_object())
        return std::unexpected("updater: no plugin settings");
    const auto endpoints = plugin.find("endpoints");
    const auto pubkey = plugin.find("pubkey");
    // Each check fails the whole read with its own message: "endpoints": [] fails here, and
    // "endpoints": [1] fails in the loop below.
    if (endpoints == plugin.end() || !endpoints->is_array() || endpoints->empty())
        return std::unexpected("updater: `endpoints` must be a non-empty array");
    if (pubkey == plugin.end() || !pubkey->is_string() || pubkey->get<std::string>().empty())
        return std::unexpected("updater: `pubkey` must be a non-empty string");
    Settings settings{
        .pubkey = pubkey->get<std::string>(), .current_version = version, .executable = executable};
    for (const auto& endpoint : *endpoints) {
        if (!endpoint.is_string())
            return std::unexpected("updater: an endpoint is not a string");
        settings.endpoints.push_back(endpoint.get<std::string>());
    }
    // The install mode is read only from a "windows" object's "installMode"; otherwise it stays
    // empty.
    const auto windows = plugin.find("windows");
    if (windows != plugin.end() && windows->is_object())
        settings.install_mode = windows->value("installMode", std::string());
    return settings;
}

}  // namespace velutone::host::updater
