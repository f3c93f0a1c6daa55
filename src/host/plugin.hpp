// A plugin of the host: a family of functions the page calls as "plugin:<name>|<function>",
// optionally with a script added to the page.
//
// Threads: every member runs on the GTK main thread. `PluginCall` may be answered from any thread.
#pragma once

#include "command_context.hpp"

#include <cstdint>
#include <expected>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace velutone::host {

class App;

// One call of a plugin function by the page. Copies share the call; answer it once.
class PluginCall {
  public:
    using Respond = std::function<void(CommandResult)>;
    using Callback = std::function<void(std::uint64_t id, nlohmann::json payload)>;

    PluginCall(Respond respond, Callback callback)
        : respond_(std::move(respond)), callback_(std::move(callback)) {}

    // Resolves the page's promise with the JSON value or rejects it with the message. Any thread.
    void respond(CommandResult result) const { respond_(std::move(result)); }
    // Calls the page's callback `id` (a callback id the page passed as an argument). Any thread.
    void callback(std::uint64_t id, nlohmann::json payload) const {
        callback_(id, std::move(payload));
    }

  private:
    Respond respond_;
    Callback callback_;
};

class Plugin {
  public:
    virtual ~Plugin() = default;

    // The family name in "plugin:<name>|<function>".
    virtual std::string_view name() const = 0;
    // Script run in the page after the bridge's own, before the page's scripts. Only plugins
    // registered before the window is created get their script into the page.
    virtual std::string page_script() const { return {}; }
    // Called once when the plugin is registered with the running application; an error fails
    // the registration.
    virtual std::expected<void, std::string> attach(App&) { return {}; }
    // A call that the permission table allowed. Answers false when the plugin has no such
    // function (the host then rejects the call); otherwise answers `call` now or later.
    virtual bool call(std::string_view function, nlohmann::json args, PluginCall call) = 0;
};

}  // namespace velutone::host
