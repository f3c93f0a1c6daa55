/*
 * Exercises the Bridge between the web page and the host. receive takes a JSON message with page,
 * id, cmd and args. Names of the form plugin:family|function go through the PermissionTable and
 * then to a registered Plugin, and every other name goes to the invoke handler. Replies come back
 * to the page as scripts calling window.__VELUTONE__._settle, and events as scripts calling
 * _callback. The fixture stands in for the GTK loop: the bridge's post function queues closures
 * under a mutex and run_posted drains them, so each test can see that nothing reaches the page
 * until the main thread runs. The tests also cover retiring a page id on reload, malformed or
 * over-deep messages, and replies that arrive after the page or bridge is gone.
 */
#include "host/bridge.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace velutone::host {
namespace {

using nlohmann::json;

// Only the listed functions of event, dialog and app pass. No plugin named app is registered, so
// app|version is permitted but unavailable.
constexpr char kTable[] = R"({"window": "main",
  "families": {"event": ["listen", "unlisten"], "dialog": ["open", "message"], "app": ["version"]},
  "opener_url_schemes": []})";

// Stands in for the web view and keeps every script the bridge runs, so tests can compare the
// exact text.
struct RecordingPage : Page {
    std::vector<std::string> scripts;
    void run_script(const std::string& script) override { scripts.push_back(script); }
};

// A plugin that records its calls and answers "open" with the path it was asked for.
struct FakeDialog : Plugin {
    std::vector<std::string> calls;
    std::string_view name() const override { return "dialog"; }
    // Returning false means the function is not offered; "message" is recorded here and then
    // refused that way, which the bridge reports as "not available".
    bool call(std::string_view function, json args, PluginCall call) override {
        calls.push_back(std::string(function) + " " + args.dump());
        if (function != "open")
            return false;
        // Answers with the title argument, or "" when it is absent, so the reply shows which
        // arguments the plugin saw.
        call.respond(json(args.value("title", "")));
        return true;
    }
};

class BridgeTest : public ::testing::Test {
  protected:
    BridgeTest() {
        bridge_->set_page(&page_);
        bridge_->add_plugin(dialog_);
        bridge_->set_invoke_handler([this](std::string_view name, json args, Bridge::Respond r) {
            commands_.push_back(std::string(name) + " " + args.dump());
            if (name != "known")
                return false;
            r(json{{"echo", args}});
            return true;
        });
    }

    // Runs what was posted to the main thread, as the GTK loop would.
    std::vector<std::string> run_posted() {
        // Swapping under the lock and running outside it lets a closure post again without
        // blocking on mutex_.
        std::vector<std::function<void()>> due;
        {
            std::lock_guard lock(mutex_);
            due.swap(posted_);
        }
        for (auto& fn : due)
            fn();
        // A moved-from vector is only in a valid state, not a known one, so clear makes the page
        // empty before the next check.
        auto scripts = std::move(page_.scripts);
        page_.scripts.clear();
        return scripts;
    }

    void send(std::string_view page, int id, std::string_view cmd, json args = json::object()) {
        bridge_->receive(json{{"page", page}, {"id", id}, {"cmd", cmd}, {"args", args}}.dump());
    }

    // Dereferenced without a check because kTable is fixed. Members initialise in declaration
    // order, so table_, mutex_, posted_ and page_ exist before bridge_ is created below.
    PermissionTable table_ = *PermissionTable::from_json(kTable);
    std::mutex mutex_;
    std::vector<std::function<void()>> posted_;
    RecordingPage page_;
    std::shared_ptr<FakeDialog> dialog_ = std::make_shared<FakeDialog>();
    std::vector<std::string> commands_;
    // The post function may be called from any thread (the event test calls it from its own),
    // hence the lock.
    std::shared_ptr<Bridge> bridge_ = Bridge::create(table_, [this](std::function<void()> fn) {
        std::lock_guard lock(mutex_);
        posted_.push_back(std::move(fn));
    });
};

