// Who is at the other end of a control connection, as the kernel recorded it when the client
// connected (SO_PEERCRED, SO_PEERGROUPS), and whether that user may drive the tunnel.
//
// The groups are those of the connecting process itself, not those the user database lists
// for its user: the same groups the kernel checked against the socket's mode when it let the
// client connect. A user added to the group must log in again before either check lets it in,
// and a process that gave the group up (a sandbox, setpriv) stays outside. Nothing is looked
// up by name, so a slow user database never holds the daemon up.
#pragma once

#include <sys/types.h>

struct PeerCredentials {
    pid_t pid = 0;
    uid_t uid = 0;
    gid_t gid = 0;          // effective group
    bool in_group = false;  // the effective or a supplementary group is the daemon's group
};

// Fills `out` for a connected Unix stream socket, `group` being the daemon's group ((gid_t)-1:
// none); false when the kernel tells nothing.
bool peer_credentials(int fd, gid_t group, PeerCredentials* out);

// Root, or a member of the daemon's group.
inline bool peer_authorized(const PeerCredentials& peer) { return peer.uid == 0 || peer.in_group; }
