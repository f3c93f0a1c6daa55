/*
 * Builds and runs the GTK and WebKit host. `Builder::run` initialises GTK and creates an `App`
 * that is never freed; the `App` owns the runtime, the bridge, plugins, managed state and windows.
 * `run` then registers the plugins and the invoke handler, registers the asset scheme, and allows
 * automation when WebKitWebDriver started the process. A high-priority idle callback creates the
 * windows and runs the setup steps once `gtk_main` is running. The process ends through
 * `end_process`, both after the loop quits and when a setup step fails, so no destructors run.
 * `restart` replaces the process image in place with `execv`.
 */
#include "host/app.hpp"

#include "host/main_thread.hpp"
#include "host/process.hpp"
#include "host/web_window.hpp"
#include "log.hpp"
#include "runtime/runtime.hpp"

#include <fmt/format.h>
#include <gtk/gtk.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>

namespace velutone::host {
namespace {

// WebKitWebDriver starts the program with this variable set, pointing at the port its
// automation session connects to; only then is the view open to automation.
bool started_by_webdriver() {
    // Only the variable's presence matters; its value is not read here.
    return g_getenv("WEBKIT_INSPECTOR_SERVER") != nullptr;
}

// `_Exit` skips stream flushing, `atexit` handlers and static destructors. The explicit flush
// keeps buffered output from being lost.
[[noreturn]] void end_process(int status) {
    std::fflush(nullptr);
    std::_Exit(status);
}

void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
    // `data` is the `App` given at connect time; it lives until the process ends.
    const auto& app = *static_cast<App*>(data);
    WebKitApplicationInfo* info = webkit_application_info_new();
    webkit_application_info_set_name(info, app.context().product_name.c_str());
    unsigned major = 0, minor = 0, micro = 0;
    // Fields that are missing stay 0. For example, version "1.4" gives 1.4.0, and a non-numeric
    // version gives 0.0.0.
    std::sscanf(app.context().version.c_str(), "%u.%u.%u", &major, &minor, &micro);
    webkit_application_info_set_version(info, major, minor, micro);
    webkit_automation_session_set_application_info(session, info);
    webkit_application_info_unref(info);
    g_signal_connect(session, "create-web-view",
                     G_CALLBACK(+[](WebKitAutomationSession*, gpointer app) -> WebKitWebView* {
                         // The automation session is handed the view of the window labelled
                         // "main". The window's single child is taken to be the web view, and
                         // nullptr is returned when no such window has a view.
                         GtkWindow* window = static_cast<App*>(app)->gtk_window("main");
                         if (window == nullptr)
                             return nullptr;
                         return WEBKIT_WEB_VIEW(gtk_bin_get_child(GTK_BIN(window)));
                     }),
                     data);
}

}  // namespace

// The bridge posts its deliveries with `post_to_main`. Whether automation is on is decided once,
// here.
App::App(AppContext context)
    : context_(std::move(context)),
      runtime_(std::make_unique<runtime::Runtime>()),
      bridge_(Bridge::create(context_.permissions, post_to_main)),
      automation_(started_by_webdriver()) {
    std::error_code error;
    // With an `error_code`, a failed read yields an empty path, so `executable_` is "" and
    // `restart` refuses.
    executable_ = std::filesystem::read_symlink("/proc/self/exe", error).string();
}

App::~App() = default;

// Reached from `state<T>()` for a type never passed to `manage`. It logs the type name and aborts.
void App::missing_state(const char* type) {
    log::err("state of type {} is not managed", type);
    std::abort();
}

// A plugin whose `attach` fails is neither added to the bridge nor kept, and its error is
// returned.
std::expected<void, std::string> App::register_plugin(std::shared_ptr<Plugin> plugin) {
    if (auto attached = plugin->attach(*this); !attached)
        return attached;
    bridge_->add_plugin(plugin);
    plugins_.push_back(std::move(plugin));
    return {};
}

// Returns the first window whose label matches and whose view exists.
GtkWindow* App::gtk_window(std::string_view label) const {
    for (const auto& window : windows_)
        if (window->label() == label && window->view() != nullptr)
            return window->gtk_window();
    return nullptr;
}

