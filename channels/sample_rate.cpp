// Sample rates: a power-of-two decimation or interpolation of the chip's
// TSP clock, and in common-clock mode a clock generator frequency planned so
// that both directions of a channel can be met.

#include "device/messages.hpp"
#include "device/vozodud_impl.hpp"
#include "limesuite_compat/chip_calls.hpp"

#include <uhd/exception.hpp>

#include <algorithm>
#include <cmath>

namespace {

constexpr int factors[] = {2, 4, 8, 16, 32};
constexpr int factorsDescending[] = {32, 16, 8, 4, 2};
constexpr double maxClockGenerator = 640e6;
constexpr double excludedBandLow = 450e6;
constexpr double excludedBandHigh = 491.5e6;
constexpr double transmitTolerance = 10.0;
constexpr double minOfferedRate = 1e5;
constexpr double maxOfferedRate = 6.5e7;

bool inExcludedBand(double clock)
{
    return clock > excludedBandLow && clock < excludedBandHigh;
}

// The chip's code for a factor: 2, 4, 8, 16, 32 become 0 to 4.
uint8_t factorCode(int factor)
{
    return static_cast<uint8_t>(std::lround(std::log2(factor)) - 1);
}

// The recorded factor of a channel, or the fallback when none is recorded
// yet (the very first rate of a channel, set before the other direction).
int recordedFactor(const std::map<size_t, int>& factorsByChannel, size_t channel, int fallback)
{
    const auto found = factorsByChannel.find(channel);
    return found == factorsByChannel.end() ? fallback : found->second;
}

bool rateSet(const std::map<size_t, bool>& rateSetByChannel, size_t channel)
{
    const auto found = rateSetByChannel.find(channel);
    return found != rateSetByChannel.end() && found->second;
}

} // namespace

void vozodud_impl::setSampleRate(uhd::direction_t direction, size_t channel, double rate)
{
    // A rate that is not a positive finite number has no factor: refuse it
    // before the chip is touched.
    if (!std::isfinite(rate) || rate <= 0.0)
        throw uhd::value_error(vozodud::formatText(
            "Tamrix::setSampleRate(%g) -- rate must be a positive finite number", rate));

    std::lock_guard<std::recursive_mutex> lock(*deviceLock);
    auto* chip = getRFIC(channel);
    lime_compat::SelfCalState selfCalibration(chip);

    const bool transmit = direction == uhd::TX_DIRECTION;
    // The clock generator is per chip: the channel's own one feeds its TSP.
    const double cgen = chip->GetFrequencyCGEN();
    const double ratio = cgen / chip->GetReferenceClk_TSP(transmit);
    double newCgen = cgen;

    if (autoTickRate) {
        double rxRate = rate;
        double txRate = rate;
        if (transmit && rateSet(rxRateSet, channel))
            rxRate = getSampleRate(uhd::RX_DIRECTION, channel);
        if (!transmit && rateSet(txRateSet, channel))
            txRate = getSampleRate(uhd::TX_DIRECTION, channel);
        const int rxRatio = static_cast<int>(cgen / chip->GetReferenceClk_TSP(false));
        const int txRatio = static_cast<int>(cgen / chip->GetReferenceClk_TSP(true));
        int decimation = 0;
        int interpolation = 0;
        newCgen = findCommonClock(rxRatio, txRatio, rxRate, txRate, decimation, interpolation);
        decimations[channel] = decimation;
        interpolations[channel] = interpolation;
    }

    const double tsp = newCgen / ratio;
    const double rawFactor = tsp / rate;
    // Compared as a double: a vanishing rate gives an infinite raw factor.
    const double exponent = std::trunc(std::log2(rawFactor) + 0.5);
    if (exponent < 1)
        throw uhd::runtime_error(
            vozodud::formatText("Tamrix::setSampleRate(%g) -- rate too high", rate));
    if (exponent > 5)
        throw uhd::runtime_error(
            vozodud::formatText("Tamrix::setSampleRate(%g) -- rate too low", rate));
    const int factor = 1 << static_cast<int>(exponent);
    if (std::fabs(rawFactor - factor) > 0.01)
        vozodud::writeLine(vozodud::formatText("Tamrix::setSampleRate(): not a power of two "
                                               "factor.\nTSP Rate = %g MHZ, Requested rate = "
                                               "%g MHz.\n",
            tsp / 1e6, rate / 1e6));

    if (transmit) {
        txRateSet[channel] = true;
        interpolations[channel] = factor;
    } else {
        rxRateSet[channel] = true;
        decimations[channel] = factor;
    }

    const int interpolation = recordedFactor(interpolations, channel, factor);
    const int decimation = recordedFactor(decimations, channel, factor);
    if (chip->SetInterfaceFrequency(newCgen, factorCode(interpolation), factorCode(decimation)) != 0)
        vozodud::writeLine("SetInterfaceFrequency Failed.");

    const double rxActual = chip->GetSampleRate(false, chip->GetActiveChannel(true));
    const double txActual = chip->GetSampleRate(true, chip->GetActiveChannel(true));
    if (connection->UpdateExternalDataRate(chip->GetActiveChannelIndex(true), txActual, rxActual)
        != 0)
        vozodud::writeLine("UpdateExternalDataRate Failed.");
}

