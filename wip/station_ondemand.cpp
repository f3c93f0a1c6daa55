// The on-demand library: catalogue pages and track downloads.
//
// Routes:
//   GET /api/station/orvenna/ondemand?...&page=N   the body set for page N (404 when none is)
//   GET /ondemand/NAME                              the track NAME, with its Content-Length
// Controls (standard input):
//   catalogue-page N STATUS FILE [TYPE]   page N answers STATUS with FILE's bytes (TYPE defaults to
//                                         application/json)
//   catalogue-clear                       forgets every page
//   track NAME FILE                       serves FILE as /ondemand/NAME (default mode)
//   download NAME [status=N] [rate=BYTES_PER_S] [limit=BYTES] [after=end|stall|reset]
//       how the next requests of NAME are answered: a status other than 200 answers an HTML
//       error page; `rate` trickles the body; after `limit` body bytes the connection is closed
//       early (end), held open without a byte more (stall) or reset.
// Log lines: "[station] catalogue page=N per_page=P velutone=V",
// "[station] download NAME open velutone=V", "[station] download NAME closed B bytes".
#include <fmt/format.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "station.hpp"

namespace station {

using namespace std::chrono_literals;

namespace {

constexpr std::string_view kCataloguePath = "/api/station/orvenna/ondemand";
constexpr std::string_view kTrackPrefix = "/ondemand/";

// Reads the whole file as raw bytes; a file that cannot be opened leaves the stream failed and
// yields an empty string rather than an error.
std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// The value of `key` in the query of `target`, or empty.
std::string query_value(std::string_view target, std::string_view key) {
    // Only the part after the first '?' is searched, the value is returned undecoded, and the
    // first pair whose key matches wins; a key given without '=' yields an empty string. Example:
    // "/x?per_page=10&page=2" with key "page" skips "per_page=10", because whole keys are
    // compared, and returns "2".
    const auto q = target.find('?');
    if (q == std::string_view::npos)
        return {};
    std::string_view rest = target.substr(q + 1);
    while (!rest.empty()) {
        const auto amp = rest.find('&');
        const std::string_view pair = rest.substr(0, amp);
        const auto eq = pair.find('=');
        if (pair.substr(0, eq) == key)
            return eq == std::string_view::npos ? std::string() : std::string(pair.substr(eq + 1));
        if (amp == std::string_view::npos)
            break;
        rest = rest.substr(amp + 1);
    }
    return {};
}

// One configured catalogue answer, copied out whole so it can be sent without holding the lock.
struct Page {
    unsigned status = 200;
    std::string type;
    std::string body;
};

// How requests for one track name are answered; a track with no entry uses these defaults.
struct DownloadMode {
    unsigned status = 200;
    std::size_t rate = 0;   // bytes per second; 0: as fast as the connection takes them
    std::size_t limit = 0;  // 0: the whole file
    // "stall" and "reset" change how a truncated download ends; any other value, "end" included,
    // just closes the socket.
    std::string after = "end";
};

// Owns every map that the routes and controls share; the single mutex guards all three, and each
// handler copies what it needs under the lock and then does its network I/O unlocked.
class OnDemand : public std::enable_shared_from_this<OnDemand> {
  public:
    explicit OnDemand(Station& station) : station_(station) {}

    void install() {
        // shared_from_this needs the object to be owned by a shared_ptr already, as
        // add_ondemand_routes arranges; each lambda holds a reference so the object outlives that
        // function.
        auto self = shared_from_this();
        station_.add_route(std::string(kCataloguePath), false,
                           [self](Exchange& ex) { self->catalogue(ex); });
        station_.add_route(std::string(kTrackPrefix), true,
                           [self](Exchange& ex) { self->download(ex); });
        station_.add_control("catalogue-page", [self](const auto& a) { self->set_page(a); });
        station_.add_control("catalogue-clear", [self](const auto&) {
            std::lock_guard lock(self->mutex_);
            self->pages_.clear();
        });
        station_.add_control("track", [self](const auto& a) { self->add_track(a); });
        station_.add_control("download", [self](const auto& a) { self->set_mode(a); });
    }

  private:
    void catalogue(Exchange& ex) {
        // With no page parameter the lookup key is the empty string, so it only matches a page
        // configured under that exact key.
        const std::string page = query_value(ex.request.target(), "page");
        station_.log(fmt::format("[station] catalogue page={} per_page={} velutone={}", page,
                                 query_value(ex.request.target(), "per_page"),
                                 std::string_view(ex.request["x-orv-velutone"])));
        std::optional<Page> answer;
        {
            std::lock_guard lock(mutex_);
            if (auto it = pages_.find(page); it != pages_.end())
                answer = it->second;
        }
        if (!answer) {
            respond(ex, http::status::not_found, "no such page\n");
            return;
        }
        respond(ex, static_cast<http::status>(answer->status), std::move(answer->body),
                answer->type);
    }

    // The name runs from the prefix up to '?'. Example: "/ondemand/a.flac?x=1" gives '?' at 16, a
    // length of 16-10=6, so "a.flac". With no '?', npos minus 10 is still huge and substr stops at
    // the end.
    void download(Exchange& ex) {
        const std::string target(ex.request.target());
        const std::string name = target.substr(kTrackPrefix.size(), target.find('?') - kTrackPrefix.size());
        station_.log(fmt::format("[station] download {} open velutone={}", name,
                                 std::string_view(ex.request["x-orv-velutone"])));
        // The track is held through a shared_ptr, so a later track control that replaces the entry
        // does not free bytes an ongoing download is still sending.
        std::shared_ptr<const std::string> bytes;
        DownloadMode mode;
        {
            std::lock_guard lock(mutex_);
            if (auto it = tracks_.find(name); it != tracks_.end())
                bytes = it->second;
            if (auto it = modes_.find(name); it != modes_.end())
                mode = it->second;
        }
        if (!bytes || mode.status != 200) {
            // A missing track answers 404 whatever its mode; an existing track whose mode status
            // is not 200 answers that status.
            const unsigned status = bytes ? mode.status : 404;
            respond(ex, static_cast<http::status>(status),
                    fmt::format("<!DOCTYPE html><html><head><title>{0}</title></head>"
                                "<body><h1>{0} Error</h1><p>{1}</p></body></html>\n",
                                status, name),
                    "text/html");
            station_.log(fmt::format("[station] download {} closed 0 bytes", name));
            return;
        }
        const std::size_t sent = pump(ex, *bytes, mode);
        station_.log(fmt::format("[station] download {} closed {} bytes", name, sent));
    }