std::string App::restart() {
    if (executable_.empty())
        return "restart: the executable's path is unknown";
    // The exec replaces this process image, so any output still buffered would be lost without
    // this flush.
    std::fflush(nullptr);
    // Only standard input, output and error go on to the new program; the rest stays usable
    // here in case the exec fails.
    if (auto marked = process::close_on_exec_above_stderr(); !marked)
        return "restart: " + marked.error();
    // `argv[0]` is the executable path and there are no further arguments. `data()` provides the
    // non-const `char*` that `execv` needs.
    char* const argv[] = {executable_.data(), nullptr};
    execv(executable_.c_str(), argv);
    // `execv` returns only on failure, with `errno` describing it.
    return fmt::format("restart: {}", std::strerror(errno));
}

// Only plugins registered by now contribute scripts, and plugins returning an empty script are
// skipped.
void App::create_windows() {
    std::vector<std::string> scripts;
    for (const auto& plugin : plugins_)
        if (auto script = plugin->page_script(); !script.empty())
            scripts.push_back(script);
    WebKitWebContext* web_context = webkit_web_context_get_default();
    for (const auto& config : context_.windows) {
        windows_.push_back(
            std::make_unique<WebWindow>(config, context_.default_icon, bridge_,
                                        WebWindow::Options{web_context, scripts, automation_}));
        // Closing any one window quits the loop, which leads to `end_process(0)` in `run`.
        g_signal_connect(windows_.back()->gtk_window(), "destroy",
                         G_CALLBACK(+[](GtkWidget*, gpointer) {
                             // Closing the window quits.
                             gtk_main_quit();
                         }),
                         nullptr);
    }
}

// The builder methods are rvalue-qualified, so they chain on the temporary from
// `default_builder()`, each moving the builder on.
Builder Builder::plugin(std::shared_ptr<Plugin> plugin) && {
    plugins_.push_back(std::move(plugin));
    return std::move(*this);
}

Builder Builder::setup(Setup step) && {
    setup_.push_back(std::move(step));
    return std::move(*this);
}

Builder Builder::invoke_handler(InvokeHandlerFactory factory) && {
    invoke_handler_ = std::move(factory);
    return std::move(*this);
}

std::expected<void, std::string> Builder::run(AppContext context) && {
    if (!gtk_init_check(nullptr, nullptr))
        return std::unexpected("cannot open the display");
    // The calling thread is recorded as the main thread before the `App` and its bridge are
    // created.
    mark_main_thread();
    g_set_prgname(context.package.package_name.c_str());
    g_set_application_name(context.product_name.c_str());

    // Lives until the process ends: nothing of the application is torn down on quit.
    auto* app = new App(std::move(context));
    // State is moved in before plugins attach, so `attach` and the later setup steps can call
    // `state<T>()`.
    app->state_ = std::move(state_);
    for (auto& plugin : plugins_) {
        // The first failing plugin stops `run` before the loop starts, and its error is returned.
        if (auto registered = app->register_plugin(std::move(plugin)); !registered)
            return std::unexpected(registered.error());
    }
    // The factory sees the `App` with all plugins already registered.
    if (invoke_handler_)
        app->bridge_->set_invoke_handler(invoke_handler_(*app));

    WebKitWebContext* web_context = webkit_web_context_get_default();
    // The asset scheme is registered before any window exists to load a page.
    register_asset_scheme(web_context, app->context_.assets);
    if (app->automation_) {
        webkit_web_context_set_automation_allowed(web_context, TRUE);
        g_signal_connect(web_context, "automation-started", G_CALLBACK(on_automation_started), app);
    }

    struct Ready {
        App* app;
        std::vector<Setup> setup;
    };
    // The callback runs once after `gtk_main` starts, because it returns `G_SOURCE_REMOVE`.
    // `Ready` owns the setup steps, and the destroy notify deletes it when the source is removed.
    g_idle_add_full(
        G_PRIORITY_HIGH,
        +[](gpointer data) -> gboolean {
            auto& ready = *static_cast<Ready*>(data);
            ready.app->create_windows();
            for (auto& step : ready.setup) {
                if (auto done = step(*ready.app); !done) {
                    log::err("Failed to setup app: {}", done.error());
                    // The first failing step ends the process, and the remaining steps never run.
                    end_process(101);
                }
            }
            return G_SOURCE_REMOVE;
        },
        new Ready{app, std::move(setup_)},
        +[](gpointer data) { delete static_cast<Ready*>(data); });

    // `gtk_main` returns after `gtk_main_quit`, and the process ends right there, so `run` never
    // returns normally.
    gtk_main();
    end_process(0);
}

}  // namespace velutone::host
