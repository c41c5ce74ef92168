#include "virtual_board/receive_chain.hpp"

#include "virtual_board/tsp_mixer.hpp"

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

    chain.ncoShiftHz = mixerShiftHz(read, false, bank);
    return chain;
}

} // namespace virtual_board
