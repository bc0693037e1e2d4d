#include "Privileges.h"

#include <grp.h>
#include <linux/capability.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace tarnwick::helper {

namespace {

// The kernel's own interface: libcap is not needed for clearing everything.
bool ReadCapabilities(__user_cap_data_struct (&data)[_LINUX_CAPABILITY_U32S_3])
{
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    return ::syscall(SYS_capget, &header, data) == 0;
}

bool ClearCapabilities()
{
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3];
    std::memset(data, 0, sizeof data);
    return ::syscall(SYS_capset, &header, data) == 0;
}

// The overflow ids of the kernel: an account that owns no file.
constexpr uid_t kNobody = 65534;
constexpr gid_t kNogroup = 65534;

} // namespace

bool HoldsNoCapability()
{
    __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3];
    if (!ReadCapabilities(data)) return false;
    for (const auto &d : data)
        if (d.effective || d.permitted || d.inheritable) return false;
    return true;
}

bool DropPrivileges(std::string &error)
{
    // An exec from here on can never gain a capability or an id (no set-id or file-capability program).
    ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0);
    ::prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_CLEAR_ALL, 0, 0, 0);
    // The bounding set can only be narrowed with CAP_SETPCAP (root has it; a file-capability
    // helper has not, and then its bounding set does not matter once nothing is permitted).
    for (int cap = 0; cap <= 63; ++cap)
        if (::prctl(PR_CAPBSET_READ, cap, 0, 0, 0) == 1) ::prctl(PR_CAPBSET_DROP, cap, 0, 0, 0);

    // Root leaves its account too, where it can: in a user namespace "nobody" may not be
    // mapped, and then the cleared capabilities below are what takes root's power away.
    if (::geteuid() == 0 || ::getuid() == 0) {
        if (::setgroups(0, nullptr) == 0 && ::setresgid(kNogroup, kNogroup, kNogroup) == 0 &&
            ::setresuid(kNobody, kNobody, kNobody) != 0) {
            // Still root by id: the capabilities cleared below are what takes its power away.
        }
    }
    if (!ClearCapabilities()) {
        // Giving capabilities up never needs a privilege: only a system-call filter refuses it
        // (a service manager's sandbox that forbids capset altogether, as systemd's ~@privileged
        // does). The sandbox that refuses it already bounds what the helper holds, and its parent
        // holds the same, so the capture goes on; the ambient set is cleared, and no exec can
        // gain more.
        if (errno == EPERM) return true;
        error = std::string("cannot give up capabilities: ") + std::strerror(errno);
        return false;
    }
    if (!HoldsNoCapability()) {
        error = "a capability is still held after giving them up";
        return false;
    }
#if defined(__SANITIZE_ADDRESS__)
    // The leak checker of a sanitizer build inspects the process from a helper process of its
    // own, which the change of account above would lock out. Release builds stay undumpable.
    ::prctl(PR_SET_DUMPABLE, 1, 0, 0, 0);
#endif
    return true;
}

} // namespace tarnwick::helper
