// The script bridge between the page and the host, without the web view itself.
//
// The page posts one JSON message per call,
//   {"page": <document nonce>, "id": <call id>, "cmd": <name>, "args": {...}}.
// Names starting with "plugin:" are host or plugin functions: checked against the permission
// table, then the built-in event family or a plugin answers them. Every other name goes to the
// invoke handler (the command router); a name it does not take is rejected with
// "command NAME not found". Replies, callbacks and events are scripts run in the page on the main
// thread. Each document of the view has its own nonce (made by the injected script): the first
// message of a new nonce retires the earlier document, whose listeners, replies and callbacks are
// then dropped, and so are its later messages.
//
// Threads: `receive`, `set_page` and `add_plugin` on the main thread. `emit` and
// every reply may come from any thread; they are posted to the main thread through `post`.
#pragma once

#include "command_context.hpp"
#include "host/permissions.hpp"
#include "host/plugin.hpp"

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace velutone::host {

// The page as the bridge sees it: somewhere to run a script. Main thread only.
class Page {
  public:
    virtual ~Page() = default;
    virtual void run_script(const std::string& script) = 0;
};

class Bridge : public std::enable_shared_from_this<Bridge> {
  public:
    using Respond = std::function<void(CommandResult)>;
    // Answers whether it took the call (see CommandRouter::route).
    using InvokeHandler = std::function<bool(std::string_view, nlohmann::json, Respond)>;
    // Runs a function on the main thread soon. Callable from any thread.
    using Post = std::function<void(std::function<void()>)>;

    // `permissions` is borrowed and must outlive the bridge.
    static std::shared_ptr<Bridge> create(const PermissionTable& permissions, Post post);

    void set_page(Page* page) { page_ = page; }  // borrowed; nullptr detaches
    void set_invoke_handler(InvokeHandler handler) { invoke_ = std::move(handler); }
    void add_plugin(std::shared_ptr<Plugin> plugin);

    // One message from the page. A message that is not valid JSON, or nests deeper than the
    // readers' bound (json::kMaxDepth), but whose page and id can still be read before the fault
    // is rejected: "invalid arguments of command NAME: " and the reason ("invalid call: " and the
    // reason when the name cannot be read). Other malformed messages are ignored.
    void receive(std::string_view message);
    // Sends `event` to every listener of the page. Any thread.
    void emit(std::string_view event, nlohmann::json payload);
    // `emit` as an EventSink; it keeps the bridge alive only weakly.
    EventSink event_sink();

  private:
    Bridge(const PermissionTable& permissions, Post post);

    struct Listener {
        std::string event;
        std::uint64_t handler;
    };

    Respond responder(std::uint64_t call_id);
    PluginCall::Callback callbacker();
    // Makes `nonce` the current document; false for a retired one.
    bool enter_document(const std::string& nonce);
    void host_function(std::string_view name, nlohmann::json args, Respond respond);
    bool event_function(std::string_view function, const nlohmann::json& args, Respond& respond);
    // Runs `script` on the main thread if the document `nonce` is still the page's.
    void deliver(std::string nonce, std::string script);

    const PermissionTable& permissions_;
    Post post_;
    Page* page_ = nullptr;
    InvokeHandler invoke_;
    std::map<std::string, std::shared_ptr<Plugin>, std::less<>> plugins_;
    std::string document_;  // nonce of the current document (main thread)
    std::set<std::string, std::less<>> retired_;
    std::uint64_t next_listener_ = 1;
    std::map<std::uint64_t, Listener> listeners_;
};

// JSON as a JavaScript expression: ASCII only, invalid UTF-8 replaced.
std::string to_script_literal(const nlohmann::json& value);
std::string to_script_literal(const nlohmann::ordered_json& value);

}  // namespace velutone::host
