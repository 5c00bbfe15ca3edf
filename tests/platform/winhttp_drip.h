// Scripted servers that send a response head slowly, for the receive
// time-out: it restarts whenever bytes arrive, not only when a header line is
// complete.
#pragma once

#include <chrono>
#include <string>

#include "tests/support/scripted_server.h"

namespace kzwhtest {

// The receive bound the drip tests set, and the servers' pace around it.
constexpr int kDripReceiveTimeoutMs = 400;
constexpr auto kDripByteInterval = std::chrono::milliseconds(50);  // well inside the bound
constexpr auto kDripLineInterval = std::chrono::milliseconds(150);
constexpr auto kDripLongGap = std::chrono::milliseconds(1500);  // well past the bound

// One header line sent a byte at a time: the line takes 1 s, more than twice
// the bound, while no gap between bytes comes near it. Then "ok" as the body.
inline kztest::Handler ByteDripHead() {
    return [](kztest::Connection& c) {
        std::string r;
        c.ReadRequest(r);
        c.Write("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n");
        for (char b : std::string("X-Drip: 0123456789\r\n")) {
            if (!c.Delay(kDripByteInterval) || !c.Write(std::string(1, b))) return;
        }
        c.Write("\r\nok");
    };
}

// Whole header lines a few byte intervals apart, then a gap past the bound.
inline kztest::Handler LinesThenGapHead() {
    return [](kztest::Connection& c) {
        std::string r;
        c.ReadRequest(r);
        c.Write("HTTP/1.1 200 OK\r\n");
        for (const char* line : {"X-A: 1\r\n", "X-B: 2\r\n"}) {
            if (!c.Delay(kDripLineInterval) || !c.Write(line)) return;
        }
        if (!c.Delay(kDripLongGap)) return;
        c.Write("Content-Length: 2\r\n\r\nok");
    };
}

}  // namespace kzwhtest
