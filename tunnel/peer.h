// The engine calls the tunnel service makes, gathered in one table so the service's steps can be
// driven against a scripted peer in tests. engine_peer() is the real engine.
#pragma once

#include <cstdint>

#include "p2p/p2p.h"

struct TunnelPeer {
    int (*init)(const char* host, uint16_t port, const char* identity,
                const EngineCallbacks* callbacks);
    void (*shutdown)();
    int (*online)();
    int32_t (*open)(const char* serial);
    void (*close)(int32_t id);
    int32_t (*query)(int32_t id, SessionInfo* info);
    int32_t (*recv)(int32_t id, void* buffer, int32_t capacity);
    int32_t (*send)(int32_t id, const void* data, int32_t length);
    int32_t (*send_frame)(int32_t id, const void* data, int32_t length);
    int32_t (*server_address)(char* buffer, int32_t capacity);
    // May be null: then every frame of a batch goes through send_frame.
    int32_t (*send_frames)(int32_t id, const FrameRef* frames, int32_t count);
    // May be null. The host's network changed: the engine registers again at once.
    void (*network_changed)();
};

const TunnelPeer& engine_peer();
