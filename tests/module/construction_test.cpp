// Making and releasing the device on both virtual boards: what construction
// prints, what the device arguments change, how each failure is reported,
// and what the chips are left with.

#include "module/address_conversion.hpp"
#include "module/entry_points.hpp"
#include "tests/support/device_fixture.hpp"
#include "tests/support/text_search.hpp"

#include <ConnectionHandle.h>
#include <LMS7002M.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <uhd/exception.hpp>

#include <complex>
#include <functional>
#include <memory>

namespace {

using namespace vozodud_test;
using testing::HasSubstr;
using testing::StartsWith;

// Construction is driven here step by step, so each test makes its own device.
class Construction : public BoardFixture
{
protected:
    // GoogleTest calls this before it destroys the fixture, also when a failed ASSERT has ended
    // the test body early, so the device is released while the board's fixture is still whole.
    void TearDown() override { device.reset(); }

    // Makes the device through UHD, as an application does.
    CapturedCall make(const std::string& extraArgs = "")
    {
        // Releases the previous device first. The assignment below would drop it only once the new
        // one had been made, so both would claim the board at the same time. It also leaves the
        // pointer null when making throws, which the bad clock test checks.
        device.reset();
        // An exception does not leave this call: it comes back as the result's error beside the
        // printed text. Callers must therefore look at the error before they use the device.
        return captureStdout([&] { device = uhd::device::make(args(extraArgs), uhd::device::USRP); });
    }

    // Null when no device was made. The result shares ownership, so a caller that keeps it also
    // keeps the device alive after the fixture's pointer is reset.
    std::shared_ptr<vozodud_impl> impl() const
    {
        return std::dynamic_pointer_cast<vozodud_impl>(device);
    }