TEST_F(BridgeTest, AnswersCallsOnlyThroughTheMainThread) {
    send("p1", 7, "known", {{"x", 1}});
    // receive itself must never write to the page; only the posted closure may.
    EXPECT_TRUE(page_.scripts.empty());  // nothing runs inside receive
    EXPECT_EQ(run_posted(), std::vector<std::string>{
                                R"(window.__VELUTONE__._settle("p1",7,true,{"echo":{"x":1}}))"});
}

TEST_F(BridgeTest, RejectsWhatNobodyTakes) {
    struct Case {
        std::string_view cmd;
        std::string_view expected_reply;
    };
    // The trailing space in "known " makes a different, unknown name. A bare "plugin:dialog" has
    // no function part, and exit and save are not listed in kTable, so each is refused by the
    // table.
    const Case cases[] = {
        {"unknown", R"(_settle("p1",1,false,"command unknown not found"))"},
        {"known ", R"(_settle("p1",1,false,"command known  not found"))"},
        {"plugin:process|exit", R"(_settle("p1",1,false,"plugin:process|exit not allowed"))"},
        {"plugin:dialog", R"(_settle("p1",1,false,"plugin:dialog not allowed"))"},
        {"plugin:dialog|save", R"(_settle("p1",1,false,"plugin:dialog|save not allowed"))"},
        // Permitted, but no plugin offers it.
        {"plugin:app|version", R"(_settle("p1",1,false,"plugin:app|version not available"))"},
        {"plugin:dialog|message", R"(_settle("p1",1,false,"plugin:dialog|message not available"))"},
    };
    for (const auto& c : cases) {
        send("p1", 1, c.cmd);
        const auto scripts = run_posted();
        ASSERT_EQ(scripts.size(), 1u) << c.cmd;
        EXPECT_EQ(scripts[0], "window.__VELUTONE__." + std::string(c.expected_reply)) << c.cmd;
    }
    // Host functions never reach the router; refused ones never reach the plugin.
    EXPECT_EQ(commands_, (std::vector<std::string>{"unknown {}", "known  {}"}));
    // Of the refused plugin calls, only "message" gets past the table; the others never reach the
    // plugin.
    EXPECT_EQ(dialog_->calls, std::vector<std::string>{"message {}"});
}

TEST_F(BridgeTest, PermittedPluginFunctionsReachThePlugin) {
    send("p1", 3, "plugin:dialog|open", {{"directory", true}, {"title", "Musikordner wählen"}});
    EXPECT_EQ(dialog_->calls,
              std::vector<std::string>{R"(open {"directory":true,"title":"Musikordner wählen"})"});
    EXPECT_EQ(run_posted(),
              std::vector<std::string>{
                  R"(window.__VELUTONE__._settle("p1",3,true,"Musikordner w\u00e4hlen"))"});
}

TEST_F(BridgeTest, EventsReachTheirListenersFromAnyThread) {
    // handler is the page's callback id. The bridge answers listen with its own listener id, which
    // is 1 for the first one here.
    send("p1", 1, "plugin:event|listen", {{"event", "now-playing"}, {"handler", 11}});
    send("p1", 2, "plugin:event|listen", {{"event", "other"}, {"handler", 12}});
    const auto answers = run_posted();
    ASSERT_EQ(answers.size(), 2u);
    EXPECT_EQ(answers[0], R"(window.__VELUTONE__._settle("p1",1,true,1))");

    // event_sink gives a callable for use off the main thread; it posts the callback rather than
    // running script there.
    std::thread([sink = bridge_->event_sink()] {
        sink("now-playing", json{{"artist", "A"}, {"title", "T"}});
    }).join();
    EXPECT_EQ(run_posted(),
              std::vector<std::string>{
                  R"(window.__VELUTONE__._callback("p1",11,)"
                  R"({"event":"now-playing","id":1,"payload":{"artist":"A","title":"T"}}))"});

    // unlisten names the listener id from listen's reply (1), not the page's handler id (11).
    send("p1", 3, "plugin:event|unlisten", {{"event", "now-playing"}, {"id", 1}});
    run_posted();
    bridge_->emit("now-playing", json{{"artist", "B"}, {"title", "U"}});
    EXPECT_TRUE(run_posted().empty());
}

