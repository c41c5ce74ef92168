#pragma once
// The command time of a B210, kept on the host: after set_command_time(t),
// the settings a B210 times are carried out when the device time reaches t,
// in the order they were issued. A B210's radio holds them in a queue in its
// gateware; this board has none, so a worker thread of the device waits for
// the device time and runs them. The worker starts with the first command
// that has to wait, so a device that never times a command runs no thread.

#include <uhd/types/time_spec.hpp>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

namespace vozodud {

class TimedCommands
{
public:
    using Job = std::function<void()>;
    using DeviceNow = std::function<uhd::time_spec_t()>;

    explicit TimedCommands(DeviceNow deviceNow);
    // Drops what is still waiting and joins the worker.
    ~TimedCommands();
    TimedCommands(const TimedCommands&) = delete;
    TimedCommands& operator=(const TimedCommands&) = delete;

    // UHD clears the command time by writing 0.0, as a B210's control core reads it.
    void setCommandTime(const uhd::time_spec_t& time);

    // Runs the job when the command time comes, after every command issued
    // before it; on the caller's thread at once when nothing is timed or
    // waiting, so its errors reach the caller. A job that fails later is
    // reported on standard output.
    void issue(Job job);

    // Returns when the command time comes, after every command issued before
    // it: a read the B210 would make at that time.
    void awaitTurn();

    // Runs the job at a device time, outside the order of the commands: what
    // the board's own hardware would do at that moment.
    void at(const uhd::time_spec_t& due, Job job);

    // Drops every waiting command and alarm and joins the worker. Reads still
    // waiting return at once.
    void stop();

private:
    struct Command
    {
        uhd::time_spec_t due;
        Job job;
    };

    // Whether a command issued now may run at once: nothing timed for the
    // future and nothing ahead of it. Called with the lock held.
    bool runsAtOnce() const;
    void enqueue(Job job); // with the lock held
    void work();
    // The job due at `deviceTime`, taken from its queue; empty when none is.
    Job takeDue(const uhd::time_spec_t& deviceTime);
    // How long to sleep before the next look at the device time; 0: look
    // again at once.
    std::chrono::microseconds sleepBefore(const uhd::time_spec_t& deviceTime) const;
    // Sleeps (or, for 0, only lets go of the lock), noting how late it woke.
    void sleepFor(std::unique_lock<std::mutex>& lock, std::chrono::microseconds sleep);

    const DeviceNow deviceNow;
    mutable std::mutex mutex;
    std::condition_variable wake;
    bool commandTimeSet = false;
    uhd::time_spec_t commandTime{0.0};
    std::deque<Command> commands;
    std::multimap<uhd::time_spec_t, Job> alarms;
    bool running = false; // the worker is carrying out a command
    std::chrono::duration<double, std::micro> recentLateness{0}; // of the worker's wake-ups
    bool stopping = false;
    std::thread worker;
};

} // namespace vozodud
