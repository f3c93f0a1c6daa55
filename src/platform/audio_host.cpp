#include "platform/audio_backends.hpp"

namespace velutone::platform {
namespace {

class SystemAudioHost : public AudioHost {
  public:
    // ALSA only where no sound server answers: behind a running server it would play past the
    // sink that the rate was negotiated on.
    std::unique_ptr<OutputDevice> default_output_device() override {
        if (auto device = pulse_output_device())
            return std::move(*device);
        return alsa_default_output_device();
    }
};

}  // namespace

std::shared_ptr<AudioHost> default_audio_host() {
    static const auto host = std::make_shared<SystemAudioHost>();
    return host;
}

}  // namespace velutone::platform
