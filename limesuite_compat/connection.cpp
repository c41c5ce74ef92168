#include "limesuite_compat/connection.hpp"

#include "limesuite_compat/connection_impl.hpp"
#include "limesuite_compat/device_internals.hpp"

#include <FPGA_common.h>
#include <IConnection.h>
#include <LMS7002M_parameters.h>
#include "limesuite_compat/lime_streamer.hpp"

#include <cmath>

namespace lime_compat {

namespace {
std::vector<lime::Streamer*> chipStreamers(const lime::LMS7_Device& device)
{
    // Some boards add streamers that serve no chip (a QPCIe's ADC/DAC path).
    const auto& all = DeviceInternals::streamers(device);
    const size_t chips = DeviceInternals::chips(device).size();
    return {all.begin(), all.begin() + std::min(chips, all.size())};
}
} // namespace

Connection::Impl::Impl(std::unique_ptr<lime::LMS7_Device> openedDevice,
    std::shared_ptr<std::recursive_mutex> controlLock)
    : device(std::move(openedDevice))
    , chips(DeviceInternals::chips(*device))
    , streamers(chipStreamers(*device))
    , clock(streamers)
    , control(controlLock ? std::move(controlLock) : std::make_shared<std::recursive_mutex>())
    , slots(new StreamSlot[chips.size() * slotsPerChip])
    , packetSamples(new std::atomic<size_t>[chips.size()])
    , receiving(new std::atomic<bool>[chips.size()])
    , receiveInFlight(new std::atomic<uint64_t>[chips.size()])
    , reportedSide(new std::atomic<size_t>[chips.size()])
{
    for (size_t chip = 0; chip < chips.size(); ++chip)
    {
        packetSamples[chip] = 0;
        receiving[chip] = false;
        receiveInFlight[chip] = 0;
        reportedSide[chip] = 0;
    }
}

std::shared_ptr<Connection> Connection::open(const lime::ConnectionHandle& handle,
    std::shared_ptr<std::recursive_mutex> controlLock)
{
    std::unique_ptr<lime::LMS7_Device> device;
    try
    {
        device.reset(lime::LMS7_Device::CreateDevice(handle));
    }
    catch (...)
    {
        return nullptr;
    }
    if (!device || !device->GetConnection())
        return nullptr;
    // Every chip needs its streamer; a device object without them is not a
    // board this layer can serve.
    if (DeviceInternals::chips(*device).empty()
        || DeviceInternals::streamers(*device).size() < DeviceInternals::chips(*device).size())
        return nullptr;
    return std::shared_ptr<Connection>(new Connection(std::make_unique<Impl>(std::move(device), std::move(controlLock))));
}

Connection::Connection(std::unique_ptr<Impl> state) : impl(std::move(state)) {}

Connection::~Connection()
{
    for (size_t i = 0; i < impl->slotCount(); ++i)
    {
        const size_t id = impl->slots[i].id.load();
        if (id != 0)
            CloseStream(id);
    }
}

DeviceInfo Connection::GetDeviceInfo()
{
    std::lock_guard<std::recursive_mutex> lock(*impl->control);
    const lime::DeviceInfo board = impl->device->GetConnection()->GetDeviceInfo();
    DeviceInfo info;
    info.deviceName = board.deviceName;
    info.expansionName = board.expansionName;
    info.firmwareVersion = board.firmwareVersion;
    info.gatewareVersion = board.gatewareVersion;
    info.gatewareRevision = board.gatewareRevision;
    info.gatewareTargetBoard = board.gatewareTargetBoard;
    info.hardwareVersion = board.hardwareVersion;
    info.protocolVersion = board.protocolVersion;
    info.boardSerialNumber = board.boardSerialNumber;
    // LMS7_Device made one controller per chip of the board it recognised;
    // a chip's address is its index on the connection.
    for (size_t chip = 0; chip < impl->chips.size(); ++chip)
        info.addrsLMS7002M.push_back(static_cast<uint32_t>(chip));
    return info;
}

size_t Connection::GetChipCount() const
{
    return impl->chips.size();
}

lime::LMS7002M* Connection::GetChip(size_t index) const
{
    return index < impl->chips.size() ? impl->chips[index] : nullptr;
}

lime::IConnection* Connection::GetLimeConnection() const
{
    return impl->device->GetConnection();
}

uint64_t Connection::GetHardwareTimestamp()
{
    return impl->clock.now();
}

void Connection::SetHardwareTimestamp(uint64_t now)
{
    impl->clock.set(now);
}

double Connection::GetHardwareTimestampRate()
{
    return impl->clock.rate();
}

int Connection::UpdateExternalDataRate(size_t channel, double txRate, double rxRate)
{
    const size_t chipIndex = channel / 2;
    if (chipIndex >= impl->chips.size() || !std::isfinite(txRate) || !std::isfinite(rxRate) || txRate < 0
        || rxRate < 0)
        return -1;
    std::lock_guard<std::recursive_mutex> lock(*impl->control);
    lime::LMS7002M* chip = impl->chips[chipIndex];
    lime::FPGA* fpga = impl->device->GetFPGA();
    int status = 0;
    if (fpga)
    {
        // The interface clock runs at twice the sample rate in the chip's
        // DDR mode, at the rate itself in SISO DDR. The FPGA's set-up
        // reselects chip side A behind the controller's back: put it back.
        const int side = chip->Get_SPI_Reg_bits(LMS7param(MAC));
        const double txClock = txRate * (chip->Get_SPI_Reg_bits(LMS7param(LML1_SISODDR)) ? 1 : 2);
        const double rxClock = rxRate * (chip->Get_SPI_Reg_bits(LMS7param(LML2_SISODDR)) ? 1 : 2);
        // The phase search some gateware makes LimeSuite run stops the chip's
        // sample interface and leaves it stopped, starving the streams that
        // run on: give the stream control back what it held.
        const uint32_t chipSelect = 1u << chipIndex;
        fpga->WriteRegister(0xFFFF, chipSelect);
        const int streamControl = fpga->ReadRegister(0x000A);
        status = fpga->SetInterfaceFreq(txClock, rxClock, static_cast<int>(chipIndex));
        fpga->WriteRegister(0xFFFF, chipSelect);
        if (streamControl >= 0)
            fpga->WriteRegister(0x000A, static_cast<uint32_t>(streamControl));
        chip->Modify_SPI_Reg_bits(LMS7param(MAC), side);
        if (status == 0)
            status = chip->ResetLogicregisters();
    }
    impl->clock.setRate(rxRate);
    return status == 0 ? 0 : -1;
}

} // namespace lime_compat
