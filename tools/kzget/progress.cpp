#include "progress.h"

#include "text.h"

namespace kzget {

namespace {
constexpr int kBarWidth = 24;
}

Progress::Progress(FILE* out, bool tty, bool silent) : out_(out), tty_(tty), silent_(silent) {}

void Progress::Update(uint64_t total, uint64_t received, int32_t speed_kib) {
    auto now = std::chrono::steady_clock::now();
    if (!started_) {
        started_ = true;
        start_ = now;
        first_received_ = received;
    }
    total_ = total;
    received_ = received;
    speed_kib_ = speed_kib;
    if (silent_) return;
    auto interval = tty_ ? std::chrono::milliseconds(100) : std::chrono::milliseconds(1000);
    if (drawn_ && now - last_draw_ < interval) return;
    last_draw_ = now;
    Draw(false);
}

void Progress::Finish() {
    if (silent_ || !started_) return;
    Draw(true);
}

void Progress::Draw(bool final_line) {
    drawn_ = true;
    double speed = speed_kib_ * 1024.0;
    if (speed <= 0) {
        // The library measures from its first piece; until it has a figure,
        // the average since the first report stands in.
        double seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
        if (seconds > 0.05) speed = (double)(received_ - first_received_) / seconds;
    }
    std::string line = Line(total_, received_, speed, tty_);
    if (tty_)
        std::fprintf(out_, "\r%s\x1b[K%s", line.c_str(), final_line ? "\n" : "");
    else
        std::fprintf(out_, "%s\n", line.c_str());
    std::fflush(out_);
}

std::string Progress::Line(uint64_t total, uint64_t received, double speed, bool bar) {
    std::string rate = HumanBytes(speed > 0 ? speed : 0) + "/s";
    char line[256];
    if (total == 0) {
        std::snprintf(line, sizeof line, "%s  %s", HumanBytes((double)received).c_str(),
                      rate.c_str());
        return line;
    }
    double fraction = received >= total ? 1.0 : (double)received / (double)total;
    std::string eta = received >= total ? "00:00"
                      : speed > 0       ? HumanDuration((double)(total - received) / speed)
                                        : "--:--";
    std::string gauge;
    if (bar) {
        int filled = (int)(fraction * kBarWidth);
        gauge = " [" + std::string(filled, '#') + std::string(kBarWidth - filled, '-') + "]";
    }
    std::snprintf(line, sizeof line, "%3d%%%s %s / %s  %s  %s left", (int)(fraction * 100),
                  gauge.c_str(), HumanBytes((double)received).c_str(),
                  HumanBytes((double)total).c_str(), rate.c_str(), eta.c_str());
    return line;
}

}  // namespace kzget
