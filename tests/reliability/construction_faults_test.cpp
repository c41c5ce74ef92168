// Board faults while the device is made: each gives a clear error (never a
// crash or a half-made device), nothing is leaked (the ASan run's leak
// check), and the same board opens again at once.

#include "tests/support/device_fixture.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <uhd/exception.hpp>

#include <functional>
#include <memory>
#include <string>

namespace {

using namespace vozodud_test;
using testing::HasSubstr;

class ConstructionFaults : public BoardFixture
{
protected:
    void TearDown() override
    {
        board().setSpiObserver(nullptr);
        board().powerOn();
    }

    CapturedCall make()
    {
        return captureStdout([&] { uhd::device::make(args(), uhd::device::USRP); });
    }

    // After a failure, with the faults gone: the board opens and streams.
    void expectOpensAgain(const std::string& after)
    {
        board().setSpiObserver(nullptr);
        board().faults().clear();
        uhd::device::sptr device;
        const auto made = captureStdout([&] { device = uhd::device::make(args(), uhd::device::USRP); });
        ASSERT_FALSE(made.error) << "after " << after << ": " << errorText(made.error);
        auto stream = device->get_rx_stream(uhd::stream_args_t("fc32", "sc16"));
        stream->issue_stream_cmd(uhd::stream_cmd_t::STREAM_MODE_START_CONTINUOUS);
        std::vector<std::complex<float>> samples(stream->get_max_num_samps());
        uhd::rx_metadata_t metadata;
        EXPECT_EQ(stream->recv(samples.data(), samples.size(), metadata, 1.0), samples.size())
            << "after " << after;
    }

    // Arms the next SPI transaction (or FPGA access) to fail once `words`
    // SPI words of the construction have passed.
    void failAfterSpiWords(uint64_t words, bool fpga)
    {
        auto seen = std::make_shared<uint64_t>(0);
        auto& faults = board().faults();
        board().setSpiObserver([=, &faults](size_t, bool, uint16_t, uint16_t) {
            if (++*seen == words) {
                if (fpga)
                    faults.failFpgaAccesses(1);
                else
                    faults.failSpiTransactions(1);
            }
        });
    }
};

TEST_P(ConstructionFaults, EachStepFailsWithItsOwnError)
{
    auto& faults = board().faults();
    struct Case
    {
        std::string fault;
        std::function<void()> arm;
        std::string error;
    };
    const Case cases[] = {
        {"no connection", [&] { faults.failOpenings(1); }, "Failed to make connection with '"},
        {"chip reset", [&] { faults.failChipResets(1); }, "ResetChip() failed"},
        // Everything from the upload on fails: LimeSuite stops at the upload.
        {"SPI gone after the soft reset", [&] {
             auto afterReset = std::make_shared<int>(0);
             board().setSpiObserver([=, &faults](size_t, bool write, uint16_t address, uint16_t) {
                 // The soft reset ends with its write of 0x002E.
                 if (write && address == 0x002E && ++*afterReset == 1)
                     faults.failSpiTransactions(1u << 30);
             });
         },
            "UploadAll() failed"},
        // The clock generator is set up right after the construction selects
        // its ADC clock (EN_ADCCLKH_CLKGN cleared in 0x0086); the chip stops
        // answering from there, so its VCO cannot be tuned.
        {"clock generator unlocked", [&] {
             board().setSpiObserver([&faults](size_t, bool write, uint16_t address, uint16_t value) {
                 if (write && address == 0x0086 && !(value & (1u << 11)))
                     faults.failSpiTransactions(1u << 30);
             });
         },
            "Tamrix::vozodud_impl() chip 0: clock generator did not lock at 80 MHz"},
    };
    for (const auto& c : cases) {
        board().powerOn();
        c.arm();
        const auto made = make();
        ASSERT_TRUE(made.error) << c.fault;
        EXPECT_THAT(errorText(made.error), HasSubstr(c.error)) << c.fault;
        EXPECT_THROW(std::rethrow_exception(made.error), uhd::runtime_error) << c.fault;
        expectOpensAgain(c.fault);
    }
}

// On a LimeSDR-USB LimeSuite measures the reference clock through the FPGA
// as it opens the board (its first FPGA access), and goes on with -1 Hz
// when that read fails. A QPCIe's reference is taken as known.
TEST_P(ConstructionFaults, AnUnreadReferenceClockIsRefused)
{
    if (GetParam() != BoardKind::oneChip)
        GTEST_SKIP() << "LimeSuite does not measure this board's reference clock";
    board().faults().failFpgaAccesses(1);
    const auto made = make();
    ASSERT_TRUE(made.error);
    EXPECT_EQ(errorText(made.error), "RuntimeError: Tamrix::vozodud_impl() chip 0: reference clock at -1 Hz, "
                                     "the board's clock could not be read or locked");
    expectOpensAgain("an unread reference clock");
}

// One SPI transaction (or FPGA access) fails somewhere in the start-up.
// Most results are not examined, so the device may come up; either way the
// call returns or throws a UHD error, and the board is free afterwards.
TEST_P(ConstructionFaults, OneFailedTransferAnywhereLeavesTheBoardUsable)
{
    board().resetCounters();
    ASSERT_FALSE(make().error);
    const uint64_t wordsPerStartUp = board().spiWords();
    ASSERT_GT(wordsPerStartUp, 100u);

    // Spread over the start-up: chip resets, upload, clocks, filters,
    // calibrations and the initial settings.
    for (const bool fpga : {false, true}) {
        const uint64_t points = fpga ? 4 : 11;
        for (uint64_t at = 1; at < wordsPerStartUp; at += wordsPerStartUp / points + 1) {
            const std::string fault = std::string(fpga ? "FPGA access" : "SPI transaction")
                + " after word " + std::to_string(at);
            board().powerOn();
            failAfterSpiWords(at, fpga);
            const auto made = make();
            if (made.error) {
                try {
                    std::rethrow_exception(made.error);
                } catch (const uhd::exception&) {
                } catch (const std::exception& e) {
                    ADD_FAILURE() << fault << ": not a UHD error: " << e.what();
                }
            }
            expectOpensAgain(fault);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Boards, ConstructionFaults,
    testing::Values(BoardKind::oneChip, BoardKind::twoChip), boardKindName);

} // namespace
