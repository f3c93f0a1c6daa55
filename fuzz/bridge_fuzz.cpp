// The bridge's reader of page messages: one message as a page could post it, received by a bridge
// with a router and a plugin that answer with the arguments they were handed. Then a well-formed
// call must still be answered. Stops on a value handed on deeper than the readers' bound, on more
// than one answer to the message, on an answer that is not ASCII script, and on an unanswered next
// call.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "host/bridge.hpp"
#include "host/permissions.hpp"
#include "json/strict.hpp"

namespace {

using nlohmann::json;
using velutone::host::Bridge;

constexpr char kTable[] = R"({"window": "main",
  "families": {"event": ["listen", "unlisten"], "fuzz": ["echo", "drop"]},
  "opener_url_schemes": []})";

// Levels of containers in `value` (0 for a scalar), counted without recursion.
std::size_t depth(const json& value) {
    std::size_t deepest = 0;
    std::vector<std::pair<const json*, std::size_t>> open{{&value, 0}};
    while (!open.empty()) {
        const auto [v, above] = open.back();
        open.pop_back();
        if (!v->is_structured())
            continue;
        deepest = std::max(deepest, above + 1);
        for (const auto& item : *v)
            open.emplace_back(&item, above + 1);
    }
    return deepest;
}

// The arguments a call hands on: the message's own object and `args` are two of the bound's levels.
void check_handed_on(const json& args) {
    if (depth(args) >= velutone::json::kMaxDepth)
        std::abort();
}

struct Echo final : velutone::host::Plugin {
    std::string_view name() const override { return "fuzz"; }
    bool call(std::string_view function, json args, velutone::host::PluginCall call) override {
        check_handed_on(args);
        if (function != "echo")
            return false;
        call.respond(std::move(args));
        return true;
    }
};

struct Page final : velutone::host::Page {
    std::vector<std::string> scripts;
    void run_script(const std::string& script) override { scripts.push_back(script); }
};

bool is_ascii_settle(const std::string& script) {
    for (const unsigned char c : script) {
        if (c >= 0x80)
            return false;
    }
    return script.starts_with("window.__VELUTONE__._settle(");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const auto table = *velutone::host::PermissionTable::from_json(kTable);
    std::vector<std::function<void()>> posted;
    Page page;
    const auto bridge =
        Bridge::create(table, [&posted](std::function<void()> fn) { posted.push_back(fn); });
    bridge->set_page(&page);
    bridge->add_plugin(std::make_shared<Echo>());
    bridge->set_invoke_handler([](std::string_view name, json args, Bridge::Respond respond) {
        check_handed_on(args);
        if (name != "echo")
            return false;
        respond(json{{"echo", std::move(args)}});
        return true;
    });
    const auto answers = [&] {
        for (std::size_t i = 0; i < posted.size(); ++i)
            posted[i]();
        posted.clear();
        return std::exchange(page.scripts, {});
    };

    bridge->receive(std::string_view(reinterpret_cast<const char*>(data), size));
    const auto first = answers();
    if (first.size() > 1 || (first.size() == 1 && !is_ascii_settle(first[0])))
        std::abort();

    bridge->receive(R"({"page":"next","id":1,"cmd":"echo","args":{"x":1}})");
    if (answers() !=
        std::vector<std::string>{R"(window.__VELUTONE__._settle("next",1,true,{"echo":{"x":1}}))"})
        std::abort();
    return 0;
}