    std::size_t pump(Exchange& ex, const std::string& bytes, const DownloadMode& mode) {
        http::response<http::empty_body> res{http::status::ok, ex.request.version()};
        res.set(http::field::server, "velutone-station");
        res.set(http::field::content_type, "audio/flac");
        // Content-Length always announces the full file, even when a limit stops the body early,
        // so the client sees a short body.
        res.content_length(bytes.size());
        http::response_serializer<http::empty_body> sr{res};
        beast::error_code ec;
        http::write_header(ex.stream, sr, ec);
        if (ec)
            return 0;
        // A limit larger than the file is clamped to it and behaves like no limit.
        const std::size_t end = mode.limit > 0 ? std::min(mode.limit, bytes.size()) : bytes.size();
        const auto start = std::chrono::steady_clock::now();
        std::size_t sent = 0;
        while (sent < end) {
            std::size_t due = end;
            if (mode.rate > 0) {
                const double elapsed =
                    std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
                // Allows the bytes earned so far plus one. Example: rate=1000 after 0.5 s gives
                // due=501, so up to 501 bytes may have been sent by then.
                due = std::min(end, static_cast<std::size_t>(elapsed * mode.rate) + 1);
                if (due <= sent) {
                    // Ahead of schedule: polls again in 10 ms rather than writing.
                    std::this_thread::sleep_for(10ms);
                    continue;
                }
            }
            // Writes at most 64 KiB per call, so a fast rate or no rate still goes out in bounded
            // chunks.
            const std::size_t n = std::min<std::size_t>(due - sent, 64 * 1024);
            asio::write(ex.stream, asio::buffer(bytes.data() + sent, n), ec);
            if (ec)
                return sent;
            sent += n;
        }
        // Only a complete body lets the connection be reused, and only when the request asked for
        // keep-alive.
        if (end == bytes.size()) {
            ex.keep_alive = ex.request.keep_alive();
            return sent;
        }
        auto& socket = ex.stream.next_layer();
        if (mode.after == "stall") {
            // Holds the connection until the client gives up.
            char probe;
            // The blocking receive returns only when the client sends a byte, closes, or fails, so
            // nothing more is written until then.
            socket.receive(asio::buffer(&probe, 1), 0, ec);
        } else if (mode.after == "reset") {
            // Linger on with a zero timeout makes the following close reset the connection instead
            // of ending it in order.
            socket.set_option(tcp::socket::linger(true, 0), ec);
        }
        socket.close(ec);
        return sent;
    }

    void set_page(const std::vector<std::string>& args) {
        if (args.size() < 3) {
            station_.log("[station] catalogue-page wants N STATUS FILE [TYPE]");
            return;
        }
        // STATUS is parsed with std::stoul, which throws on non-numeric text; TYPE falls back to
        // application/json.
        Page page{static_cast<unsigned>(std::stoul(args[1])),
                  args.size() > 3 ? args[3] : "application/json", read_file(args[2])};
        std::lock_guard lock(mutex_);
        pages_[args[0]] = std::move(page);
    }

    void add_track(const std::vector<std::string>& args) {
        if (args.size() < 2) {
            station_.log("[station] track wants NAME FILE");
            return;
        }
        // A new shared string is built each time, so replacing a track leaves downloads that
        // already hold the old bytes unaffected.
        auto bytes = std::make_shared<const std::string>(read_file(args[1]));
        std::lock_guard lock(mutex_);
        tracks_[args[0]] = std::move(bytes);
        // Registering a track drops any earlier download mode for that name, returning it to plain
        // 200 at full speed.
        modes_.erase(args[0]);
    }

    void set_mode(const std::vector<std::string>& args) {
        if (args.empty())
            return;
        // Each control starts from the defaults, so options left out of a later download line are
        // reset rather than kept; unknown keys are ignored and a mode may be set before its track
        // exists.
        DownloadMode mode;
        for (std::size_t i = 1; i < args.size(); ++i) {
            const auto eq = args[i].find('=');
            const std::string key = args[i].substr(0, eq);
            // An option written without '=' gets an empty value.
            const std::string value = eq == std::string::npos ? "" : args[i].substr(eq + 1);
            if (key == "status")
                mode.status = static_cast<unsigned>(std::stoul(value));
            else if (key == "rate")
                mode.rate = std::stoul(value);
            else if (key == "limit")
                mode.limit = std::stoul(value);
            else if (key == "after")
                mode.after = value;
        }
        std::lock_guard lock(mutex_);
        modes_[args[0]] = mode;
    }

    Station& station_;
    std::mutex mutex_;
    std::map<std::string, Page> pages_;
    std::map<std::string, std::shared_ptr<const std::string>> tracks_;
    std::map<std::string, DownloadMode> modes_;
};

}  // namespace

// The new object stays alive only through the references held by the installed handlers.
void add_ondemand_routes(Station& station) {
    std::make_shared<OnDemand>(station)->install();
}

}  // namespace station
