/*
 * Builds a GTK toplevel holding a WebKit view whose pages come from the velutone scheme, served
 * from the borrowed AssetTable. The constructor injects the scripts, routes the page's script
 * messages to the Bridge, keeps navigation on the program's pages and registers itself as the
 * bridge's page before loading. Either side may start teardown: when GTK destroys the window,
 * on_destroy clears the widget pointers and the destructor then only detaches; otherwise the
 * destructor destroys the window itself.
 */
#include "host/web_window.hpp"

#include "host/bridge_script.hpp"

#include <fmt/format.h>

#include <string_view>

namespace velutone::host {
namespace {

void serve_asset(WebKitURISchemeRequest* request, gpointer data) {
    const auto& assets = *static_cast<const AssetTable*>(data);
    const std::string_view uri = webkit_uri_scheme_request_get_uri(request);
    const std::string_view path = webkit_uri_scheme_request_get_path(request);
    const bool ours = uri.starts_with(kPagePrefix);
    auto file = ours ? assets.serve(path) : std::unexpected(std::string("not found"));

    const int status = file ? 200 : 404;
    std::string not_found = fmt::format("{} not found", path);
    // g_bytes_new copies the data, and the stream below takes its own reference, which is why
    // bytes is unreffed right after.
    GBytes* bytes = file ? g_bytes_new(file->body.data(), file->body.size())
                         : g_bytes_new(not_found.data(), not_found.size());
    const auto length = static_cast<gint64>(g_bytes_get_size(bytes));
    GObjectPtr<GInputStream> stream(g_memory_input_stream_new_from_bytes(bytes));
    g_bytes_unref(bytes);
    GObjectPtr<WebKitURISchemeResponse> response(
        webkit_uri_scheme_response_new(stream.get(), length));
    webkit_uri_scheme_response_set_status(response.get(), status, file ? "OK" : "Not Found");
    webkit_uri_scheme_response_set_content_type(response.get(),
                                                file ? file->mime_type.c_str() : "text/plain");
    webkit_uri_scheme_request_finish_with_response(request, response.get());
}

GdkPixbuf* pixbuf_of(const WindowIcon& icon) {
    GBytes* bytes = g_bytes_new(icon.data(), icon.size());
    // Reads the icon as 32×32 RGBA with alpha, 8 bits per channel, in rows of 32 * 4 = 128 bytes,
    // 4096 bytes in all.
    GdkPixbuf* pixbuf =
        gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, 32, 32, 32 * 4);
    g_bytes_unref(bytes);
    return pixbuf;
}

}  // namespace

void register_asset_scheme(WebKitWebContext* context, const AssetTable& assets) {
    webkit_web_context_register_uri_scheme(context, kScheme, serve_asset,
                                           const_cast<AssetTable*>(&assets), nullptr);
    auto* security = webkit_web_context_get_security_manager(context);
    // Secure lets the pages use APIs that need a secure context; CORS-enabled allows cross-origin
    // requests involving the scheme.
    webkit_security_manager_register_uri_scheme_as_secure(security, kScheme);
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kScheme);
}

