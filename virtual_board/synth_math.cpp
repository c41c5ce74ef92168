/*
 * Works out clock frequencies and sample rates afresh on each call from whatever the register
 * reader returns, keeping no state. The functions build on one another: CGEN's VCO gives its
 * output, that gives the TSP clock, and both sample-rate functions start from the TSP clock. The
 * SX functions form a separate chain on the same fractional ratio.
 */
#include "virtual_board/synth_math.hpp"

#include <cmath>

namespace virtual_board {
namespace {

// Both bounds are inclusive, so msb 13 and lsb 4 shift right by 4 and mask with 0x3FF; msb must
// not be below lsb.
unsigned field(uint16_t value, unsigned msb, unsigned lsb)
{
    return (value >> lsb) & ((1u << (msb - lsb + 1)) - 1);
}

// INT in bits 13:4 of the first register, FRAC (20 bits) continuing in the
// next-lower address; the multiplier is INT + offset + FRAC / 2^20.
double sigmaDeltaRatio(const RegisterReader& read, uint16_t intAddress, int bank, int offset)
{
    const uint16_t high = read(intAddress, bank);
    // The low four bits of the upper register become bits 19:16 of the fraction, so the quotient
    // below stays under 1.
    const uint32_t frac = (uint32_t(high & 0xF) << 16) | read(intAddress - 1, bank);
    return field(high, 13, 4) + offset + frac / 1048576.0;
}

} // namespace

double cgenVcoHz(const RegisterReader& read, double referenceHz)
{
    // With INT 79 and no fraction, the ratio is 80, and 30.72 MHz gives 2457.6 MHz.
    return referenceHz * sigmaDeltaRatio(read, 0x0088, 0, 1);
}

double cgenOutputHz(const RegisterReader& read, double referenceHz)
{
    const unsigned divider = field(read(0x0089, 0), 10, 3); // DIV_OUTCH_CGEN
    // Divider 0 still halves the VCO; 3 divides by 8, turning 2457.6 MHz into 307.2 MHz.
    return cgenVcoHz(read, referenceHz) / (2.0 * (divider + 1));
}

double sxVcoHz(const RegisterReader& read, bool transmit, double referenceHz)
{
    const int bank = transmit ? 1 : 0;
    const unsigned div2 = field(read(0x011C, bank), 10, 10); // EN_DIV2_DIVPROG
    return referenceHz * sigmaDeltaRatio(read, 0x011E, bank, 4) * (div2 + 1);
}

double sxOutputHz(const RegisterReader& read, bool transmit, double referenceHz)
{
    const int bank = transmit ? 1 : 0;
    const unsigned divLoch = field(read(0x011F, bank), 8, 6); // DIV_LOCH
    // The three-bit field gives divisors from 2 (field 0) to 256 (field 7).
    return sxVcoHz(read, transmit, referenceHz) / double(1u << (divLoch + 1));
}

double tspClockHz(const RegisterReader& read, bool transmit, double referenceHz)
{
    const double cgen = cgenOutputHz(read, referenceHz);
    const unsigned clkhOverClkl = field(read(0x0089, 0), 12, 11); // CLKH_OV_CLKL_CGEN
    const double clkl = cgen / double(1u << clkhOverClkl);
    const bool adcFromClkh = field(read(0x0086, 0), 11, 11) != 0; // EN_ADCCLKH_CLKGN
    // The bit decides which direction gets the full CGEN clock and which the CLKL one; receive is
    // quartered either way. With CGEN at 307.2 MHz and CLKL at half that, set gives 307.2 transmit
    // and 38.4 receive, clear gives 153.6 and 76.8.
    if (adcFromClkh)
        return transmit ? cgen : clkl / 4.0;
    return transmit ? clkl : cgen / 4.0;
}

double interfaceSampleRateHz(const RegisterReader& read, bool transmit, int bank, double referenceHz)
{
    // HBI_OVR_TXTSP / HBD_OVR_RXTSP: 7 bypasses the half-band chain.
    const unsigned ratio = field(read(transmit ? 0x0203 : 0x0403, bank), 14, 12);
    double rate = tspClockHz(read, transmit, referenceHz);
    // Ratio 0 divides by 1 and 2 by 4; without this test, the bypass code would divide by 128.
    if (ratio != 7)
        rate /= double(1u << ratio);
    return rate / 2.0;
}

double linkSampleRateHz(const RegisterReader& read, bool transmit, double referenceHz)
{
    const uint16_t sources = read(0x002B, 0);
    // MCLK2SRC (bits 5:4) / MCLK1SRC (3:2): bit 0 picks the RX TSP clock over
    // the TX one, bit 1 bypasses its divider.
    const unsigned source = transmit ? field(sources, 3, 2) : field(sources, 5, 4);
    const bool fromReceive = (source & 1) != 0;
    // The argument is inverted because tspClockHz asks for transmit. The clock follows the
    // selected source, which may belong to the other direction than the link.
    double clock = tspClockHz(read, !fromReceive, referenceHz);
    const bool dividerOn = ((sources >> (fromReceive ? 0 : 1)) & 1) != 0; // RXDIVEN bit 0, TXDIVEN bit 1
    if ((source & 2) == 0 && dividerOn)
    {
        const uint16_t dividers = read(0x002C, 0); // TXTSPCLKA_DIV 15:8, RXTSPCLKA_DIV 7:0
        // A field of 1 divides by 4, so 76.8 MHz becomes 19.2 MHz, and the final halving gives 9.6
        // million samples per second.
        clock /= 2.0 * ((fromReceive ? field(dividers, 7, 0) : field(dividers, 15, 8)) + 1);
    }
    return clock / 2.0;
}

} // namespace virtual_board
