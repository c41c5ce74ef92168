/*
 * Routes each sample transfer to the endpoint of its chip, and keeps the scenario and the stall
 * and unplug switches that the endpoints share. A transfer goes through begin, wait and finish,
 * tied together by a handle whose remainder modulo maxChips names the endpoint. Before a transfer
 * starts, and when a wait calls for it, the chip's registers are read from the board into a
 * ChipState and applied to the endpoint. Stream control, scenario changes and faults are handed
 * down to the endpoints too.
 */
#include "virtual_board/sample_link.hpp"

#include "virtual_board/board.hpp"
#include "virtual_board/link_clock.hpp"
#include "virtual_board/link_endpoint.hpp"
#include "virtual_board/scenario_environment.hpp"
#include "virtual_board/tsp_mixer.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <stdexcept>
#include <thread>

namespace virtual_board {
namespace {

using Clock = LinkClock::Clock;

// Size of the endpoint array and also the divisor that turns a transfer handle back into a chip
// index, so both uses must keep the same number.
constexpr size_t maxChips = 8;
// Transfers the host may keep queued per direction (LimeSuite sizes its ring by it).
constexpr int transferSlots = 16;
// A dead link fails at once; pausing a little keeps a host that retries in
// a tight loop from eating a core.
constexpr auto unpluggedRetryPause = std::chrono::milliseconds(1);

ChipState readChipState(const Board& board, size_t chip)
{
    const RegisterReader read = [&](uint16_t address, int bank) {
        return board.chipRegister(chip, address, bank);
    };
    ChipState state;
    // A value of 3 gives two channels, while 0, 1 and 2 all give one. With 2 only the upper enable
    // bit is set, so the single channel is taken from side 1.
    const unsigned enables = board.fpgaRegister(chip, 0x0007) & 3; // channel enables
    state.channelCount = enables == 3 ? 2 : 1;
    if (enables == 2)
        state.sides[0] = 1;
    // Only the value 2 in the low two bits selects 12-bit samples; 0, 1 and 3 all give 16-bit
    // ones.
    state.width = (board.fpgaRegister(chip, 0x0008) & 3) == 2 ? packet::SampleWidth::bits12
                                                              : packet::SampleWidth::bits16;
    for (int side = 0; side < 2; ++side)
    {
        state.chains[side] = readReceiveChain(read, side);
        state.transmitShiftHz[side] = mixerShiftHz(read, true, side);
    }
    state.linkRateHz = linkSampleRateHz(read, false);
    return state;
}

// Throws on the first bad value. NaN compares false with everything, so the sign test alone would
// let it through; the isfinite tests catch it.
void validate(const Scenario& scenario)
{
    for (const Carrier& c : scenario.carriers)
        if (!std::isfinite(c.frequencyHz) || !std::isfinite(c.levelDbfs) || c.frequencyHz < 0)
            throw std::invalid_argument("virtual board: a carrier needs a finite, non-negative "
                                        "frequency and a finite level");
    if (!std::isfinite(scenario.noiseFloorDbfs))
        throw std::invalid_argument("virtual board: the noise floor must be a finite level in dBFS");
}

} // namespace

struct SampleLink::Impl
{
    explicit Impl(Board& b) : board(b), scenario(environmentScenario())
    {
        // Runs before the SampleLink constructor attaches the endpoints, so each one already holds
        // a scenario, at revision 1, by then.
        for (auto& ep : endpoints)
            ep.setScenario(scenario, revision, Clock::now());
    }

    // Null for an index outside the array or beyond the chips this board has. The array always
    // holds maxChips endpoints, however few chips there are.
    Endpoint* endpoint(int ep)
    {
        if (ep < 0 || size_t(ep) >= maxChips || size_t(ep) >= board.chipCount())
            return nullptr;
        return &endpoints[size_t(ep)];
    }

    // Handle 19 belongs to endpoint 19 % 8 = 3. A negative handle, such as the -1 of a failed
    // begin, gives null.
    Endpoint* endpointOf(int handle)
    {
        return handle < 0 ? nullptr : endpoint(handle % int(maxChips));
    }

    // Register state is read with none of our locks held (see the header).
    void refresh(int ep)
    {
        // The index is not checked here: callers must have passed it through endpoint() or
        // endpointOf() first.
        Endpoint& e = endpoints[size_t(ep)];
        // Taken before the registers are read, so the time given to applyState is never later than
        // the state it labels.
        const auto readAt = Clock::now();
        if (!e.needsState(readAt))
            return;
        const ChipState state = readChipState(board, size_t(ep));
        e.applyState(state, readAt);
    }

