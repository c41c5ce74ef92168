/*
 * Derives the sample count from an epoch, a sample number and its time, plus elapsed time times
 * rate. Changes of mode or rate move the epoch first, so samples already counted stay.
 */
#include "virtual_board/link_clock.hpp"

#include <algorithm>
#include <cmath>

namespace virtual_board {

void LinkClock::rebase(Clock::time_point now)
{
    // Reads the old epochTime, so it must come first.
    epochSample = sampleAt(now);
    epochTime = now;
}

void LinkClock::setPaced(bool paced, Clock::time_point now)
{
    rebase(now);
    isPaced = paced;
}

void LinkClock::setRate(double rate, Clock::time_point now)
{
    // Rebasing drops a fraction of a sample, so repeated calls with the same rate must not.
    if (rate == samplesPerSecond)
        return;
    rebase(now);
    samplesPerSecond = rate;
}

void LinkClock::setRunning(bool running, Clock::time_point now)
{
    rebase(now);
    isRunning = running;
}

void LinkClock::reset(Clock::time_point now)
{
    epochSample = 0;
    epochTime = now;
}

uint64_t LinkClock::sampleAt(Clock::time_point now) const
{
    if (!ticks() || now <= epochTime)
        return epochSample;
    const double seconds = std::chrono::duration<double>(now - epochTime).count();
    return epochSample + uint64_t(seconds * samplesPerSecond);
}

LinkClock::Clock::time_point LinkClock::timeOf(uint64_t sample) const
{
    if (!ticks())
        return Clock::time_point::max();
    if (sample <= epochSample)
        return epochTime;
    // Rounded up, so that sampleAt(timeOf(s)) >= s.
    const double seconds = double(sample - epochSample) / samplesPerSecond;
    // From epoch 0 at 3 samples per second with nanosecond ticks, sample 1 truncates to 333333333
    // ns, where sampleAt gives 0; one more tick gives 1.
    return epochTime + std::chrono::duration_cast<Clock::duration>(
                           std::chrono::duration<double>(seconds)) + Clock::duration(1);
}

void LinkClock::advanceTo(uint64_t sample)
{
    if (!isPaced && isRunning)
        epochSample = std::max(epochSample, sample);
}

} // namespace virtual_board
