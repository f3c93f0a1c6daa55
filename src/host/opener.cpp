/*
 * Implements the opener plugin. open_url checks the address against the permission table's
 * schemes, copied once at attach, and then hands it to GIO's default handler for that kind of URI.
 * The optional page script turns qualifying link clicks into open_url calls and leaves every other
 * click to the web view.
 */
#include "host/opener.hpp"

#include "host/app.hpp"
#include "host/gobject.hpp"

#include <fmt/format.h>
#include <gio/gio.h>

#include <algorithm>

namespace velutone::host::opener {
namespace {

// The href is resolved against the page URL, so a relative link is taken over only if it resolves
// to one of the listed schemes, such as https:.
constexpr std::string_view kLinkScript = R"js((() => {
  const schemes = ["http:", "https:", "mailto:", "tel:"];
  window.addEventListener("click", (e) => {
    if (e.defaultPrevented || e.button !== 0 || e.metaKey || e.altKey) return;
    const link = e.composedPath().find((el) => el instanceof HTMLAnchorElement && el.href);
    if (!link) return;
    let url;
    try {
      url = new URL(link.href, window.location.href);
    } catch {
      return;
    }
    if (!schemes.includes(url.protocol)) return;
    if (link.target !== "_blank" && !e.ctrlKey && !e.shiftKey) return;
    e.preventDefault();
    window.__VELUTONE__.invoke("plugin:opener|open_url", { url: url.href }).catch(() => {});
  });
})();
)js";

class Opener final : public Plugin {
  public:
    explicit Opener(bool handle_links) : handle_links_(handle_links) {}

    std::string_view name() const override { return "opener"; }
    std::string page_script() const override {
        return handle_links_ ? std::string(kLinkScript) : std::string();
    }
    std::expected<void, std::string> attach(App& app) override {
        schemes_ = app.context().permissions.opener_url_schemes();
        return {};
    }
    bool call(std::string_view function, nlohmann::json args, PluginCall call) override {
        if (function != "open_url")
            return false;
        // A missing url key or non-object args give a null value, which fails the string check
        // below.
        const auto url = args.is_object() ? args.value("url", nlohmann::json()) : nlohmann::json();
        if (!url.is_string()) {
            call.respond(std::unexpected("plugin:opener|open_url: `url` must be a string"));
        } else if (!in_scope(url.get<std::string>(), schemes_)) {
            call.respond(std::unexpected(
                fmt::format("plugin:opener|open_url: {} is not allowed", url.get<std::string>())));
        } else {
            GError* raw = nullptr;
            g_app_info_launch_default_for_uri(url.get<std::string>().c_str(), nullptr, &raw);
            GErrorPtr error(raw);
            // The GIO error message becomes the rejection sent to the page.
            if (error)
                call.respond(
                    std::unexpected(fmt::format("plugin:opener|open_url: {}", error->message)));
            else
                call.respond(nlohmann::json(nullptr));
        }
        return true;
    }

  private:
    bool handle_links_;
    std::vector<std::string> schemes_;
};

}  // namespace

bool in_scope(std::string_view url, const std::vector<std::string>& schemes) {
    const std::string text(url);
    if (text.find('\0') != std::string::npos ||
        !g_uri_is_valid(text.c_str(), G_URI_FLAGS_NONE, nullptr))
        return false;
    GCharPtr scheme(g_uri_parse_scheme(text.c_str()));
    if (!scheme)
        return false;
    std::string lower(scheme.get());
    std::ranges::transform(lower, lower.begin(),
                           [](unsigned char c) { return g_ascii_tolower(c); });
    return std::ranges::find(schemes, lower) != schemes.end();
}

std::shared_ptr<Plugin> init(bool handle_links) {
    return std::make_shared<Opener>(handle_links);
}

}  // namespace velutone::host::opener
