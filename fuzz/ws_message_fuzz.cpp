// The now-playing feed's frame reader: one frame's text as the station could send it, read as a
// message, then searched for the song of the answer to the connection.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "metadata.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace velutone::metadata;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    auto message = read_ws_message(text);
    if (message && message->connect && message->connect->subs) {
        (void)extract_from_subs(*message->connect->subs);
    }
    return 0;
}