WebWindow::WebWindow(const WindowConfig& config, const WindowIcon& icon,
                     std::shared_ptr<Bridge> bridge, Options options)
    : label_(config.label),
      bridge_(std::move(bridge)),
      content_(webkit_user_content_manager_new()) {
    // The bridge script always comes first, then each option script on a new line, all as one
    // script for the top frame at document start.
    std::string scripts(bridge_script());
    for (const auto& script : options.scripts)
        scripts += "\n" + script;
    WebKitUserScript* user_script =
        webkit_user_script_new(scripts.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content_.get(), user_script);
    webkit_user_script_unref(user_script);
    const auto signal = fmt::format("script-message-received::{}", kBridgeHandlerName);
    g_signal_connect(content_.get(), signal.c_str(), G_CALLBACK(on_message), this);
    webkit_user_content_manager_register_script_message_handler(content_.get(),
                                                                kBridgeHandlerName.data());

    view_ = WEBKIT_WEB_VIEW(g_object_new(
        WEBKIT_TYPE_WEB_VIEW, "web-context", options.web_context, "user-content-manager",
        content_.get(), "is-controlled-by-automation", options.automation, nullptr));
    g_signal_connect(view_, "decide-policy", G_CALLBACK(on_decide_policy), this);
    g_signal_connect(view_, "close", G_CALLBACK(on_close), this);

    window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    g_signal_connect(window_, "destroy", G_CALLBACK(on_destroy), this);
    GtkWindow* window = GTK_WINDOW(window_);
    gtk_window_set_title(window, config.title.c_str());
    gtk_window_set_default_size(window, config.width, config.height);
    gtk_window_set_resizable(window, config.resizable);
    GdkGeometry geometry{};
    geometry.min_width = config.min_width;
    geometry.min_height = config.min_height;
    auto hints = GDK_HINT_MIN_SIZE;
    // A maximum size is set only when both max_width and max_height are given, while the minimum
    // always is.
    if (config.max_width && config.max_height) {
        geometry.max_width = *config.max_width;
        geometry.max_height = *config.max_height;
        hints = static_cast<GdkWindowHints>(hints | GDK_HINT_MAX_SIZE);
    }
    gtk_window_set_geometry_hints(window, nullptr, &geometry, hints);
    GObjectPtr<GdkPixbuf> pixbuf(pixbuf_of(icon));
    gtk_window_set_icon(window, pixbuf.get());
    gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));

    // Set before loading so that replies to the page's first messages have a page to go to.
    bridge_->set_page(this);
    webkit_web_view_load_uri(view_, (std::string(kOrigin) + config.url).c_str());
    gtk_widget_show_all(window_);
    gtk_window_present(window);
}

WebWindow::~WebWindow() {
    // Detached first so the bridge stops calling run_script on a window being torn down; the
    // handlers below are removed because their data pointer is this object.
    bridge_->set_page(nullptr);
    g_signal_handlers_disconnect_by_data(content_.get(), this);
    // window_ is null when GTK has already destroyed the window, in which case the view is gone as
    // well and nothing is left to disconnect.
    if (window_ != nullptr) {
        g_signal_handlers_disconnect_by_data(view_, this);
        gtk_widget_destroy(window_);
    }
}

void WebWindow::run_script(const std::string& script) {
    if (view_ == nullptr)
        return;
    // Fire and forget: with no world name, source URI, cancellable or callback, the result and any
    // error are dropped.
    webkit_web_view_evaluate_javascript(view_, script.data(), static_cast<gssize>(script.size()),
                                        nullptr, nullptr, nullptr, nullptr, nullptr);
}

void WebWindow::on_message(WebKitUserContentManager*, WebKitJavascriptResult* result,
                           gpointer data) {
    auto* self = static_cast<WebWindow*>(data);
    // Only the program's own pages may talk to the host.
    const char* uri = webkit_web_view_get_uri(self->view_);
    if (uri == nullptr || !std::string_view(uri).starts_with(kPagePrefix))
        return;
    JSCValue* value = webkit_javascript_result_get_js_value(result);
    if (!jsc_value_is_string(value))
        return;
    GCharPtr text(jsc_value_to_string(value));
    self->bridge_->receive(text.get());
}

gboolean WebWindow::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                     WebKitPolicyDecisionType type, gpointer) {
    if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION)
        return FALSE;
    // The window shows only the embedded pages: a dropped file or a plain link elsewhere does
    // not replace the page (links for the system go through the link opener).
    auto* action = webkit_navigation_policy_decision_get_navigation_action(
        WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    const std::string_view target = uri != nullptr ? uri : "";
    if (target.starts_with(kPagePrefix) || target == "about:blank")
        return FALSE;
    // Returning TRUE after the ignore marks the decision as handled, so WebKit does not apply its
    // default.
    webkit_policy_decision_ignore(decision);
    return TRUE;
}

void WebWindow::on_close(WebKitWebView*, gpointer data) {
    auto* self = static_cast<WebWindow*>(data);
    // gtk_window_close acts as if the user asked to close the window.
    if (self->window_ != nullptr)
        gtk_window_close(self->gtk_window());
}

void WebWindow::on_destroy(GtkWidget*, gpointer data) {
    auto* self = static_cast<WebWindow*>(data);
    // Clearing these makes run_script, on_close and the destructor skip the widgets GTK has just
    // destroyed.
    self->window_ = nullptr;
    self->view_ = nullptr;
    self->bridge_->set_page(nullptr);
}

}  // namespace velutone::host
