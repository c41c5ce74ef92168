"""Reads ref_locked through UHD's Python API as the clock source goes from
internal to external and back. Usage: reference_lock.py <device args>
<0|1: whether the board's REF input carries a reference>.
Prints "ALL OK" and exits 0 when every reading is the expected one."""

import sys

import uhd


def main():
    args, reference = sys.argv[1], sys.argv[2] == "1"
    usrp = uhd.usrp.MultiUSRP(args)
    for source, locked in (("internal", True), ("external", reference), ("internal", True)):
        usrp.set_clock_source(source)
        reading = usrp.get_mboard_sensor("ref_locked", 0)
        if reading.to_bool() != locked or usrp.get_clock_source(0) != source:
            print("FAILED: %s read %s" % (source, reading.value))
            sys.exit(1)
    print("ALL OK")


main()
