#include "device/timed_commands.hpp"

#include "device/messages.hpp"

#include <algorithm>
#include <exception>
#include <future>
#include <memory>

#include <sys/prctl.h>

namespace vozodud {
namespace {

// The device time is read again this often in the last stretch before a
// command's time, and the last sleep ends where the time is due. Each read
// while the board streams also tells the device clock where the board is
// (limesuite_compat/counter_estimate.hpp), so the stretch spans a few of
// the library's transfers at the lowest rates.
constexpr std::chrono::microseconds finalStep{50};
// Until then the worker sleeps, waking this long before the time is due
// and at least this often, so a device time set meanwhile is seen.
constexpr std::chrono::microseconds finalStretch{5000};
constexpr std::chrono::microseconds longestSleep{20000};
// The kernel may let a timed sleep run this much longer (50 us unless set):
// it adds to how late every command runs.
constexpr unsigned long wakeUpSlackNs = 1000;
// A sleep ends late by the time the host takes to give the worker a core
// again: some 10 us on an idle host, milliseconds on a loaded one. The
// worker ends its last sleep that much before the time is due, twice what
// its recent sleeps overran, and spins the rest; the spin is bounded, so a
// host that loaded costs at most this much of a core per command.
constexpr std::chrono::microseconds longestSpin{3000};
// How fast the memory of a late wake-up fades: per wake-up, so over about
// a second at the slowest polling.
constexpr double latenessFading = 0.98;

void runReporting(const TimedCommands::Job& job, const uhd::time_spec_t& ranAt)
{
    try {
        job();
    } catch (const std::exception& e) {
        writeLine(formatText("Tamrix::TimedCommands() command run at %.6f s failed: %s",
            ranAt.get_real_secs(), e.what()));
    } catch (...) {
        // Whatever a handler throws must not end the application's process
        // from the worker's thread.
        writeLine(formatText("Tamrix::TimedCommands() command run at %.6f s failed", ranAt.get_real_secs()));
    }
}

} // namespace

TimedCommands::TimedCommands(DeviceNow deviceNow) : deviceNow(std::move(deviceNow)) {}

TimedCommands::~TimedCommands()
{
    stop();
}

void TimedCommands::setCommandTime(const uhd::time_spec_t& time)
{
    std::lock_guard<std::mutex> lock(mutex);
    commandTimeSet = time != uhd::time_spec_t(0.0);
    commandTime = time;
}

bool TimedCommands::runsAtOnce() const
{
    if (!commands.empty() || running)
        return false;
    return !commandTimeSet || commandTime <= deviceNow();
}

void TimedCommands::enqueue(Job job)
{
    commands.push_back({commandTimeSet ? commandTime : uhd::time_spec_t(0.0), std::move(job)});
    if (!worker.joinable())
        worker = std::thread(&TimedCommands::work, this);
    wake.notify_all();
}

void TimedCommands::issue(Job job)
{
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (stopping)
            return;
        if (!runsAtOnce()) {
            enqueue(std::move(job));
            return;
        }
    }
    job();
}

void TimedCommands::awaitTurn()
{
    // The job owns the promise: a device going away drops the job, which
    // breaks the promise and so wakes the reader.
    auto turn = std::make_shared<std::promise<void>>();
    std::future<void> reached = turn->get_future();
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (stopping || runsAtOnce())
            return;
        enqueue([turn] { turn->set_value(); });
    }
    reached.wait();
}

void TimedCommands::at(const uhd::time_spec_t& due, Job job)
{
    std::lock_guard<std::mutex> lock(mutex);
    if (stopping)
        return;
    alarms.emplace(due, std::move(job));
    if (!worker.joinable())
        worker = std::thread(&TimedCommands::work, this);
    wake.notify_all();
}

void TimedCommands::stop()
{
    std::deque<Command> dropped;
    std::multimap<uhd::time_spec_t, Job> droppedAlarms;
    {
        std::lock_guard<std::mutex> lock(mutex);
        stopping = true;
        wake.notify_all();
    }
    if (worker.joinable())
        worker.join();
    {
        std::lock_guard<std::mutex> lock(mutex);
        dropped.swap(commands);
        droppedAlarms.swap(alarms);
    }
    // Destroyed here, outside the lock: a dropped read's promise wakes its reader.
}

TimedCommands::Job TimedCommands::takeDue(const uhd::time_spec_t& deviceTime)
{
    Job job;
    if (!alarms.empty() && alarms.begin()->first <= deviceTime) {
        job = std::move(alarms.begin()->second);
        alarms.erase(alarms.begin());
    } else if (!commands.empty() && commands.front().due <= deviceTime) {
        job = std::move(commands.front().job);
        commands.pop_front();
    }
    return job;
}

std::chrono::microseconds TimedCommands::sleepBefore(const uhd::time_spec_t& deviceTime) const
{
    uhd::time_spec_t next = commands.empty() ? alarms.begin()->first : commands.front().due;
    if (!alarms.empty())
        next = std::min(next, alarms.begin()->first);
    const double seconds = (next - deviceTime).get_real_secs();
    const auto remaining = std::chrono::microseconds(static_cast<long long>(seconds * 1e6));
    const auto spin = std::min(longestSpin,
        std::max(finalStep, std::chrono::microseconds(static_cast<long long>(2 * recentLateness.count()))));
    if (remaining <= spin)
        return std::chrono::microseconds(0);
    if (remaining <= finalStretch)
        return std::min(remaining - spin, finalStep);
    return std::min(remaining - finalStretch, longestSleep);
}

void TimedCommands::sleepFor(std::unique_lock<std::mutex>& lock, std::chrono::microseconds sleep)
{
    if (sleep.count() == 0) {
        // Spinning: a command issued meanwhile still gets the lock.
        lock.unlock();
        lock.lock();
        return;
    }
    const auto start = std::chrono::steady_clock::now();
    if (wake.wait_for(lock, sleep) != std::cv_status::timeout)
        return;
    const std::chrono::duration<double, std::micro> overran = std::chrono::steady_clock::now() - start - sleep;
    recentLateness = std::max(overran, recentLateness * latenessFading);
}

void TimedCommands::work()
{
    prctl(PR_SET_TIMERSLACK, wakeUpSlackNs);
    std::unique_lock<std::mutex> lock(mutex);
    while (!stopping) {
        if (commands.empty() && alarms.empty()) {
            wake.wait(lock);
            continue;
        }
        const uhd::time_spec_t deviceTime = deviceNow();
        Job job = takeDue(deviceTime);
        if (!job) {
            sleepFor(lock, sleepBefore(deviceTime));
            continue;
        }
        running = true;
        lock.unlock();
        runReporting(job, deviceTime);
        job = nullptr;
        lock.lock();
        running = false;
    }
}

} // namespace vozodud