TEST_F(BridgeTest, ListenNeedsAnEventNameAndACallbackId) {
    // Each is refused with a false settle: event missing, not a string or empty, or handler
    // missing or not a number.
    const json bad[] = {json::object(),
                        {{"event", "e"}},
                        {{"event", "e"}, {"handler", "f"}},
                        {{"event", 5}, {"handler", 1}},
                        {{"event", ""}, {"handler", 1}}};
    for (const auto& args : bad) {
        send("p1", 1, "plugin:event|listen", args);
        const auto scripts = run_posted();
        ASSERT_EQ(scripts.size(), 1u);
        EXPECT_TRUE(scripts[0].starts_with(R"(window.__VELUTONE__._settle("p1",1,false,)"))
            << args.dump() << " " << scripts[0];
    }
}

TEST_F(BridgeTest, ANewDocumentRetiresTheOldOnesListenersRepliesAndMessages) {
    Bridge::Respond late;
    bridge_->set_invoke_handler([&](std::string_view, json, Bridge::Respond r) {
        late = std::move(r);
        return true;
    });
    // The slow call's Respond is kept in late, so it can be answered after the page has changed.
    send("old", 1, "plugin:event|listen", {{"event", "now-playing"}, {"handler", 5}});
    send("old", 2, "slow");
    run_posted();

    // The first message from "new" retires "old". The listener id continues at 2, as the settle
    // below shows, so ids are not reused across pages.
    send("new", 1, "plugin:event|listen", {{"event", "now-playing"}, {"handler", 9}});
    // The retired page's reply must be dropped, and so must its listener's callback; that is why
    // exactly two scripts, both for "new", are expected.
    late(json(nullptr));  // the old page's call ends after the reload
    bridge_->emit("now-playing", json{{"artist", "A"}, {"title", "T"}});
    const auto scripts = run_posted();
    ASSERT_EQ(scripts.size(), 2u);
    EXPECT_EQ(scripts[0], R"(window.__VELUTONE__._settle("new",1,true,2))");
    EXPECT_TRUE(scripts[1].starts_with(R"(window.__VELUTONE__._callback("new",9,)")) << scripts[1];

    // A retired page gets no reply at all.
    send("old", 3, "known");  // a straggler of the retired document
    EXPECT_TRUE(run_posted().empty());
}

TEST_F(BridgeTest, IgnoresMalformedMessages) {
    // Without a string page, a non-negative id and a string cmd there is nobody to answer, so each
    // message is dropped and reaches no handler.
    const std::string_view messages[] = {"",
                                         "not json",
                                         "[]",
                                         R"({"id":1,"cmd":"known"})",
                                         R"({"page":"p","cmd":"known"})",
                                         R"({"page":"p","id":-1,"cmd":"known"})",
                                         R"({"page":"p","id":1,"cmd":5})",
                                         R"({"page":7,"id":1,"cmd":"known"})"};
    for (const auto message : messages)
        bridge_->receive(message);
    EXPECT_TRUE(run_posted().empty());
    EXPECT_TRUE(commands_.empty());
}

// `levels` containers, each opened by `open` and closed by `close`, around `inner`.
std::string nested(std::size_t levels, std::string_view open = "[", std::string_view close = "]",
                   std::string_view inner = "") {
    std::string text;
    // Reserves the exact final length: levels times both brackets, plus inner.
    text.reserve(levels * (open.size() + close.size()) + inner.size());
    for (std::size_t i = 0; i < levels; ++i)
        text += open;
    text += inner;
    for (std::size_t i = 0; i < levels; ++i)
        text += close;
    return text;
}

