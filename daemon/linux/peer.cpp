/*
 * Reads the credentials the kernel recorded for a control client's socket and decides membership
 * in the daemon's group from the effective group or the process's supplementary groups. A failed
 * supplementary-group read leaves in_group false rather than failing the call.
 */
#include "daemon/linux/peer.h"

#include <sys/socket.h>

#include <cerrno>
#include <vector>

namespace {

constexpr size_t kGroupsOnStack = 256;

bool holds_group(const gid_t* groups, size_t count, gid_t group) {
    for (size_t i = 0; i < count; ++i) {
        if (groups[i] == group) return true;
    }
    return false;
}

}  // namespace

bool peer_credentials(int fd, gid_t group, PeerCredentials* out) {
    *out = PeerCredentials{};
    ucred cred{};
    socklen_t length = sizeof cred;
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &length) != 0 || length != sizeof cred) return false;
    out->pid = cred.pid;
    out->uid = cred.uid;
    out->gid = cred.gid;
    // No daemon group: in_group stays false, so only root passes peer_authorized.
    if (group == static_cast<gid_t>(-1)) return true;
    if (cred.gid == group) {
        out->in_group = true;
        return true;
    }
    gid_t groups[kGroupsOnStack];
    length = sizeof groups;
    if (getsockopt(fd, SOL_SOCKET, SO_PEERGROUPS, groups, &length) == 0) {
        // On success the kernel shrinks length to the bytes written, so the count is length /
        // sizeof(gid_t).
        out->in_group = holds_group(groups, length / sizeof(gid_t), group);
    } else if (errno == ERANGE && length > sizeof groups) {
        // A process in more groups than fit here: the kernel said how many there are.
        std::vector<gid_t> all(length / sizeof(gid_t));
        // Ask for exactly the size the kernel reported, in whole gid_t entries.
        length = static_cast<socklen_t>(all.size() * sizeof(gid_t));
        if (getsockopt(fd, SOL_SOCKET, SO_PEERGROUPS, all.data(), &length) == 0) {
            out->in_group = holds_group(all.data(), length / sizeof(gid_t), group);
        }
    }
    return true;
}