    uhd::device::sptr device;
};

TEST_P(Construction, DefaultArgumentsGiveTenMegasamplesOnEveryChannel)
{
    const auto made = make();
    ASSERT_FALSE(made.error) << errorText(made.error);
    EXPECT_THAT(made.output, StartsWith("Using Tamrix\n"));
    // The check above only proves that the greeting comes first; this one rules out a second
    // greeting later in the output.
    EXPECT_EQ(countOf(made.output, "Using Tamrix"), 1u);
    EXPECT_THAT(made.output, testing::Not(HasSubstr("Tamrix::setSampleRate")));

    auto tree = device->get_tree();
    EXPECT_EQ(tree->access<double>("/mboards/0/tick_rate").get(), 80e6);
    EXPECT_TRUE(tree->access<bool>("/mboards/0/auto_tick_rate").get());
    EXPECT_EQ(tree->list("/mboards/0/rx_dsps").size(), channelCount());
    EXPECT_EQ(tree->list("/mboards/0/tx_dsps").size(), channelCount());
    for (size_t channel = 0; channel < channelCount(); ++channel) {
        const std::string n = std::to_string(channel);
        EXPECT_DOUBLE_EQ(tree->access<double>("/mboards/0/rx_dsps/" + n + "/rate/value").get(), 10e6) << n;
        EXPECT_DOUBLE_EQ(tree->access<double>("/mboards/0/tx_dsps/" + n + "/rate/value").get(), 10e6) << n;
        // Two neighbouring channels share a chip, so each chip is asked twice here. This is the
        // default that the ignore-cal-file test sees reversed.
        EXPECT_TRUE(impl()->getRFIC(channel)->IsValuesCacheEnabled()) << n;
    }
}

TEST_P(Construction, MasterClockRateSetsTickRateAndTheFirstRates)
{
    struct Case
    {
        std::string args;
        double tickRate;
        double sampleRate; // what the chips run at afterwards: an eighth of the clock
    };
    const Case cases[] = {
        {"master_clock_rate=61.44e6", 61.44e6, 7.68e6},
        {"master_clock_rate=80e6", 80e6, 10e6},
        {"master_clock_rate=40000000", 40e6, 5e6},
        {"master_clock_rate=20e6", 20e6, 2.5e6},
        {"master_clock_rate=200e6", 200e6, 25e6},
    };
    // The cases share one test body, but every pass gets a new device, because make releases the
    // one before.
    for (const auto& c : cases) {
        const auto made = make(c.args);
        ASSERT_FALSE(made.error) << c.args << ": " << errorText(made.error);
        auto tree = device->get_tree();
        EXPECT_DOUBLE_EQ(tree->access<double>("/mboards/0/tick_rate").get(), c.tickRate) << c.args;
        // Naming a clock turns the automatic choice off, even at 80e6, which is also the default;
        // without the argument the flag is true.
        EXPECT_FALSE(tree->access<bool>("/mboards/0/auto_tick_rate").get()) << c.args;
        for (size_t channel = 0; channel < channelCount(); ++channel) {
            const std::string n = std::to_string(channel);
            // The tick rate above must come back as given, but the sample rate is what the chip
            // reports, so it may be off by up to 1 Hz.
            EXPECT_NEAR(tree->access<double>("/mboards/0/rx_dsps/" + n + "/rate/value").get(),
                c.sampleRate, 1.0)
                << c.args << " channel " << n;
            EXPECT_NEAR(tree->access<double>("/mboards/0/tx_dsps/" + n + "/rate/value").get(),
                c.sampleRate, 1.0)
                << c.args << " channel " << n;
        }
    }
}

TEST_P(Construction, IgnoreCalFileSwitchesTheCalibrationCacheOffWhateverItsValue)
{
    // Only the presence of the key counts: the bare key, 0 and 1 must all act alike, so a value of
    // 0 does not bring the cache back.
    for (const std::string extra : {"ignore-cal-file", "ignore-cal-file=0", "ignore-cal-file=1"}) {
        const auto made = make(extra);
        ASSERT_FALSE(made.error) << extra << ": " << errorText(made.error);
        // Steps by two because channels 0 and 1 sit on one chip and 2 and 3 on the next: one look
        // per chip is enough.
        for (size_t channel = 0; channel < channelCount(); channel += 2)
            EXPECT_FALSE(impl()->getRFIC(channel)->IsValuesCacheEnabled()) << extra;
    }
}

TEST_P(Construction, BadMasterClockRateFailsAfterTheGreeting)
{
    struct Case
    {
        std::string args;
        std::string error;
    };
    // The first two fail while the text is turned into a number, the others when the number is
    // checked. The expected messages carry the number in default stream formatting, so 650e6
    // appears as 6.5e+08 and 50e3 as 50000.
    const Case cases[] = {
        {"master_clock_rate=61.44e6abc", "cannot cast master_clock_rate = 61.44e6abc"},
        {"master_clock_rate=fast", "cannot cast master_clock_rate = fast"},
        // Outside the clocks the board can divide its rates from.
        {"master_clock_rate=1e300", "Tamrix::setTickRate(1e+300) -- master_clock_rate must lie within"},
        {"master_clock_rate=650e6", "Tamrix::setTickRate(6.5e+08) -- master_clock_rate must lie within"},
        {"master_clock_rate=50e3", "Tamrix::setTickRate(50000) -- master_clock_rate must lie within"},
    };
    for (const auto& c : cases) {
        const auto made = make(c.args);
        EXPECT_TRUE(made.error) << c.args;
        EXPECT_THAT(errorText(made.error), HasSubstr(c.error)) << c.args;
        EXPECT_THAT(made.output, StartsWith("Using Tamrix\n")) << c.args;
        EXPECT_EQ(device, nullptr);
        // Nothing of the failed device is left holding the board.
        const auto again = make();
        EXPECT_FALSE(again.error) << "after " << c.args << ": " << errorText(again.error);
    }
}

TEST_P(Construction, GetRficMapsChannelsToChipSides)
{
    ASSERT_FALSE(make().error);
    // Hides the fixture's member of the same name and holds a second reference until the test
    // ends.
    auto device = impl();
    lime::LMS7002M* previousChip = nullptr;
    for (size_t channel = 0; channel < channelCount(); ++channel) {
        lime::LMS7002M* chip = device->getRFIC(channel);
        ASSERT_NE(chip, nullptr);
        // getRFIC also selects the channel's side on the chip. Channels 0 and 1 return the same
        // pointer, so the side has to be read before the next call switches it.
        EXPECT_EQ(chip->GetActiveChannel(), channel % 2 ? lime::LMS7002M::ChB : lime::LMS7002M::ChA)
            << channel;
        // With four channels the chips must come as X, X, Y, Y: an odd channel repeats its
        // predecessor's chip, an even one brings a new chip. For channel 0 the predecessor is
        // null.
        if (channel % 2)
            EXPECT_EQ(chip, previousChip) << "channels " << channel - 1 << " and " << channel;
        else
            EXPECT_NE(chip, previousChip) << "channel " << channel;
        previousChip = chip;
    }
    // The last value is 2^63 + 1. It turns negative as a signed 64-bit number and wraps to 2 when
    // doubled, so a range check done in such arithmetic would let it through.
    for (const size_t channel : {channelCount(), channelCount() + 1, size_t{9223372036854775809u}}) {
        try {
            device->getRFIC(channel);
            ADD_FAILURE() << "channel " << channel << " has no chip";
        } catch (const std::out_of_range& e) {
            // The message must show the index unsigned and in full, also for the huge value.
            EXPECT_EQ(e.what(), "Tamrix::getRFIC(" + std::to_string(channel) + ") out of range");
        }
    }
}

TEST_P(Construction, ReleasingTheDeviceSwitchesEveryChannelOff)
{
    // Both directions of both sides: RXEN_A/B, TXEN_A/B in 0x0020.
    constexpr uint16_t channelEnables = 0x003C;
    ASSERT_FALSE(make().error);
    // Looking before the release proves that the zeros below come from the release and not from
    // bits that were never set.
    for (size_t chip = 0; chip < channelCount() / 2; ++chip)
        EXPECT_EQ(board().chipRegister(chip, 0x0020) & channelEnables, channelEnables) << chip;
    // No other reference is held in this test, so this reset destroys the device at once.
    device.reset();
    for (size_t chip = 0; chip < channelCount() / 2; ++chip)
        EXPECT_EQ(board().chipRegister(chip, 0x0020) & channelEnables, 0) << chip;
}

// Runs the action once, right after the soft reset of the chip (its write of
// 0x0020 = 0, then of 0x002E): the next step of start-up is the upload.
void afterSoftReset(virtual_board::Board& board, size_t chip, std::function<void()> action)
{
    // The observer outlives this function and holds its captures as constant copies, so both flags
    // live on the heap, where every copy of the observer sees the same state.
    auto sawMacCleared = std::make_shared<bool>(false);
    auto done = std::make_shared<bool>(false);
    board.setSpiObserver([=](size_t spiChip, bool write, uint16_t address, uint16_t value) {
        if (*done || spiChip != chip || !write)
            return;
        // The order decides: a write to 0x002E counts only once 0x0020 has been cleared on the
        // same chip. Other writes in between do not matter.
        if (address == 0x0020 && value == 0)
            *sawMacCleared = true;
        else if (address == 0x002E && *sawMacCleared) {
            *done = true;
            action();
        }
    });
}

TEST_P(Construction, ChipStartUpFailuresNameTheFailingStep)
{
    auto& faults = board().faults();
    struct Case
    {
        std::string fault;
        std::function<void()> arm;
        std::string error;
        bool twoChipsOnly;
    };
    // UHD makes the device from the address discovery reported.
    const auto found = vozodud_find(args());
    ASSERT_EQ(found.size(), 1u);
    const lime::ConnectionHandle handle = deviceAddrToHandle(found.front());
    // The second chip reset is armed from inside start-up, after chip 0 has been reset, so the
    // first reset passes and the next one fails. The upload fault waits for the same moment, since
    // arming it earlier would break the reset instead; its large count makes the failures last.
    const Case cases[] = {
        {"opening", [&] { faults.failOpenings(1); },
            "Failed to make connection with '" + handle.serialize() + "'", false},
        {"first chip reset", [&] { faults.failChipResets(1); }, "ResetChip() failed", false},
        {"second chip reset",
            [&] { afterSoftReset(board(), 0, [&faults] { faults.failChipResets(1); }); },
            "ResetChip() failed", true},
        {"upload", [&] { afterSoftReset(board(), 0, [&faults] { faults.failSpiTransactions(1000000); }); },
            "UploadAll() failed", false},
    };
    for (const auto& c : cases) {
        // With one chip no second reset follows, so the armed fault would have nothing to hit and
        // construction would not fail as expected.
        if (c.twoChipsOnly && kind() == BoardKind::oneChip)
            continue;
        board().powerOn();
        c.arm();
        const auto made = make();
        // The retry below must succeed, so no armed fault may remain, such as the rest of the
        // million failing transactions.
        board().powerOn();
        ASSERT_TRUE(made.error) << c.fault;
        EXPECT_THAT(errorText(made.error), HasSubstr(c.error)) << c.fault;
        EXPECT_THROW(std::rethrow_exception(made.error), uhd::runtime_error) << c.fault;
        // Compared whole: a failed start-up prints the greeting and nothing after it.
        EXPECT_EQ(made.output, "Using Tamrix\n") << c.fault;
        // The failed construction gave the board back.
        const auto again = make();
        EXPECT_FALSE(again.error) << "after " << c.fault << ": " << errorText(again.error);
        // Released here so that the next pass does not power the board on under a live device.
        device.reset();
    }
}

TEST_P(Construction, StreamersMayOutliveTheirDevice)
{
    ASSERT_FALSE(make().error);
    uhd::stream_args_t streamArgs("fc32", "sc16");
    streamArgs.channels = {0, 1};
    auto rx = device->get_rx_stream(streamArgs);
    auto tx = device->get_tx_stream(streamArgs);
    device.reset();

    // The connection stays open for them.
    std::vector<std::complex<float>> samples(rx->get_max_num_samps());
    // Both channels write into the same memory, which is fine because the test never looks at the
    // samples.
    std::vector<void*> buffers{samples.data(), samples.data()};
    uhd::rx_metadata_t rxMetadata;
    EXPECT_NO_THROW(rx->issue_stream_cmd(uhd::stream_cmd_t::STREAM_MODE_START_CONTINUOUS));
    // The count and the metadata are ignored: whether samples arrive in time does not matter, only
    // that the call does not throw.
    EXPECT_NO_THROW(rx->recv(buffers, samples.size(), rxMetadata, 0.1));
    EXPECT_NO_THROW(rx->issue_stream_cmd(uhd::stream_cmd_t::STREAM_MODE_STOP_CONTINUOUS));
    uhd::tx_metadata_t txMetadata;
    txMetadata.end_of_burst = true;
    // Sends no samples, just the end of the burst.
    EXPECT_NO_THROW(tx->send(buffers, 0, txMetadata, 0.01));
}

INSTANTIATE_TEST_SUITE_P(Boards, Construction,
    testing::Values(BoardKind::oneChip, BoardKind::twoChip), boardKindName);

TEST(ConstructionWithoutBoard, ReportsTheHandleItCouldNotOpen)
{
    const uhd::device_addr_t address("type=b200,module=virtual,serial=NO-SUCH-BOARD");
    // Calls the module directly. Through uhd::device::make the search would find no device and UHD
    // would fail by itself, before the module tried to open anything.
    const auto made = captureStdout([&] { vozodud_make(address); });
    EXPECT_EQ(made.output, "Using Tamrix\n");
    ASSERT_TRUE(made.error);
    try {
        std::rethrow_exception(made.error);
    } catch (const uhd::runtime_error& e) {
        // Only module and serial are filled in, so the message must name the handle built from the
        // address, without its type.
        lime::ConnectionHandle handle;
        handle.module = "virtual";
        handle.serial = "NO-SUCH-BOARD";
        EXPECT_THAT(e.what(), HasSubstr("Failed to make connection with '" + handle.serialize() + "'"));
    } catch (...) {
        ADD_FAILURE() << "not a uhd::runtime_error: " << errorText(made.error);
    }
}

} // namespace
