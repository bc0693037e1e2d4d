// Giving up privileges once the device (or the raw socket) is open: nothing the helper does
// afterwards needs a capability, so a fault in the rest of it can do no more than its user could.
#pragma once

#include <string>

namespace tarnwick::helper {

// Clears every capability (effective, permitted, inheritable, ambient, and the bounding set
// where allowed), forbids gaining privileges through exec, and, when running as root, becomes
// the unprivileged "nobody" user. False, with `error` saying why, when a capability is still held
// (unless a system-call filter refuses capset itself: see the source).
bool DropPrivileges(std::string &error);

// True when the process holds no capability in its effective or permitted set.
bool HoldsNoCapability();

} // namespace tarnwick::helper
