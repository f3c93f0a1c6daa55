// The sound tests' check for the test services' PulseAudio server. On a developer's machine
// without one a sound test skips; inside the test command, which starts one and exports
// VELUTONE_SOUND_SERVER_REQUIRED=1, a missing server is a failure (it has gone mid-run).
#pragma once

#include "support/sink_recorder.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string_view>

namespace velutone::test {

inline bool sound_server_required() {
    const char* required = std::getenv("VELUTONE_SOUND_SERVER_REQUIRED");
    return required != nullptr && std::string_view(required) == "1";
}

}  // namespace velutone::test

// In a test or its SetUp: skips it, or fails it inside the test command, when no PulseAudio
// server answers.
#define VELUTONE_NEED_SOUND_SERVER()                                                            \
    do {                                                                                        \
        if (!::velutone::test::pulse_available()) {                                             \
            if (::velutone::test::sound_server_required())                                      \
                GTEST_FAIL() << "no PulseAudio server answers, though the test command started one"; \
            GTEST_SKIP() << "no PulseAudio server (scripts/test starts one)";                   \
        }                                                                                       \
    } while (false)
