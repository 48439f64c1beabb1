// The connection details ("连接详情"): path, round trip, loss, rates, frames and bytes each way,
// addresses and since when the connection is up. Formatted here once, for the window's details
// box and for tarnwick-cli alike.
#pragma once

#include <cstdint>
#include <string>

#include "tunnel/tunnel.h"

// The details of a connection, lines separated by "\n" (no line end after the last). Times are
// local.
std::string details_text(const TunnelDetails& details);

// What the details show while there is no connection: the state as the status line puts it
// ("未连接" when the status line is empty).
std::string details_text_not_connected(const std::string& status);

// A byte count for people: "512 字节", "1.5 KB (1536 字节)", ... in steps of 1024.
std::string byte_count_text(uint64_t bytes);

// A duration as "H:MM:SS", with "N 天 " in front from one day on.
std::string duration_text(int64_t seconds);
