// The "virtual" module of LimeSuite's connection registry, registered when
// this code is loaded.

#include "virtual_board/board.hpp"
#include "virtual_board/virtual_connection.hpp"

#include <ConnectionRegistry.h>

namespace virtual_board {
namespace {

// Like LimeSuite's own modules: a hint's index picks one board, and its
// serial matches any board whose serial contains it.
bool matches(const lime::ConnectionHandle& hint, const Board& board, long long index)
{
    if (hint.index >= 0 && hint.index != index)
        return false;
    return hint.serial.empty() || board.serial().find(hint.serial) != std::string::npos;
}

class VirtualConnectionEntry : public lime::ConnectionRegistryEntry
{
public:
    VirtualConnectionEntry() : lime::ConnectionRegistryEntry(moduleName) {}

    // The registry hands every entry a hint without a module; answering only
    // hints that name this module keeps simulated boards away from users
    // who did not ask for them.
    std::vector<lime::ConnectionHandle> enumerate(const lime::ConnectionHandle& hint) override
    {
        std::vector<lime::ConnectionHandle> found;
        if (hint.module != moduleName)
            return found;
        const auto boards = allBoards();
        for (size_t i = 0; i < boards.size(); ++i)
        {
            if (!matches(hint, *boards[i], (long long)i))
                continue;
            lime::ConnectionHandle handle;
            handle.module = moduleName;
            handle.media = moduleName;
            handle.name = boards[i]->deviceInfo().deviceName;
            handle.serial = boards[i]->serial();
            handle.index = (long long)i;
            found.push_back(handle);
        }
        return found;
    }

    lime::IConnection* make(const lime::ConnectionHandle& handle) override
    {
        for (Board* board : allBoards())
            if (board->serial() == handle.serial)
                return board->faults().takeOpening() ? nullptr : new VirtualConnection(*board);
        return nullptr;
    }
};

VirtualConnectionEntry registration;

} // namespace
} // namespace virtual_board
