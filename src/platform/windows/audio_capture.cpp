#include "platform/audio_capture.h"

#include <memory>
#include <utility>

#include "platform/os_error.h"
#include "platform/windows/not_built.h"
#include "platform/windows/win32.h"

namespace corvana::platform {
namespace {

struct ThreadStart {
  std::function<void()> body;
};

DWORD WINAPI run_thread(LPVOID arg) {
  std::unique_ptr<ThreadStart> start(static_cast<ThreadStart*>(arg));
  auto body = std::move(start->body);
  start.reset();
  body();
  return 0;
}

// The sound system is not reached on Windows yet: every session fails, so a capture thread ends with
// its set-up error and the device list is empty.
class UnbuiltBackend final : public AudioBackend {
 public:
  Result<std::unique_ptr<AudioSession>> open_session() override { return make_error(win32::kNotBuilt); }
};

}  // namespace

// The thread keeps no name yet: naming it comes with the capture layer.
Status AudioBackend::start_thread(std::string, std::function<void()> body) {
  auto start = std::make_unique<ThreadStart>(ThreadStart{std::move(body)});
  win32::Handle thread(::CreateThread(nullptr, 0, run_thread, start.get(), 0, nullptr));
  if (!thread.valid()) return make_error(os_error_text(static_cast<int>(::GetLastError())));
  start.release();  // the thread owns it now; closing the handle detaches the thread
  return {};
}

std::shared_ptr<AudioBackend> make_system_audio_backend() { return std::make_shared<UnbuiltBackend>(); }

}  // namespace corvana::platform
