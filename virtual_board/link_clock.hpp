#pragma once
// The sample counter of one chip's interface. Paced, it runs at the sample
// rate while streaming is on, so hardware time follows wall-clock time;
// unpaced, it moves only when the host asks for samples (as fast as the host
// reads). It stands still while streaming is off.

#include <chrono>
#include <cstdint>

namespace virtual_board {

class LinkClock
{
public:
    using Clock = std::chrono::steady_clock;

    void setPaced(bool paced, Clock::time_point now);
    bool paced() const { return isPaced; }
    void setRate(double samplesPerSecond, Clock::time_point now);
    void setRunning(bool running, Clock::time_point now);
    bool running() const { return isRunning; }
    void reset(Clock::time_point now);

    uint64_t sampleAt(Clock::time_point now) const;
    // Paced and running: when the counter reaches `sample`; otherwise the
    // counter never gets there by itself and the result is time_point::max.
    Clock::time_point timeOf(uint64_t sample) const;
    // Unpaced and running: moves the counter forward (never back) to `sample`.
    void advanceTo(uint64_t sample);

private:
    void rebase(Clock::time_point now);
    bool ticks() const { return isPaced && isRunning && samplesPerSecond > 0; }

    bool isPaced = true;
    bool isRunning = false;
    double samplesPerSecond = 0;
    uint64_t epochSample = 0;
    Clock::time_point epochTime{};
};

} // namespace virtual_board
