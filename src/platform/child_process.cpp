#include "platform/child_process.h"

// What an owner of a child does the same on every system; the kill itself is each system's own.

namespace corvana::platform {

ChildProcess::ChildProcess(std::shared_ptr<detail::ProcessGroup> group) : group_(std::move(group)) {}
ChildProcess::ChildProcess(ChildProcess&&) noexcept = default;
ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
  if (this != &other) {
    if (group_) detail::kill(*group_);
    group_ = std::move(other.group_);
  }
  return *this;
}
ChildProcess::~ChildProcess() {
  if (group_) detail::kill(*group_);
}

bool ChildProcess::kill() const { return group_ && detail::kill(*group_); }

KillOnCloseJob::KillOnCloseJob(std::shared_ptr<detail::Job> job) : job_(std::move(job)) {}
KillOnCloseJob::KillOnCloseJob(KillOnCloseJob&&) noexcept = default;
KillOnCloseJob& KillOnCloseJob::operator=(KillOnCloseJob&&) noexcept = default;  // the old job goes: a kill
KillOnCloseJob::~KillOnCloseJob() = default;

}  // namespace corvana::platform
