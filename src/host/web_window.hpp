// One toplevel window with its web view, showing a page from the embedded assets through the
// "velutone" URI scheme, with the bridge's message handler and the page scripts.
//
// Threads: GTK main thread only.
#pragma once

#include "host/bridge.hpp"
#include "host/context.hpp"
#include "host/gobject.hpp"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace velutone::host {

inline constexpr char kScheme[] = "velutone";
inline constexpr char kOrigin[] = "velutone://localhost";
inline constexpr std::string_view kPagePrefix = "velutone://localhost/";  // every page URI

// Registers the scheme on `context`, serving `assets` (borrowed; must outlive the context).
void register_asset_scheme(WebKitWebContext* context, const AssetTable& assets);

class WebWindow final : public Page {
  public:
    struct Options {
        WebKitWebContext* web_context;     // borrowed
        std::vector<std::string> scripts;  // run in the page at document start, in order
        bool automation = false;           // the view is driven by WebDriver
    };

    // Creates, shows and loads the window. `bridge` receives the page's messages.
    WebWindow(const WindowConfig& config, const WindowIcon& icon, std::shared_ptr<Bridge> bridge,
              Options options);
    ~WebWindow() override;
    WebWindow(const WebWindow&) = delete;
    WebWindow& operator=(const WebWindow&) = delete;

    const std::string& label() const { return label_; }
    GtkWindow* gtk_window() const { return GTK_WINDOW(window_); }
    WebKitWebView* view() const { return view_; }

    void run_script(const std::string& script) override;

  private:
    static void on_message(WebKitUserContentManager*, WebKitJavascriptResult* result,
                           gpointer self);
    static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                     WebKitPolicyDecisionType type, gpointer self);
    static void on_close(WebKitWebView*, gpointer self);
    static void on_destroy(GtkWidget*, gpointer self);

    std::string label_;
    std::shared_ptr<Bridge> bridge_;
    GObjectPtr<WebKitUserContentManager> content_;
    GtkWidget* window_ = nullptr;    // owned by GTK's toplevel list until destroyed
    WebKitWebView* view_ = nullptr;  // owned by window_
};

}  // namespace velutone::host