// A message the host cannot parse, or one nested deeper than 128 levels, is still answered when
// its page and id can be read, and the bridge goes on serving.
TEST_F(BridgeTest, RejectsAMessageItCannotParseWhenItsIdCanBeRead) {
    struct Case {
        std::string message;
        // reply_start empty means the case expects no script at all.
        std::string_view reply_start;  // empty: nobody to answer
        std::string_view reason = {};
    };
    constexpr std::string_view kTooDeep = "nesting deeper than 128 levels";
    // The message's own object and `args` are two of the levels.
    const auto deep_args = [](int id, std::string_view cmd, const std::string& value) {
        return fmt::format(R"({{"page":"p1","id":{},"cmd":"{}","args":{{"x":{}}}}})", id, cmd,
                           value);
    };
    // A fault inside args names the command ("invalid arguments of command"), a fault in the
    // call's own fields gives "invalid call", and when page or id cannot be read, or the page is
    // retired, nothing is answered. Deep cases run up to a million levels and must still be
    // answered with the depth reason.
    const Case cases[] = {
        {R"({"page":"p1","id":4,"cmd":"scan_local_directory","args":{"path":"\ud800"}})",
         R"(_settle("p1",4,false,"invalid arguments of command scan_local_directory: )",
         "surrogate U+D800..U+DBFF must be followed by U+DC00..U+DFFF"},
        {R"({"page":"p1","id":5,"cmd":"known","args":{"a":["\udc00"]}})",
         R"(_settle("p1",5,false,"invalid arguments of command known: )",
         "surrogate U+DC00..U+DFFF must follow U+D800..U+DBFF"},
        {R"({"page":"p1","id":6,"cmd":"plugin:dialog|open","args":{"title":"x)",
         R"(_settle("p1",6,false,"invalid arguments of command plugin:dialog|open: )", "parse"},
        {R"({"page":"p1","id":7,"cmd":"\ud800"})", R"(_settle("p1",7,false,"invalid call: )",
         "surrogate"},
        {R"({"id":9,"page":"p1","args":{"x":{"id":1,"cmd":2}},"cmd":"known",)",
         R"(_settle("p1",9,false,"invalid arguments of command known: )", "parse"},
        {deep_args(12, "plugin:dialog|open", nested(1'000'000)),
         R"(_settle("p1",12,false,"invalid arguments of command plugin:dialog|open: )", kTooDeep},
        {deep_args(13, "known", nested(100'000)),
         R"(_settle("p1",13,false,"invalid arguments of command known: )", kTooDeep},
        {deep_args(14, "known", nested(127, R"({"a":)", "}", "1")),
         R"(_settle("p1",14,false,"invalid arguments of command known: )", kTooDeep},
        // Unterminated too: the first fault is the depth.
        {R"({"page":"p1","id":15,"cmd":"known","args":)" + std::string(1'000'000, '['),
         R"(_settle("p1",15,false,"invalid arguments of command known: )", kTooDeep},
        {R"({"page":"p1","id":16,"args":)" + nested(200) + R"(,"cmd":"known"})",
         R"(_settle("p1",16,false,"invalid call: )", kTooDeep},
        {R"({"page":"p1","x":)" + nested(1'000) + R"(,"id":17,"cmd":"known"})", ""},
        {R"({"page":"p1","cmd":"known","args":{"path":"\ud800"}})", ""},
        {R"({"page":"p1","id":-8,"cmd":"known","args":{"path":"\ud800"}})", ""},
        {R"({"page":"p0","id":10,"cmd":"known","args":{"path":"\ud800"}})", ""},  // retired
        {"not json", ""},
    };
    // Making p1 current retires p0, so the case addressed to p0 is dropped.
    send("p0", 1, "known");
    send("p1", 2, "known");  // retires p0
    run_posted();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message.substr(0, 80));
        bridge_->receive(c.message);
        const auto scripts = run_posted();
        if (c.reply_start.empty()) {
            EXPECT_TRUE(scripts.empty());
        } else {
            ASSERT_EQ(scripts.size(), 1u);
            EXPECT_TRUE(scripts[0].starts_with("window.__VELUTONE__." + std::string(c.reply_start)))
                << scripts[0];
            EXPECT_NE(scripts[0].find(c.reason), std::string::npos) << scripts[0];
            // For a depth fault the reason is the whole rest of the reply, closed only by the
            // quote and parenthesis.
            if (c.reason == kTooDeep) {
                EXPECT_EQ(scripts[0], "window.__VELUTONE__." + std::string(c.reply_start) +
                                          std::string(kTooDeep) + "\")");
            }
        }
        // After every case an ordinary call must still succeed, which shows the bridge keeps
        // serving.
        send("p1", 11, "known", {{"x", 1}});
        EXPECT_EQ(run_posted(),
                  std::vector<std::string>{
                      R"(window.__VELUTONE__._settle("p1",11,true,{"echo":{"x":1}}))"});
    }
    // None of the unreadable calls reached the router; every next call did.
    EXPECT_EQ(commands_.size(), std::size(cases) + 2);
    // Two setup calls plus one follow-up per case make up commands_; since every "known" entry is
    // a follow-up, no faulty message reached the router.
    EXPECT_EQ(std::count(commands_.begin(), commands_.end(), R"(known {"x":1})"),
              static_cast<std::ptrdiff_t>(std::size(cases)));
}

