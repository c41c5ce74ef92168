/*
 * Forwards tuning and DC correction calls to the chip and counts open self-calibration brackets in
 * one mutex-guarded table keyed by chip pointer.
 */
#include "limesuite_compat/chip_calls.hpp"

#include <map>
#include <mutex>

namespace lime_compat {

int TuneRxFilterWithCaching(lime::LMS7002M& chip, double bandwidth)
{
    return chip.TuneRxFilter(bandwidth);
}

int TuneTxFilterWithCaching(lime::LMS7002M& chip, double bandwidth)
{
    return chip.TuneTxFilter(bandwidth);
}

int SetTxDCOffset(lime::LMS7002M& chip, double I, double Q)
{
    return chip.SetDCOffset(true, I, Q);
}

namespace {
std::mutex depthLock;
std::map<const lime::LMS7002M*, size_t>& depths()
{
    // Constructed on first use; callers hold depthLock while using the returned reference.
    static std::map<const lime::LMS7002M*, size_t> table;
    return table;
}
} // namespace

SelfCalState::SelfCalState(lime::LMS7002M* selfCalChip) : chip(selfCalChip)
{
    std::lock_guard<std::mutex> lock(depthLock);
    ++depths()[chip];
}

SelfCalState::~SelfCalState()
{
    std::lock_guard<std::mutex> lock(depthLock);
    auto entry = depths().find(chip);
    // Two nested brackets count 2, then 1, then the entry goes, so closed chips leave nothing
    // behind.
    if (entry != depths().end() && --entry->second == 0)
        depths().erase(entry);
}

size_t SelfCalDepth(const lime::LMS7002M* chip)
{
    std::lock_guard<std::mutex> lock(depthLock);
    // Looking up with find keeps a query from adding an entry.
    auto entry = depths().find(chip);
    return entry == depths().end() ? 0 : entry->second;
}

} // namespace lime_compat
