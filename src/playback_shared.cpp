/*
 * Serialises the shared playback record for the position commands, reporting playing as the
 * inverse of stopped.
 */
#include "playback_shared.hpp"

namespace velutone {

nlohmann::ordered_json position_json(const PlaybackShared& shared) {
    nlohmann::ordered_json record = nlohmann::ordered_json::object();
    record["position_ms"] = shared.position_ms.load();
    record["duration_ms"] = shared.duration_ms.load();
    record["playing"] = !shared.stopped.load();
    return record;
}

}  // namespace velutone
