// The test build of the program for the updater's end-to-end test (orvenna-velutone-update-e2e).
//
// It is the program itself (same main and libraries) with one difference: this definition of
// the updater backend's factory takes the place of the program's own
// (src/host/updater_backend_default.cpp; an object file given to the linker wins over an archive
// member that then is never pulled in). The update endpoint, the release key and the CA of the
// loopback update server are made by the test at run time, so they come from its environment;
// the program that ships has no such input.
#include "host/updater_backend.hpp"

#include <cstdlib>
#include <string>

namespace velutone::host::updater {

std::expected<std::unique_ptr<Backend>, std::string> make_backend(const Settings& settings) {
    const char* endpoint = std::getenv("VELUTONE_E2E_UPDATE_ENDPOINT");
    const char* pubkey = std::getenv("VELUTONE_E2E_UPDATE_PUBKEY");
    const char* ca_bundle = std::getenv("VELUTONE_E2E_UPDATE_CA_BUNDLE");
    if (endpoint == nullptr || pubkey == nullptr || ca_bundle == nullptr) {
        return std::unexpected(
            "update test build: VELUTONE_E2E_UPDATE_ENDPOINT, VELUTONE_E2E_UPDATE_PUBKEY and "
            "VELUTONE_E2E_UPDATE_CA_BUNDLE must be set");
    }
    Settings test_settings = settings;
    test_settings.endpoints = {endpoint};
    test_settings.pubkey = pubkey;
    return make_update_backend(test_settings, ca_bundle, running_executable());
}

}  // namespace velutone::host::updater
