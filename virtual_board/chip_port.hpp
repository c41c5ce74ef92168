#pragma once
// A chip's register bus as a master on it sees it (the host's SPI or the
// on-chip MCU): one register read or write at a time, banked by MAC.

#include <LMS7002M_parameters.h>

#include <cstdint>

namespace virtual_board {

class ChipPort
{
public:
    virtual uint16_t read(uint16_t address) = 0;
    virtual void write(uint16_t address, uint16_t value) = 0;

protected:
    ~ChipPort() = default;
};

inline uint16_t fieldMask(const LMS7Parameter& field)
{
    return uint16_t(((1u << (field.msb - field.lsb + 1)) - 1) << field.lsb);
}

inline uint16_t fieldOf(uint16_t value, const LMS7Parameter& field)
{
    return uint16_t((value & fieldMask(field)) >> field.lsb);
}

inline uint16_t withField(uint16_t value, const LMS7Parameter& field, unsigned fieldValue)
{
    return uint16_t((value & ~fieldMask(field)) | ((fieldValue << field.lsb) & fieldMask(field)));
}

inline uint16_t getField(ChipPort& port, const LMS7Parameter& field)
{
    return fieldOf(port.read(field.address), field);
}

inline void setField(ChipPort& port, const LMS7Parameter& field, unsigned value)
{
    port.write(field.address, withField(port.read(field.address), field, value));
}

} // namespace virtual_board
