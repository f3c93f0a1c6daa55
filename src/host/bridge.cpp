/*
 * Connects the page's messages to the host. `receive` reads a call's page nonce, id, command and
 * arguments and admits the page's document. It routes "plugin:" names to event functions or
 * plugins and every other name to the invoke handler, always with a responder that later answers
 * through a `_settle` script. Answers, plugin callbacks and events are all posted with `post_` and
 * run only if the bridge still exists, has a page, and for answers and callbacks the document
 * nonce still matches. Shared state is the current document, the retired nonces and the listener
 * table. `create` is the only way to build a `Bridge`, so `weak_from_this` always has an owner.
 */
#include "host/bridge.hpp"

#include "json/strict.hpp"

#include <fmt/format.h>

#include <optional>

namespace velutone::host {

using nlohmann::json;

std::string to_script_literal(const json& value) {
    // `ensure_ascii` escapes every non-ASCII character, and the `replace` handler substitutes
    // U+FFFD for invalid UTF-8 instead of throwing. The result is pure-ASCII JSON that can be
    // embedded as a script literal.
    return value.dump(-1, ' ', true, json::error_handler_t::replace);
}

std::string to_script_literal(const nlohmann::ordered_json& value) {
    return value.dump(-1, ' ', true, nlohmann::ordered_json::error_handler_t::replace);
}

namespace {

// The nonce is passed as a quoted JSON string, and the payload is embedded as a literal.
std::string callback_script(const std::string& nonce, std::uint64_t id, const json& payload) {
    return fmt::format("window.__VELUTONE__._callback({},{},{})", to_script_literal(json(nonce)),
                       id, to_script_literal(payload));
}

// One pass over a message that builds nothing and does not recurse: the first fault, if any (the
// text is not JSON, say an argument holding a lone surrogate, or a container nests deeper than the
// readers' bound), and the call's page, id and name among its top-level members before that fault.
class MessageScan final : public nlohmann::json_sax<json> {
  public:
    // The parse is strict and does not allow comments. Only a complete, valid parse clears the
    // fault.
    explicit MessageScan(std::string_view message) {
        if (json::sax_parse(message, this, json::input_format_t::json, true, false))
            fault.reset();
    }

    std::optional<std::string> page;
    std::optional<std::uint64_t> id;
    std::optional<std::string> cmd;
    // The default fault stays unless a parse error or the depth bound replaces it, or the scan
    // succeeds.
    std::optional<std::string> fault = "the message is not JSON";

    // The answer to a faulty message.
    std::string rejection() const {
        // For example, a faulty call whose `cmd` "seek_local" came before the fault answers
        // "invalid arguments of command seek_local: …". Without a `cmd` it answers "invalid call:
        // …".
        return cmd ? fmt::format("invalid arguments of command {}: {}", *cmd, *fault)
                   : fmt::format("invalid call: {}", *fault);
    }

    bool null() override { return value(); }
    bool boolean(bool) override { return value(); }
    bool number_integer(number_integer_t) override { return value(); }
    // Only an unsigned integer is taken as the id. A negative id arrives through `number_integer`
    // and is never recorded.
    bool number_unsigned(number_unsigned_t n) override {
        if (top_level() && key_ == "id")
            id = n;
        return value();
    }
    bool number_float(number_float_t, const string_t&) override { return value(); }
    // A `page` or `cmd` counts only when its value is a string directly under the outer object.
    bool string(string_t& text) override {
        if (top_level() && key_ == "page")
            page = text;
        else if (top_level() && key_ == "cmd")
            cmd = text;
        return value();
    }
    bool binary(binary_t&) override { return value(); }
    bool start_object(std::size_t) override { return enter(); }
    // Depth 1 means inside the outer object, so keys of nested objects never replace `key_`.
    bool key(string_t& name) override {
        if (top_level())
            key_ = name;
        return true;
    }
    bool end_object() override { return leave(); }
    bool start_array(std::size_t) override { return enter(); }
    bool end_array() override { return leave(); }
    bool parse_error(std::size_t, const std::string&,
                     const nlohmann::detail::exception& error) override {
        // Without the library's "[json.exception.parse_error.101] " tag.
        const std::string_view text = error.what();
        const auto tag = text.starts_with('[') ? text.find("] ") : std::string_view::npos;
        fault = tag == std::string_view::npos ? text : text.substr(tag + 2);
        return false;
    }

