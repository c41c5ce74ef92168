"""Drives the device through UHD's Python API, the legacy multi_usrp that UHD
builds around a device that is not RFNoC, and checks what every channel
reports. Usage: multi_usrp_api.py <device args> <channel count>.
Prints "ALL OK" and exits 0 when every check holds."""

import sys

import uhd


def check(condition, what):
    if not condition:
        print("FAILED:", what)
        sys.exit(1)


def main():
    args, channels = sys.argv[1], int(sys.argv[2])
    usrp = uhd.usrp.MultiUSRP(args)
    check(usrp.get_mboard_name() == "B210", "motherboard name")
    check(usrp.get_rx_num_channels() == channels, "receive channels")
    check(usrp.get_tx_num_channels() == channels, "transmit channels")
    check(usrp.get_master_clock_rate() == 80e6, "master clock rate")
    check(usrp.get_master_clock_rate_range(0).stop() == 640e6, "master clock rate range")
    check(usrp.get_time_sources(0) == ["none", "internal", "external"], "time sources")
    check(usrp.get_clock_source(0) == "internal", "clock source")
    check("ref_locked" in usrp.get_mboard_sensor_names(0), "motherboard sensors")
    check("FP0" in usrp.get_gpio_banks(0), "GPIO banks")
    usrp.set_gpio_attr("FP0", "DDR", 0x1, 0x1)
    check(usrp.get_gpio_attr("FP0", "DDR") & 0x1 == 0x1, "GPIO direction")
    check("Device: B-Series Device" in usrp.get_pp_string(), "description")

    for channel in range(channels):
        label = str(channel + 1)
        for direction in ("rx", "tx"):
            get = lambda name: getattr(usrp, "get_%s_%s" % (direction, name))
            where = "%s channel %d" % (direction, channel)
            info = (usrp.get_usrp_rx_info if direction == "rx" else usrp.get_usrp_tx_info)(channel)
            check(info["mboard_id"] == "B210", where + " info")
            check(info[direction + "_subdev_name"] == "FE-%s%s" % (direction.upper(), label),
                  where + " front-end name")
            check(get("gain_names")(channel) == ["PGA"], where + " gain names")
            check(get("gain_range")(channel).start() == 0.0, where + " gain range")
            check(get("freq_range")(channel).stop() > get("freq_range")(channel).start(),
                  where + " frequency range")
            check(get("bandwidth_range")(channel).stop() > 0, where + " bandwidth range")
            check("lo_locked" in get("sensor_names")(channel), where + " sensors")
            check(get("rate")(channel) == 10e6, where + " rate")
            filters = get("filter_names")(channel)
            check(len(filters) == 7, where + " filters")
            get("filter")(filters[-1], channel)
        check(usrp.get_rx_antennas(channel) == ["TX/RX", "RX2"], "receive antennas %d" % channel)
        check(usrp.get_tx_antennas(channel) == ["TX/RX"], "transmit antennas %d" % channel)

    print("ALL OK")


main()
