// Folder and file permissions bind the calling thread while it lives, even when the tests run
// as root: the capabilities that pass over them leave the thread's effective set, and come back
// from its permitted set afterwards. Capabilities are per thread, so other threads keep theirs.
#pragma once

#include <linux/capability.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace daskel::testing {

class PermissionsHonoured {
  public:
    PermissionsHonoured() {
        if (syscall(SYS_capget, &header_, saved_) != 0) {
            return;
        }
        __user_cap_data_struct lowered[2] = {saved_[0], saved_[1]};
        lowered[0].effective &=
            ~(Bit(CAP_DAC_OVERRIDE) | Bit(CAP_DAC_READ_SEARCH) | Bit(CAP_FOWNER));
        lowered_ = syscall(SYS_capset, &header_, lowered) == 0;
    }
    ~PermissionsHonoured() {
        if (lowered_) {
            syscall(SYS_capset, &header_, saved_);
        }
    }
    PermissionsHonoured(const PermissionsHonoured&) = delete;
    PermissionsHonoured& operator=(const PermissionsHonoured&) = delete;

  private:
    static constexpr __u32 Bit(int capability) { return 1u << capability; }

    __user_cap_header_struct header_ = {_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct saved_[2] = {};
    bool lowered_ = false;
};

}  // namespace daskel::testing
