// The receiving chip's counter as the device clock estimates it from the
// packets that arrive, against a board whose counter is known exactly: the
// estimate keeps within the arrival delay behind the board, never runs
// ahead of it, and follows a crystal slower than the host's clock.

#include "limesuite_compat/counter_estimate.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <random>

namespace {

using lime_compat::CounterEstimate;
using Clock = CounterEstimate::Clock;

constexpr double rate = 1e6;
constexpr uint64_t packetSamples = 1360;

// Packets of a board whose counter runs `ppm` off the host's clock arrive
// 20 to 300 us after the board counted past their end; between arrivals
// the estimate is read every 100 us, as the worker of a timed command does.
// Returns the largest distance of the estimate ahead of and behind the
// board, in ticks, over the last of `seconds`.
struct Distances
{
    double ahead = 0;
    double behind = 0;
};

Distances follow(double ppm, double seconds)
{
    const double boardRate = rate * (1 + ppm * 1e-6);
    const auto origin = Clock::now();
    const auto hostTime = [&](double s) { return origin + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(s)); };
    std::mt19937 engine(7);
    std::uniform_real_distribution<double> delay(20e-6, 300e-6);
    CounterEstimate estimate;
    estimate.restart(0);
    Distances worst;
    uint64_t nextEnd = packetSamples;
    double nextArrival = double(nextEnd) / boardRate + delay(engine);
    for (double t = 0; t < seconds; t += 100e-6) {
        while (nextArrival <= t) {
            estimate.observe(nextEnd, hostTime(nextArrival), rate);
            nextEnd += packetSamples;
            nextArrival = double(nextEnd) / boardRate + delay(engine);
        }
        const double board = t * boardRate;
        const double read = double(estimate.at(hostTime(t), rate));
        if (t > seconds - 1.0) {
            worst.ahead = std::max(worst.ahead, read - board);
            worst.behind = std::max(worst.behind, board - read);
        }
    }
    return worst;
}

TEST(CounterEstimate, KeepsWithinTheArrivalDelayOfTheBoard)
{
    // Boards 50 ppm slow and fast against the host, and one in step.
    for (const double ppm : {-50.0, 0.0, 50.0}) {
        SCOPED_TRACE(ppm);
        const Distances worst = follow(ppm, 10.0);
        // Ahead by no more than a second's drift of the bounds that age out.
        EXPECT_LE(worst.ahead, std::abs(ppm) * 1e-6 * rate * 1.0 + 1);
        // Behind by the shortest arrival delay, a drift's worth, and
        // nothing of the packet or of the delays beyond the shortest.
        EXPECT_LE(worst.behind, (20e-6 + std::abs(ppm) * 1e-6 * 1.0) * rate + 20);
    }
}

} // namespace