    bool dead() const { return unplugged.load(); }

    // The endpoint a transfer may start on, its chip state brought up to
    // date: null for a bad endpoint or buffer, and for a board that is gone,
    // after a pause that keeps LimeSuite's retry loop from spinning.
    Endpoint* transferEndpoint(int ep, const void* buffer)
    {
        Endpoint* e = endpoint(ep);
        if (!e || !buffer)
            return nullptr;
        // Tested before refresh(), so a dead link costs the pause but no register reads.
        if (dead())
        {
            std::this_thread::sleep_for(unpluggedRetryPause);
            return nullptr;
        }
        refresh(ep);
        return e;
    }

    Board& board;
    // Guards scenario and revision, which have to change together.
    mutable std::mutex scenarioMutex;
    Scenario scenario;
    unsigned revision = 1;
    // Atomic because the setters write both flags without taking a lock.
    std::atomic<bool> stalled{false};
    std::atomic<bool> unplugged{false};
    std::array<Endpoint, maxChips> endpoints;
};

SampleLink::SampleLink(Board& board) : impl(std::make_unique<Impl>(board))
{
    // Passing maxChips here lets the endpoint number its handles in the way endpointOf() takes
    // them apart.
    for (size_t i = 0; i < maxChips; ++i)
        impl->endpoints[i].attach(int(i), int(maxChips), impl->stalled, impl->unplugged);
}

SampleLink::~SampleLink() = default;

int SampleLink::ResetStreamBuffers()
{
    for (auto& ep : impl->endpoints)
        ep.resetBuffersIfIdle(Clock::now());
    return 0;
}

int SampleLink::GetBuffersCount() const { return transferSlots; }

// Any positive size is accepted as it is; zero and negative ones become 1.
int SampleLink::CheckStreamSize(int size) const { return std::max(size, 1); }

int SampleLink::BeginDataReading(char* buffer, uint32_t length, int ep)
{
    Endpoint* e = impl->transferEndpoint(ep, buffer);
    return e ? e->beginRead(buffer, length) : -1;
}

bool SampleLink::WaitForReading(int contextHandle, unsigned int timeout_ms)
{
    Endpoint* e = impl->endpointOf(contextHandle);
    if (!e)
        return false;
    // Fixed once as a point in time, so whatever the refreshes during the wait take counts against
    // the timeout.
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    return e->waitRead(contextHandle, deadline, [&] { impl->refresh(contextHandle % int(maxChips)); });
}

// The buffer and length were given to the endpoint at the begin call, so they are ignored here and
// the handle alone finds the transfer. A bad handle yields 0.
int SampleLink::FinishDataReading(char*, uint32_t, int contextHandle)
{
    Endpoint* e = impl->endpointOf(contextHandle);
    return e ? e->finishRead(contextHandle) : 0;
}

void SampleLink::AbortReading(int ep)
{
    if (Endpoint* e = impl->endpoint(ep))
        e->abortReads();
}

int SampleLink::BeginDataSending(const char* buffer, uint32_t length, int ep)
{
    Endpoint* e = impl->transferEndpoint(ep, buffer);
    return e ? e->beginWrite(reinterpret_cast<const uint8_t*>(buffer), length, Clock::now()) : -1;
}

bool SampleLink::WaitForSending(int contextHandle, uint32_t timeout_ms)
{
    Endpoint* e = impl->endpointOf(contextHandle);
    if (!e)
        return false;
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    return e->waitWrite(contextHandle, deadline, [&] { impl->refresh(contextHandle % int(maxChips)); });
}

int SampleLink::FinishDataSending(const char*, uint32_t, int contextHandle)
{
    Endpoint* e = impl->endpointOf(contextHandle);
    return e ? e->finishWrite(contextHandle) : 0;
}

void SampleLink::AbortSending(int ep)
{
    if (Endpoint* e = impl->endpoint(ep))
        e->abortWrites();
}

int SampleLink::ReceiveData(char* buffer, int length, int ep, int timeout_ms)
{
    // A negative length becomes 0 before the cast; -1 would otherwise turn into 4294967295.
    const int handle = BeginDataReading(buffer, uint32_t(std::max(length, 0)), ep);
    if (handle < 0)
        return -1;
    // The outcome of the wait is not looked at: the transfer is finished either way, and what
    // finishRead reports is the result, after a timeout too.
    WaitForReading(handle, unsigned(std::max(timeout_ms, 0)));
    return FinishDataReading(buffer, uint32_t(length), handle);
}

int SampleLink::SendData(const char* buffer, int length, int ep, int timeout_ms)
{
    const int handle = BeginDataSending(buffer, uint32_t(std::max(length, 0)), ep);
    if (handle < 0)
        return -1;
    if (!WaitForSending(handle, uint32_t(std::max(timeout_ms, 0))))
    {
        // After a timeout the handle is still finished, but its result is dropped and the caller
        // gets 0.
        FinishDataSending(buffer, uint32_t(length), handle);
        return 0;
    }
    return FinishDataSending(buffer, uint32_t(length), handle);
}

void SampleLink::onStreamControl(size_t chip, bool running)
{
    // Checks against the board's chip count and not just the array, because refresh() reads that
    // chip's registers.
    if (!impl->endpoint(int(chip)))
        return;
    // The counter runs at the rate the registers set now: read as late as
    // the first transfer, the registers of the last stream would pace it
    // until then, and after a rate change it would run that far off.
    if (running)
        impl->refresh(int(chip));
    impl->endpoints[chip].setRunning(running, Clock::now());
}

void SampleLink::onTimestampReset(size_t chip)
{
    if (chip < maxChips)
        impl->endpoints[chip].resetTimestamp(Clock::now());
}

// Passes on only the time of the write. The registers are read later, by refresh(), so nothing
// here calls back into the board.
void SampleLink::onChipWrite(size_t chip)
{
    if (chip < maxChips)
        impl->endpoints[chip].noteChipWrite(Clock::now());
}

void SampleLink::setScenario(const Scenario& scenario)
{
    // Comes before any change, so a scenario that throws leaves the current one in force
    // everywhere.
    validate(scenario);
    unsigned revision;
    {
        std::lock_guard<std::mutex> lock(impl->scenarioMutex);
        impl->scenario = scenario;
        // The local copy keeps this scenario paired with its own number once the lock is released,
        // even if another call raises the revision meanwhile.
        revision = ++impl->revision;
    }
    for (auto& ep : impl->endpoints)
        ep.setScenario(scenario, revision, Clock::now());
}

Scenario SampleLink::scenario() const
{
    std::lock_guard<std::mutex> lock(impl->scenarioMutex);
    return impl->scenario;
}

void SampleLink::dropReceivePackets(size_t chip, unsigned packets)
{
    // The three counts are receive packets to lose, reads to fail and writes to fail; each of
    // these methods fills in just its own.
    if (chip < maxChips)
        impl->endpoints[chip].armFaults(packets, 0, 0);
}

void SampleLink::failReads(size_t chip, unsigned transfers)
{
    if (chip < maxChips)
        impl->endpoints[chip].armFaults(0, transfers, 0);
}

void SampleLink::failWrites(size_t chip, unsigned transfers)
{
    if (chip < maxChips)
        impl->endpoints[chip].armFaults(0, 0, transfers);
}

void SampleLink::setStalled(bool stalled)
{
    // The flag is set before the endpoints are woken, so that a waiter that wakes finds the new
    // value. setUnplugged() keeps the same order.
    impl->stalled = stalled;
    for (auto& ep : impl->endpoints)
        ep.wake();
}

void SampleLink::holdTransmit(size_t chip, bool held)
{
    if (chip < maxChips)
        impl->endpoints[chip].holdTransmit(held, Clock::now());
}

void SampleLink::delayReceive(size_t chip, std::chrono::microseconds latency)
{
    if (chip < maxChips)
        impl->endpoints[chip].delayReceive(latency);
}

void SampleLink::setUnplugged(bool unplugged)
{
    impl->unplugged = unplugged;
    for (auto& ep : impl->endpoints)
        ep.wake();
}

bool SampleLink::unplugged() const { return impl->dead(); }

void SampleLink::clearFaults()
{
    impl->stalled = false;
    impl->unplugged = false;
    for (auto& ep : impl->endpoints)
    {
        ep.disarmFaults();
        ep.holdTransmit(false, Clock::now());
    }
}

LinkCounters SampleLink::counters(size_t chip) const
{
    // A chip index past the array gives counters that are all zero, not an error.
    return chip < maxChips ? impl->endpoints[chip].counters(Clock::now()) : LinkCounters{};
}

void SampleLink::resetCounters()
{
    for (auto& ep : impl->endpoints)
        ep.resetCounters();
}

uint64_t SampleLink::sampleCounter(size_t chip) const
{
    return chip < maxChips ? impl->endpoints[chip].sampleCounter(Clock::now()) : 0;
}

} // namespace virtual_board
