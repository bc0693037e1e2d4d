// Lets file modes bind this thread (and the threads it starts) even as root, as they bind a user.
#pragma once

#include <linux/capability.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace tarnwick {

class WithoutDacOverride {
public:
    WithoutDacOverride()
    {
        if (geteuid() != 0) return;
        if (syscall(SYS_capget, &header_, data_) != 0) return;
        saved_[0] = data_[0];
        saved_[1] = data_[1];
        data_[0].effective &= ~((1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH));
        active_ = syscall(SYS_capset, &header_, data_) == 0;
    }
    ~WithoutDacOverride()
    {
        if (active_) syscall(SYS_capset, &header_, saved_);
    }
    WithoutDacOverride(const WithoutDacOverride &) = delete;
    WithoutDacOverride &operator=(const WithoutDacOverride &) = delete;
    bool Works() const { return geteuid() != 0 || active_; }

private:
    __user_cap_header_struct header_{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data_[2]{}, saved_[2]{};
    bool active_ = false;
};

} // namespace tarnwick
