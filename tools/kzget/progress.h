// Progress display of kzget's downloads on standard error: on a terminal a
// bar redrawn in place at most ten times a second; otherwise a plain line
// about once a second; nothing when silent.
//
// Not thread-safe: the caller serialises Update and Finish (the download's
// reports may come from the library's threads).
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>

namespace kzget {

class Progress {
public:
    Progress(FILE* out, bool tty, bool silent);

    // total: the whole file (0 when unknown); received: the bytes the file
    // holds now; speed_kib: the library's figure in KiB/s (0 when it has none
    // yet, then kzget's own average is shown).
    void Update(uint64_t total, uint64_t received, int32_t speed_kib);
    // Draws the last state once more and ends the line (nothing if nothing
    // was ever received).
    void Finish();

    // The text of one display line (no line end), for the given state.
    static std::string Line(uint64_t total, uint64_t received, double bytes_per_second, bool bar);

private:
    void Draw(bool final_line);

    FILE* out_;
    bool tty_;
    bool silent_;
    uint64_t total_ = 0;
    uint64_t received_ = 0;
    uint64_t first_received_ = 0;  // what the file held at the first report
    int32_t speed_kib_ = 0;
    bool started_ = false;
    bool drawn_ = false;
    std::chrono::steady_clock::time_point start_{};
    std::chrono::steady_clock::time_point last_draw_{};
};

}  // namespace kzget
