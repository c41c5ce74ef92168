// How UHD device addresses and LimeSuite connection handles translate, and
// which hints discovery answers, on the virtual boards.

#include "module/address_conversion.hpp"
#include "module/entry_points.hpp"
#include "virtual_board/board.hpp"
#include "virtual_board/virtual_board.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

namespace {

using testing::HasSubstr;

// Checks the translation between LimeSuite connection handles and UHD device addresses in each
// direction and as a round trip, then discovery, which applies it to hints on the virtual boards.
// Handles are built here field by field and compared as text. An index of -1 means unset
// throughout, and the network address is dropped both ways. Discovery filters a hint by its keys
// before converting it, so a hint meant for another device type yields an empty list even when its
// index is malformed.
lime::ConnectionHandle makeHandle(const std::string& module, const std::string& media,
    const std::string& name, const std::string& serial, long long index,
    const std::string& addr = "")
{
    lime::ConnectionHandle handle;
    handle.module = module;
    handle.media = media;
    handle.name = name;
    handle.serial = serial;
    handle.index = index;
    handle.addr = addr;
    return handle;
}

// Every field, for comparing (libLimeSuite does not export operator==).
std::string describe(const lime::ConnectionHandle& handle)
{
    // The text serves both as the comparison and as the failure message; a field left out here
    // would go unchecked in the tests that use it.
    return "module=" + handle.module + " media=" + handle.media + " name=" + handle.name
           + " serial=" + handle.serial + " addr=" + handle.addr
           + " index=" + std::to_string(handle.index);
}

TEST(HandleToDeviceAddr, WritesTheB210IdentityThenTheFieldsThatAreSet)
{
    struct Case
    {
        lime::ConnectionHandle handle;
        std::string address;
    };
    // Empty strings and an index of -1 are left out, but -2 is written: only -1 counts as unset.
    // The addresses are compared as strings, so the order of the keys matters too.
    const Case cases[] = {
        {makeHandle("", "", "", "", -1), "type=b200,product=B210"},
        {makeHandle("virtual", "USB 3.0", "LimeSDR-USB", "1D4C", 0),
            "type=b200,product=B210,module=virtual,media=USB 3.0,name=LimeSDR-USB,serial=1D4C,index=0"},
        {makeHandle("", "", "", "", -2), "type=b200,product=B210,index=-2"},
        {makeHandle("FX3", "", "", "", 12), "type=b200,product=B210,module=FX3,index=12"},
        // A network address never reaches UHD.
        {makeHandle("virtual", "", "", "77", -1, "192.168.1.2"),
            "type=b200,product=B210,module=virtual,serial=77"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(handleToDeviceAddr(c.handle).to_string(), c.address) << describe(c.handle);
}

TEST(DeviceAddrToHandle, TakesOnlyTheHandleKeys)
{
    struct Case
    {
        std::string address;
        lime::ConnectionHandle handle;
    };
    // Other keys are ignored, even one without a value such as ignore-cal-file, and a missing
    // index becomes -1. The index is read as std::stoi reads it: leading blanks and a plus sign
    // are accepted and reading stops at the first non-digit, so " 7z" gives 7. The lowest int is
    // still accepted.
    const Case cases[] = {
        {"", makeHandle("", "", "", "", -1)},
        {"module=virtual,media=PCIe,name=LimeSDR-QPCIe,serial=ab12,index=3",
            makeHandle("virtual", "PCIe", "LimeSDR-QPCIe", "ab12", 3)},
        {"type=b200,product=B210,master_clock_rate=61.44e6,ignore-cal-file,serial=9",
            makeHandle("", "", "", "9", -1)},
        {"addr=10.0.0.1,serial=9", makeHandle("", "", "", "9", -1)},
        {"serial=", makeHandle("", "", "", "", -1)},
        {"index=-1", makeHandle("", "", "", "", -1)},
        {"index= 7z", makeHandle("", "", "", "", 7)},
        {"index=+4", makeHandle("", "", "", "", 4)},
        {"index=-2147483648", makeHandle("", "", "", "", -2147483648LL)},
    };
    for (const auto& c : cases) {
        const auto handle = deviceAddrToHandle(uhd::device_addr_t(c.address));
        EXPECT_EQ(describe(handle), describe(c.handle)) << c.address;
        EXPECT_EQ(handle.addr, "") << c.address;
    }
}

TEST(DeviceAddrToHandle, RejectsAnIndexThatIsNotANumber)
{
    struct Case
    {
        std::string index;
        bool outOfRange;
    };
    // Text without leading digits is invalid, while 2147483648 and -2147483649 lie one step
    // outside the range of a 32-bit int and count as out of range.
    const Case cases[] = {
        {"", false},
        {"abc", false},
        {"-", false},
        {"x7", false},
        {"2147483648", true},
        {"-2147483649", true},
        {"99999999999999999999", true},
    };
    for (const auto& c : cases) {
        uhd::device_addr_t address;
        // Set by key and not parsed from a string, so the empty value reaches the conversion as it
        // is.
        address["index"] = c.index;
        const auto before = address.to_string();
        if (c.outOfRange) {
            // The inner catch checks the message, then rethrows so that EXPECT_THROW still sees
            // the type. The exact wording is part of what is tested, so a reworded message fails
            // here.
            EXPECT_THROW(
                {
                    try {
                        deviceAddrToHandle(address);
                    } catch (const std::out_of_range& e) {
                        EXPECT_STREQ(e.what(), "stoi argument out of range");
                        throw;
                    }
                },
                std::out_of_range)
                << "index=" << c.index;
        } else {
            EXPECT_THROW(
                {
                    try {
                        deviceAddrToHandle(address);
                    } catch (const std::invalid_argument& e) {
                        EXPECT_STREQ(e.what(), "invalid stoi argument");
                        throw;
                    }
                },
                std::invalid_argument)
                << "index=" << c.index;
        }
        // The conversion must leave its argument unchanged even when it throws.
        EXPECT_EQ(address.to_string(), before);
    }
}

TEST(AddressConversion, RoundTripKeepsEveryFieldButTheNetworkAddress)
{
    const lime::ConnectionHandle handles[] = {
        makeHandle("", "", "", "", -1),
        makeHandle("virtual", "USB 3.0", "LimeSDR-USB", "0009070105C6251F", 0, "1.2.3.4"),
        makeHandle("m", "", "n", "", -7),
    };
    // Taken by copy, because the network address is cleared to form the expected handle. The index
    // of -1 is not written and comes back as the default; -7 travels as text.
    for (auto handle : handles) {
        const auto back = deviceAddrToHandle(handleToDeviceAddr(handle));
        handle.addr.clear();
        EXPECT_EQ(describe(back), describe(handle));
    }
}

// ---- discovery on the virtual boards ----

std::vector<std::string> serialsFound(const std::string& hint)
{
    // The serials keep the order in which discovery returned them. The identity checks run once
    // per board found, so an empty result passes them and is judged by the caller's comparison
    // alone.
    std::vector<std::string> serials;
    for (const auto& address : vozodud_find(uhd::device_addr_t(hint))) {
        EXPECT_EQ(address.get("type", ""), "b200") << address.to_string();
        EXPECT_EQ(address.get("product", ""), "B210") << address.to_string();
        EXPECT_EQ(address.get("module", ""), virtual_board::moduleName) << address.to_string();
        EXPECT_FALSE(address.has_key("addr")) << address.to_string();
        serials.push_back(address.get("serial", ""));
    }
    return serials;
}

TEST(Discovery, ReportsEveryBoardTheHintAllows)
{
    const std::string one = virtual_board::oneChipBoard().serial();
    const std::string two = virtual_board::twoChipBoard().serial();
    // The comparison is of vectors, so the one-chip board must also be found first.
    const std::vector<std::string> both{one, two};
    const std::vector<std::string> none;
    struct Case
    {
        std::string hint;
        std::vector<std::string> serials;
    };
    // The type must be exactly b200: another case, a shorter or longer name and an empty value all
    // find nothing, while leaving the key out finds both boards. The mere presence of addr, addr0
    // or resource rules the boards out, even with an empty value or beside a matching serial. An
    // unknown key such as foo changes nothing.
    const Case cases[] = {
        {"module=virtual", both},
        {"module=virtual,type=b200", both},
        {"module=virtual,product=B210,foo=bar", both},
        {"module=virtual,serial=" + one, {one}},
        {"module=virtual,serial=" + two, {two}},
        // Several devices in one hint: their serials do not reach LimeSuite.
        {"module=virtual,serial0=" + one + ",serial1=" + two, both},
        {"module=virtual,type=B200", none},
        {"module=virtual,type=b20", none},
        {"module=virtual,type=b2000", none},
        {"module=virtual,type=x300", none},
        {"module=virtual,type=", none},
        {"module=virtual,addr=192.168.10.2", none},
        {"module=virtual,addr=", none},
        {"module=virtual,addr0=192.168.10.2", none},
        {"module=virtual,resource=RIO0", none},
        {"module=virtual,serial=" + one + ",addr=192.168.10.2", none},
    };
    for (const auto& c : cases)
        EXPECT_EQ(serialsFound(c.hint), c.serials) << c.hint;
}

TEST(Discovery, PropagatesAMalformedIndex)
{
    // With no type in the hint nothing filters it out, so the index is converted and the exception
    // leaves vozodud_find instead of turning into an empty list.
    EXPECT_THROW(vozodud_find(uhd::device_addr_t("module=virtual,index=first")),
        std::invalid_argument);
    EXPECT_TRUE(vozodud_find(uhd::device_addr_t("type=usrp2,index=first")).empty())
        << "the type filter comes before the conversion";
}

} // namespace
