// Files whose bytes are not audio but a list of further addresses, which FFmpeg would open by
// itself if it were let: an HLS playlist and an ffconcat script, each naming addresses on a
// local port (a `LoopbackListener`, support/tcp_listener.hpp, shows whether anything connected).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <fmt/format.h>

namespace velutone::test {

struct NestedOpenFile {
    std::string container;  // FFmpeg's name of the container the bytes probe as
    std::string text;
};

inline std::vector<NestedOpenFile> nested_open_files(std::uint16_t port) {
    return {
        {"hls", fmt::format("#EXTM3U\n#EXT-X-TARGETDURATION:2\n#EXT-X-MEDIA-SEQUENCE:0\n"
                            "#EXTINF:2.0,\nhttp://127.0.0.1:{0}/a.flac\n"
                            "#EXTINF:2.0,\nhttp://127.0.0.1:{0}/b.flac\n#EXT-X-ENDLIST\n",
                            port)},
        {"concat", fmt::format("ffconcat version 1.0\nfile 'http://127.0.0.1:{0}/a.wav'\n"
                               "file 'tcp://127.0.0.1:{0}'\n",
                               port)},
    };
}

}  // namespace velutone::test