// 128 levels, the message's own object and `args` among them, reach the router whole.
TEST_F(BridgeTest, ServesAMessageNestedToTheBound) {
    // Worked count: the message object is level 1, args is 2, and each of the 63 {"a":[ pairs adds
    // two levels, for 126 more: 128 in all, exactly the bound.
    const auto inner = nested(63, R"({"a":[)", "]}", "1");
    bridge_->receive(R"({"page":"p1","id":1,"cmd":"known","args":{"x":)" + inner + "}}");
    EXPECT_EQ(run_posted(), std::vector<std::string>{R"(window.__VELUTONE__._settle("p1",1,true,)"
                                                     R"({"echo":{"x":)" +
                                                     inner + "}})"});
}

TEST_F(BridgeTest, RepliesKeepRecordKeyOrderAndAreSafeScript) {
    bridge_->set_invoke_handler([](std::string_view, json, Bridge::Respond r) {
        nlohmann::ordered_json record;
        record["hz"] = 432.5;
        record["cents_from_base"] = 1.0;
        record["date"] = std::string("a\u2028b</script>\xff");
        r(record);
        return true;
    });
    send("p", 1, "x");
    EXPECT_EQ(run_posted(),
              std::vector<std::string>{
                  R"(window.__VELUTONE__._settle("p",1,true,)"
                  R"({"hz":432.5,"cents_from_base":1.0,"date":"a\u2028b</script>\ufffd"}))"});
}

TEST_F(BridgeTest, NothingReachesADetachedPageOrAGoneBridge) {
    send("p", 1, "known");
    // Detaching before the posted reply runs drops that reply rather than delivering it later.
    bridge_->set_page(nullptr);
    EXPECT_TRUE(run_posted().empty());

    bridge_->set_page(&page_);
    Bridge::Respond respond;
    bridge_->set_invoke_handler([&](std::string_view, json, Bridge::Respond r) {
        respond = std::move(r);
        return true;
    });
    send("p", 2, "slow");
    // After the test drops its bridge pointer, the held Respond may still be called and must post
    // nothing.
    bridge_.reset();
    respond(json(1));  // answered after the host went away
    EXPECT_TRUE(run_posted().empty());
}

}  // namespace
}  // namespace velutone::host
