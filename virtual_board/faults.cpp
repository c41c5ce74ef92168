/*
 * Counts armed failures down to zero without a lock.
 */
#include "virtual_board/faults.hpp"

namespace virtual_board {

void Faults::clear()
{
    spi = 0;
    fpga = 0;
    chipReset = 0;
    opening = 0;
}

bool Faults::take(std::atomic<size_t>& counter)
{
    size_t left = counter.load();
    // A failed exchange reloads left, so the counter never wraps below zero.
    while (left > 0)
        if (counter.compare_exchange_weak(left, left - 1))
            return true;
    return false;
}

} // namespace virtual_board
