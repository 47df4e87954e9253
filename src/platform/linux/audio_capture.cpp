#include "platform/audio_capture.h"

#include <pthread.h>

#include <utility>

#include "platform/os_error.h"

namespace corvana::platform {
namespace {

struct ThreadStart {
  std::string name;
  std::function<void()> body;
};

void* run_thread(void* arg) {
  std::unique_ptr<ThreadStart> start(static_cast<ThreadStart*>(arg));
  ::pthread_setname_np(::pthread_self(), start->name.c_str());
  auto body = std::move(start->body);
  start.reset();
  body();
  return nullptr;
}

}  // namespace

Status AudioBackend::start_thread(std::string name, std::function<void()> body) {
  // The kernel keeps 15 bytes of a thread name; a longer one would make the call fail.
  if (name.size() > 15) name.resize(15);
  auto start = std::make_unique<ThreadStart>(ThreadStart{std::move(name), std::move(body)});
  pthread_t thread;
  const int rc = ::pthread_create(&thread, nullptr, run_thread, start.get());
  if (rc != 0) return make_error(os_error_text(rc));  // `start` (and the body) go with this scope
  start.release();
  ::pthread_detach(thread);
  return {};
}

}  // namespace corvana::platform
