// The desktop web-view host: a builder that takes plugins, setup steps, managed state and the
// handler of the page's commands, and then runs the application with its context.
//
//   host::Builder::default_builder()
//       .plugin(...)              // page functions "plugin:<name>|..." and page scripts
//       .setup(step)              // runs once the window exists
//       .manage(std::make_shared<T>(...))
//       .invoke_handler(factory)  // the program's commands
//       .run(context);            // event loop on this thread
//
// Threads: everything here runs on the GTK main thread (the thread that calls `run`), except
// what says otherwise. The host owns the asynchronous runtime on which commands run.
#pragma once

#include "command_context.hpp"
#include "host/bridge.hpp"
#include "host/context.hpp"
#include "host/plugin.hpp"

#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <typeindex>
#include <unordered_map>
#include <vector>

typedef struct _GtkWindow GtkWindow;

namespace velutone::runtime {
class Runtime;
}

namespace velutone::host {

class WebWindow;

// The running application, handed to setup steps, plugins and the invoke-handler factory.
class App {
  public:
    ~App();
    App(const App&) = delete;
    App& operator=(const App&) = delete;

    const AppContext& context() const { return context_; }
    runtime::Runtime& runtime() { return *runtime_; }
    // Events to every listener of the page. The sink may be called from any thread.
    EventSink event_sink() { return bridge_->event_sink(); }

    // The managed value of type T. Placed by Builder::manage before the loop runs; absent
    // types are a programming error (aborts).
    template <typename T>
    T& state() {
        const auto it = state_.find(typeid(T));
        if (it == state_.end())
            missing_state(typeid(T).name());
        return *static_cast<T*>(it->second.get());
    }

    // Registers a plugin with the running application: attaches it and admits its functions.
    // Its page script reaches only windows created afterwards.
    std::expected<void, std::string> register_plugin(std::shared_ptr<Plugin> plugin);

    // The toplevel of window `label`, or nullptr. Borrowed; for plugins of the host.
    GtkWindow* gtk_window(std::string_view label) const;
    // The program's executable as resolved at start-up ("" when unknown).
    const std::string& executable_path() const { return executable_; }
    // Ends this process and starts the program again from the start (same executable path as
    // at start-up, no arguments), in this process by exec. The new program gets standard input,
    // output and error and no other descriptor of this one (process::close_on_exec_above_stderr).
    // Answers only on failure, and this program then goes on as before.
    std::string restart();

  private:
    friend class Builder;
    explicit App(AppContext context);
    [[noreturn]] static void missing_state(const char* type);
    void create_windows();

    AppContext context_;
    std::unique_ptr<runtime::Runtime> runtime_;
    std::shared_ptr<Bridge> bridge_;
    std::vector<std::shared_ptr<Plugin>> plugins_;
    std::unordered_map<std::type_index, std::shared_ptr<void>> state_;
    std::vector<std::unique_ptr<WebWindow>> windows_;
    std::string executable_;
    bool automation_ = false;
};

class Builder {
  public:
    using Setup = std::function<std::expected<void, std::string>(App&)>;
    using InvokeHandlerFactory = std::function<Bridge::InvokeHandler(App&)>;

    // The host's defaults: the built-in event functions, no plugins, no setup step.
    static Builder default_builder() { return Builder(); }

    Builder plugin(std::shared_ptr<Plugin> plugin) &&;
    Builder setup(Setup step) &&;
    template <typename T>
    Builder manage(std::shared_ptr<T> value) && {
        state_.insert_or_assign(std::type_index(typeid(T)),
                                std::shared_ptr<void>(std::move(value)));
        return std::move(*this);
    }
    Builder invoke_handler(InvokeHandlerFactory factory) &&;

    // Builds the application (display, runtime, plugins) and runs the event loop on this thread.
    // When the loop is ready it creates the windows of `context`, then runs the setup steps; a
    // failing step prints "Failed to setup app: " and the error and ends the process with
    // status 101. Quitting (closing the window) ends the process from inside the loop. Answers
    // only when the application cannot be built.
    std::expected<void, std::string> run(AppContext context) &&;

  private:
    Builder() = default;

    std::vector<std::shared_ptr<Plugin>> plugins_;
    std::vector<Setup> setup_;
    std::unordered_map<std::type_index, std::shared_ptr<void>> state_;
    InvokeHandlerFactory invoke_handler_;
};

}  // namespace velutone::host