  private:
    bool top_level() const { return depth_ == 1; }
    // Each top-level key applies to exactly one value. Clearing it stops a later value from being
    // taken for "id", "page" or "cmd".
    bool value() {
        if (top_level())
            key_.clear();
        return true;
    }
    // Refuses to enter a container when `kMaxDepth` are already open, which stops the parse with
    // the depth fault.
    bool enter() {
        if (depth_ == velutone::json::kMaxDepth) {
            fault = velutone::json::too_deep();
            return false;
        }
        ++depth_;
        return true;
    }
    bool leave() {
        --depth_;
        return value();
    }

    std::size_t depth_ = 0;  // containers entered and not yet left
    std::string key_;
};

}  // namespace

// The constructor is private, and every bridge is owned by a `shared_ptr`, so the closures'
// `weak_from_this` always works.
std::shared_ptr<Bridge> Bridge::create(const PermissionTable& permissions, Post post) {
    return std::shared_ptr<Bridge>(new Bridge(permissions, std::move(post)));
}

Bridge::Bridge(const PermissionTable& permissions, Post post)
    : permissions_(permissions), post_(std::move(post)) {}

void Bridge::add_plugin(std::shared_ptr<Plugin> plugin) {
    // A plugin whose name is already taken replaces the earlier one.
    plugins_.insert_or_assign(std::string(plugin->name()), std::move(plugin));
}

// Runs on the main thread later. Answers meant for a document that has since been replaced are
// dropped there.
void Bridge::deliver(std::string nonce, std::string script) {
    post_([weak = weak_from_this(), nonce = std::move(nonce), script = std::move(script)] {
        const auto self = weak.lock();
        if (self && self->page_ != nullptr && self->document_ == nonce)
            self->page_->run_script(script);
    });
}

// For example, with document A current, a message from B retires A, makes B current and clears
// every listener; a later message from A is refused. The first document retires nothing, because
// `document_` starts empty.
bool Bridge::enter_document(const std::string& nonce) {
    if (nonce == document_)
        return true;
    if (retired_.contains(nonce))
        return false;
    if (!document_.empty())
        retired_.insert(document_);
    document_ = nonce;
    listeners_.clear();
    return true;
}

Bridge::Respond Bridge::responder(std::uint64_t call_id) {
    // Captures the current document at call time, so the answer goes only to the page that made
    // the call.
    return [weak = weak_from_this(), nonce = document_, call_id](CommandResult result) {
        const auto self = weak.lock();
        if (!self)
            return;
        // An error is sent as a JSON string, with `ok` false.
        const bool ok = result.has_value();
        // Records keep their keys in the order their module wrote them.
        const nlohmann::ordered_json value =
            ok ? std::move(*result) : nlohmann::ordered_json(std::move(result).error());
        self->deliver(nonce, fmt::format("window.__VELUTONE__._settle({},{},{},{})",
                                         to_script_literal(json(nonce)), call_id, ok,
                                         to_script_literal(value)));
    };
}

PluginCall::Callback Bridge::callbacker() {
    // Tied to the current document in the same way as the responder.
    return [weak = weak_from_this(), nonce = document_](std::uint64_t id, json payload) {
        if (const auto self = weak.lock())
            self->deliver(nonce, callback_script(nonce, id, payload));
    };
}

void Bridge::receive(std::string_view message) {
    // The scan comes first, so that no value nested deeper than the bound is ever built (copying
    // one, as plugins may, recurses once per level).
    if (const MessageScan scan(message); scan.fault) {
        // A faulty message is answered only if its page and id were read before the fault and its
        // page is admitted.
        if (scan.page && scan.id && enter_document(*scan.page))
            responder (*scan.id)(std::unexpected(scan.rejection()));
        return;  // else nobody to answer
    }
    // With exceptions off, a failed parse yields a discarded value, which is not an object.
    auto doc = json::parse(message, nullptr, false);
    if (!doc.is_object())
        return;
    const auto page = doc.find("page");
    const auto id = doc.find("id");
    const auto cmd = doc.find("cmd");
    // Dropped silently, because a malformed call has no id or page to answer to.
    if (page == doc.end() || !page->is_string() || id == doc.end() || !id->is_number_unsigned() ||
        cmd == doc.end() || !cmd->is_string())
        return;
    if (!enter_document(page->get<std::string>()))
        return;
    const auto name = cmd->get<std::string>();
    // A call without `args` passes an empty object.
    json args = doc.contains("args") ? std::move(doc["args"]) : json::object();
    auto respond = responder(id->get<std::uint64_t>());

    if (name.starts_with("plugin:")) {
        host_function(name, std::move(args), std::move(respond));
        return;
    }
    // The handler drops `respond` uncalled when it does not take the call; keep a copy.
    const auto reject = respond;
    if (!invoke_ || !invoke_(name, std::move(args), std::move(respond)))
        reject(std::unexpected(fmt::format("command {} not found", name)));
}

void Bridge::host_function(std::string_view name, json args, Respond respond) {
    if (!permissions_.allows(name)) {
        respond(std::unexpected(fmt::format("{} not allowed", name)));
        return;
    }
    // For example, "plugin:event|listen" gives the family "event" and the function "listen". The
    // permission check happens before the name is split.
    const auto bar = name.find('|');
    const auto family = name.substr(7, bar - 7);  // after "plugin:"
    const auto function = name.substr(bar + 1);
    if (family == "event") {
        // `event_function` is false only for function names other than listen and unlisten.
        if (!event_function(function, args, respond))
            respond(std::unexpected(fmt::format("{} not available", name)));
        return;
    }
    const auto plugin = plugins_.find(family);
    const auto reject = respond;
    if (plugin == plugins_.end() ||
        !plugin->second->call(function, std::move(args),
                              PluginCall(std::move(respond), callbacker())))
        reject(std::unexpected(fmt::format("{} not available", name)));
}

// For example, `listen` with {"event":"tick","handler":7} answers a new listener id n. `unlisten`
// with {"event":"tick","id":n} removes it only if the event matches, and answers null either way.
bool Bridge::event_function(std::string_view function, const json& args, Respond& respond) {
    if (function != "listen" && function != "unlisten")
        return false;
    const auto text = [&](const char* key) {
        const auto it = args.is_object() ? args.find(key) : args.end();
        return it != args.end() && it->is_string() ? it->get<std::string>() : std::string();
    };
    const auto id = [&](const char* key) -> std::optional<std::uint64_t> {
        const auto it = args.is_object() ? args.find(key) : args.end();
        if (it == args.end() || !it->is_number_unsigned())
            return std::nullopt;
        return it->get<std::uint64_t>();
    };
    const auto event = text("event");
    if (event.empty()) {
        respond(std::unexpected(fmt::format("plugin:event|{}: `event` must be a name", function)));
    } else if (function == "listen") {
        const auto handler = id("handler");
        if (!handler) {
            respond(std::unexpected("plugin:event|listen: `handler` must be a callback id"));
            return true;
        }
        // Ids only grow, so an id is never reused within one bridge, even after the listeners are
        // cleared.
        const auto listener = next_listener_++;
        listeners_.emplace(listener, Listener{event, *handler});
        respond(json(listener));
    } else {
        const auto listener = id("id");
        const auto it = listener ? listeners_.find(*listener) : listeners_.end();
        if (it != listeners_.end() && it->second.event == event)
            listeners_.erase(it);
        respond(json(nullptr));
    }
    return true;
}

// Posted to the main thread. Each listener of `event` gets a callback with {event, id, payload}
// aimed at the document current at delivery time.
void Bridge::emit(std::string_view event, json payload) {
    post_([weak = weak_from_this(), event = std::string(event), payload = std::move(payload)] {
        const auto self = weak.lock();
        if (!self || self->page_ == nullptr)
            return;
        for (const auto& [id, listener] : self->listeners_) {
            if (listener.event != event)
                continue;
            const json message{{"event", event}, {"id", id}, {"payload", payload}};
            self->page_->run_script(callback_script(self->document_, listener.handler, message));
        }
    });
}

// Holds only a weak reference, so once the bridge is gone the sink silently does nothing.
EventSink Bridge::event_sink() {
    return [weak = weak_from_this()](std::string_view event, json payload) {
        if (const auto self = weak.lock())
            self->emit(event, std::move(payload));
    };
}

}  // namespace velutone::host
