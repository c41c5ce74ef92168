// The properties whose writes a B210 carries out at the command time: each
// channel's frequencies, gains, antenna and bandwidth, and the front-panel
// GPIO; and the reads of the device time, which a B210 answers at the command
// time. Once the tree is built, each such property is taken out and put back
// wrapped, its own publisher and subscribers untouched inside, so the
// handlers behind them know nothing of the command time.

#include "device/vozodud_impl.hpp"

#include <uhd/exception.hpp>
#include <uhd/property_tree.hpp>

#include <cmath>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace {

const uhd::fs_path mbPath = "/mboards/0";

// What a setting will be once its waiting writes are carried out. UHD reads a
// setting back right after writing it (a tune writes the front end's
// frequency, reads it back and computes the DSP's from it), and a B210
// answers with the value the write will give, not the one it replaces.
template <typename T>
class PendingValue
{
public:
    void hold(const T& value)
    {
        std::lock_guard<std::mutex> lock(mutex);
        latest = value;
        ++waiting;
    }
    void release()
    {
        std::lock_guard<std::mutex> lock(mutex);
        --waiting;
    }
    T valueOr(const uhd::property<T>& current)
    {
        {
            std::lock_guard<std::mutex> lock(mutex);
            if (waiting > 0)
                return latest;
        }
        return current.get();
    }

private:
    std::mutex mutex;
    T latest{};
    int waiting = 0;
};

// A write carried out later is read back meanwhile as the value it will
// give; one no handler takes (a number that is not a number) would read
// back as that until it failed on the worker, so it fails here, at once.
template <typename T>
void refuseUnusable(const uhd::fs_path&, const T&)
{
}

template <>
void refuseUnusable<double>(const uhd::fs_path& path, const double& value)
{
    if (std::isnan(value))
        throw uhd::value_error("Tamrix::" + std::string(path) + "(nan) -- not a number");
}

template <typename T>
void timeWrites(uhd::property_tree& tree, const uhd::fs_path& path, vozodud::TimedCommands& timed)
{
    const std::shared_ptr<uhd::property<T>> inner = tree.pop<T>(path);
    const auto pending = std::make_shared<PendingValue<T>>();
    tree.create<T>(path)
        .set_publisher([inner, pending] { return pending->valueOr(*inner); })
        .add_desired_subscriber([inner, pending, &timed, path](const T& value) {
            refuseUnusable(path, value);
            pending->hold(value);
            timed.issue([inner, pending, value] {
                struct Release
                {
                    PendingValue<T>& pending;
                    ~Release() { pending.release(); }
                } release{*pending};
                inner->set(value);
            });
        });
}

template <typename T>
void timeReads(uhd::property_tree& tree, const uhd::fs_path& path, vozodud::TimedCommands& timed)
{
    const std::shared_ptr<uhd::property<T>> inner = tree.pop<T>(path);
    tree.create<T>(path)
        .set_publisher([inner, &timed] {
            timed.awaitTurn();
            return inner->get();
        })
        .add_desired_subscriber([inner](const T& value) { inner->set(value); });
}

} // namespace

void vozodud_impl::initTimedProperties()
{
    for (size_t channel = 0; channel < channelCount(); ++channel) {
        for (const char* prefix : {"rx", "tx"}) {
            const std::string side = prefix;
            timeWrites<double>(*_tree, mbPath / (side + "_dsps") / channel / "freq/value", timedCommands);
            const uhd::fs_path fe = mbPath / "dboards" / dboardSlot(channel)
                                    / (side + "_frontends") / frontendName(channel);
            timeWrites<double>(*_tree, fe / "freq/value", timedCommands);
            for (const std::string& gain : _tree->list(fe / "gains"))
                timeWrites<double>(*_tree, fe / "gains" / gain / "value", timedCommands);
            timeWrites<std::string>(*_tree, fe / "antenna/value", timedCommands);
            timeWrites<double>(*_tree, fe / "bandwidth/value", timedCommands);
        }
    }

    const uhd::fs_path gpio = mbPath / "gpio/FP0";
    for (const char* attribute : {"CTRL", "DDR"})
        timeWrites<std::vector<std::string>>(*_tree, gpio / attribute, timedCommands);
    for (const char* attribute : {"OUT", "ATR_0X", "ATR_RX", "ATR_TX", "ATR_XX"})
        timeWrites<uint32_t>(*_tree, gpio / attribute, timedCommands);

    timeReads<uhd::time_spec_t>(*_tree, mbPath / "time/now", timedCommands);
    timeReads<uhd::time_spec_t>(*_tree, mbPath / "time/pps", timedCommands);
}