double vozodud_impl::getSampleRate(uhd::direction_t direction, size_t channel)
{
    std::lock_guard<std::recursive_mutex> lock(*deviceLock);
    auto* chip = getRFIC(channel);
    return chip->GetSampleRate(direction == uhd::TX_DIRECTION, chip->GetActiveChannel(true));
}

uhd::meta_range_t vozodud_impl::getSampleRateRange(uhd::direction_t direction, size_t channel)
{
    std::lock_guard<std::recursive_mutex> lock(*deviceLock);
    auto* chip = getRFIC(channel);

    const bool transmit = direction == uhd::TX_DIRECTION;
    const double cgen = chip->GetFrequencyCGEN();
    const double txRatio = cgen / chip->GetReferenceClk_TSP(true);
    const double rxRatio = cgen / chip->GetReferenceClk_TSP(false);
    const double tsp = chip->GetReferenceClk_TSP(transmit);

    std::vector<double> candidates;
    const auto keepOffered = [&candidates](double candidate) {
        if (candidate >= minOfferedRate && candidate <= maxOfferedRate)
            candidates.push_back(candidate);
    };
    if (!autoTickRate) {
        for (const int factor : factorsDescending)
            candidates.push_back(tsp / factor);
    } else if (!transmit && rateSet(txRateSet, channel)) {
        const double txRate = getSampleRate(uhd::TX_DIRECTION, channel);
        for (const int interpolation : factorsDescending) {
            const double clock = interpolation * txRate * txRatio;
            if (clock > maxClockGenerator || inExcludedBand(clock))
                continue;
            for (const int decimation : factorsDescending)
                keepOffered(clock / (decimation * rxRatio));
        }
    } else if (transmit && rateSet(rxRateSet, channel)) {
        const double rxRate = getSampleRate(uhd::RX_DIRECTION, channel);
        for (const int decimation : factorsDescending) {
            const double clock = decimation * rxRate * rxRatio;
            for (const int interpolation : factorsDescending)
                keepOffered(clock / (interpolation * txRatio));
        }
    } else {
        candidates = {minOfferedRate, maxOfferedRate};
    }

    std::sort(candidates.begin(), candidates.end());
    uhd::meta_range_t range;
    for (const double candidate : candidates)
        range.push_back(uhd::range_t(candidate));
    if (range.empty())
        range.push_back(uhd::range_t(0.0));
    return range;
}

double vozodud_impl::findCommonClock(int rxRatio, int txRatio, double rxRate, double txRate,
    int& decimation, int& interpolation)
{
    double best = 0.0;
    for (const int d : factors) {
        const double clock = d * rxRate * rxRatio;
        if (clock > maxClockGenerator || inExcludedBand(clock) || clock < best)
            continue;
        for (const int i : factors) {
            if (std::fabs(clock / (i * txRatio) - txRate) < transmitTolerance) {
                best = clock;
                decimation = d;
                interpolation = i;
            }
        }
    }
    if (best != 0.0)
        return best;
    vozodud::writeLine(vozodud::formatText(
        "Tamrix::setSampleRate(Rx %g MHz, Tx %g MHz) Failed -- no common clock rate.\n",
        rxRate / 1e6, txRate / 1e6));
    throw uhd::runtime_error("Tamrix::setSampleRate() -- no common clock rate");
}
