#include "platform/child_process.h"

#include "platform/windows/not_built.h"

// Child processes and job objects are not built for Windows yet: every start fails with its step
// and the text "not built for Windows yet", which the engines report like any failed start.

namespace corvana::platform {

namespace detail {
struct ProcessGroup {};
}  // namespace detail

ChildProcess::ChildProcess(std::shared_ptr<detail::ProcessGroup> group) : group_(std::move(group)) {}
ChildProcess::ChildProcess(ChildProcess&&) noexcept = default;
ChildProcess& ChildProcess::operator=(ChildProcess&&) noexcept = default;
ChildProcess::~ChildProcess() = default;

int ChildProcess::id() const { return 0; }

Result<std::optional<ExitStatus>> ChildProcess::try_wait() const { return make_error(win32::kNotBuilt); }

boost::asio::awaitable<Result<ExitStatus>> ChildProcess::wait() const { co_return make_error(win32::kNotBuilt); }

bool ChildProcess::kill() const { return false; }

boost::asio::awaitable<boost::system::result<ChildProcess, SpawnError>> spawn_child(SpawnOptions) {
  co_return SpawnError{SpawnStep::start, win32::kNotBuilt};
}

KillOnCloseJob::KillOnCloseJob(std::shared_ptr<detail::ProcessGroup> group) : group_(std::move(group)) {}
KillOnCloseJob::KillOnCloseJob(KillOnCloseJob&&) noexcept = default;
KillOnCloseJob& KillOnCloseJob::operator=(KillOnCloseJob&&) noexcept = default;
KillOnCloseJob::~KillOnCloseJob() = default;

std::optional<KillOnCloseJob> attach_kill_on_close_job(const ChildProcess&) { return std::nullopt; }

}  // namespace corvana::platform
