#include "virtual_board/receive_chain.hpp"

#include <array>

namespace virtual_board {
namespace {

unsigned field(uint16_t value, unsigned msb, unsigned lsb)
{
    return (value >> lsb) & ((1u << (msb - lsb + 1)) - 1);
}

// LimeSuite's own dB readings of the fields (LMS7002M::GetRFELNA_dB,
// GetRFETIA_dB, GetRBBPGA_dB), so a gain LimeSuite reports is the gain the
// board applies. Field values the tables leave out read as 0 dB there too.
constexpr std::array<double, 16> lnaDb{0, 0, 3, 6, 9, 12, 15, 18, 21, 24, 25, 26, 27, 28, 29, 30};
constexpr std::array<double, 4> tiaDb{0, 0, 9, 12};
double pgaDb(unsigned field) { return double(field) - 12.0; }

constexpr unsigned referenceLna = 2, referenceTia = 1, referencePga = 0;

double absoluteGainDb(unsigned lna, unsigned tia, unsigned pga)
{
    return lnaDb[lna & 15] + tiaDb[tia & 3] + pgaDb(pga & 31);
}

} // namespace

bool ReceiveChain::operator==(const ReceiveChain& other) const
{
    return sampleRateHz == other.sampleRateHz && loHz == other.loHz
        && ncoShiftHz == other.ncoShiftHz && gainDb == other.gainDb;
}

double receiveGainDb(unsigned lnaField, unsigned tiaField, unsigned pgaField)
{
    return absoluteGainDb(lnaField, tiaField, pgaField)
         - absoluteGainDb(referenceLna, referenceTia, referencePga);
}

ReceiveChain readReceiveChain(const RegisterReader& read, int bank)
{
    ReceiveChain chain;
    chain.sampleRateHz = interfaceSampleRateHz(read, false, bank);
    chain.loHz = sxOutputHz(read, false);

    const uint16_t gains = read(0x0113, bank);
    chain.gainDb = receiveGainDb(field(gains, 9, 6),              // G_LNA_RFE
                                 field(gains, 1, 0),              // G_TIA_RFE
                                 field(read(0x0119, bank), 4, 0)); // G_PGA_RBB

    const uint16_t mixer = read(0x040C, bank);
    if (field(mixer, 7, 7) == 0) // CMIX_BYP_RXTSP
    {
        // MODE_RX 1 (phase mode) runs on the first frequency word; 0 picks SEL_RX.
        const uint16_t select = read(0x0440, bank);
        const unsigned index = field(select, 0, 0) ? 0 : field(select, 4, 1);
        const uint32_t word = (uint32_t(read(0x0442 + 2 * index, bank)) << 16)
                            | read(0x0443 + 2 * index, bank);
        const double ncoHz = tspClockHz(read, false) * (word / 4294967296.0);
        // LimeSuite reads CMIX_SC_RXTSP inverted on chips whose MASK is 0;
        // the board shifts the way LimeSuite believes it does.
        bool down = field(mixer, 13, 13) != 0; // CMIX_SC_RXTSP
        if (field(read(0x002F, 0), 5, 0) == 0) // MASK
            down = !down;
        chain.ncoShiftHz = down ? -ncoHz : ncoHz;
    }
    return chain;
}

} // namespace virtual_board
