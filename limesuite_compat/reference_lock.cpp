// The external reference's lock, as far as the board can tell it.

#include "limesuite_compat/connection.hpp"

#include <IConnection.h>

namespace lime_compat {

bool Connection::ExternalReferenceLocked()
{
    if (referenceLockUnreadable)
        return false;
    // LimeSuite's SPI address of the ADF4002 (its LMS64C protocol's).
    constexpr int referencePllSpiAddress = 0x30;
    const uint32_t query = 0;
    uint32_t lockDetect = 0;
    if (GetLimeConnection()->TransactSPI(referencePllSpiAddress, &query, &lockDetect, 1) != 0)
    {
        referenceLockUnreadable = true;
        return false;
    }
    return lockDetect == 1;
}

} // namespace lime_compat
