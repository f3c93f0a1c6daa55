// The on-demand catalogue's page reader: one page body, read and turned into the page's tracks.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "ondemand/catalogue.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace velutone::ondemand;
    auto page = read_response(std::string_view(reinterpret_cast<const char*>(data), size));
    if (!page) {
        return 0;
    }
    std::vector<OnDemandTrack> tracks;
    for (auto& row : page->rows) {
        tracks.push_back(OnDemandTrack::from(std::move(row), "https://station.invalid"));
    }
    (void)to_json(tracks).dump();
    return 0;
}
