// The service with this platform's sources; kept apart so that programs
// and tests that bring their own sources don't link the X11 and PulseAudio code.
#include "capture/service.h"

namespace tessaron::capture {

Result<CaptureService> start_capture_service(std::string allowed_origin) {
  return start_capture_service(std::move(allowed_origin), StreamBackends{make_capture_backend(), make_audio_backend()});
}

}  // namespace tessaron::capture
