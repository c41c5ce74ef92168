#!/usr/bin/python3
"""Timed transmit and receive through the UHD Python API, in loopback: sets
the device time, schedules a receive window and, inside it, a transmit burst
at a chosen time, then finds the burst in what came back and checks that it
arrived at the sample it was scheduled for, unchanged, and was acknowledged.

    VOZODUD_VIRTUAL_LOOPBACK=1 timed_loopback.py \\
        --args "type=b200,module=virtual,serial=0009072C02872A13" [--channel 0]

Each channel of the virtual board then receives what it transmits. Prints
"loopback OK ..." and exits 0 when every check holds; exits 1 otherwise."""

import argparse
import sys

import numpy as np
import uhd

RECEIVE_AT = 0.3  # seconds of device time: leaves room to set everything up
TRANSMIT_DELAY = 10000  # samples: the burst starts this far into the receive window
WINDOW = 20000  # samples received
BURST = 3000  # samples sent: a few packets, so that send() returns at once


def test_burst():
    """A chirp of BURST samples at three quarters of full scale: every
    offset of it correlates differently, so its arrival is unambiguous."""
    t = np.arange(BURST)
    return (0.75 * np.exp(1j * np.pi * t * t / (4 * BURST))).astype(np.complex64)


def receive_window(stream, timeout):
    chunk = np.zeros((1, stream.get_max_num_samps()), dtype=np.complex64)
    metadata = uhd.types.RXMetadata()
    received, first_time = [], None
    while sum(len(c) for c in received) < WINDOW:
        count = stream.recv(chunk, metadata, timeout)
        if metadata.error_code != uhd.types.RXMetadataErrorCode.none:
            sys.exit("FAILED: receive: " + metadata.strerror())
        if count:
            if first_time is None:
                first_time = metadata.time_spec.get_real_secs()
            received.append(chunk[0, :count].copy())
        if metadata.end_of_burst:
            break
    return np.concatenate(received), first_time


def burst_acknowledged(tx_stream):
    message = uhd.types.TXAsyncMetadata()
    while tx_stream.recv_async_msg(message, 1.0):
        if message.event_code == uhd.types.TXMetadataEventCode.burst_ack:
            return True
        print("transmit event:", message.event_code)
    return False


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--args", default="type=b200,module=virtual,serial=0009072C02872A13")
    parser.add_argument("--channel", type=int, default=0)
    parser.add_argument("--rate", type=float, default=1e6)
    parser.add_argument("--freq", type=float, default=500e6)
    options = parser.parse_args()
    channel = options.channel

    usrp = uhd.usrp.MultiUSRP(options.args)
    usrp.set_rx_rate(options.rate, channel)
    usrp.set_tx_rate(options.rate, channel)
    usrp.set_rx_freq(uhd.types.TuneRequest(options.freq), channel)
    usrp.set_tx_freq(uhd.types.TuneRequest(options.freq), channel)
    rate = usrp.get_rx_rate(channel)

    stream_args = uhd.usrp.StreamArgs("fc32", "sc16")
    stream_args.channels = [channel]
    rx_stream = usrp.get_rx_stream(stream_args)
    tx_stream = usrp.get_tx_stream(stream_args)
    usrp.set_time_now(uhd.types.TimeSpec(0.0))

    command = uhd.types.StreamCMD(uhd.types.StreamMode.num_done)
    command.num_samps = WINDOW
    command.stream_now = False
    command.time_spec = uhd.types.TimeSpec(RECEIVE_AT)
    rx_stream.issue_stream_cmd(command)

    burst = test_burst()
    metadata = uhd.types.TXMetadata()
    metadata.start_of_burst = True
    metadata.end_of_burst = True
    metadata.has_time_spec = True
    metadata.time_spec = uhd.types.TimeSpec(RECEIVE_AT + TRANSMIT_DELAY / rate)
    sent = tx_stream.send(burst.reshape(1, -1), metadata, 1.0)

    received, window_start = receive_window(rx_stream, timeout=RECEIVE_AT + 1.0)
    acknowledged = burst_acknowledged(tx_stream)

    correlation = np.abs(np.correlate(received, burst, mode="valid"))
    arrival = int(np.argmax(correlation))
    expected = round((RECEIVE_AT - window_start) * rate) + TRANSMIT_DELAY
    error = np.max(np.abs(received[arrival:arrival + BURST] - burst))
    summary = ("channel %d: %d of %d samples sent; window opened at %.6f s; burst at sample %d "
               "(scheduled %d), largest error %.4f, %s"
               % (channel, sent, BURST, window_start, arrival, expected, error,
                  "acknowledged" if acknowledged else "no burst ack"))
    problems = []
    if sent != BURST:
        problems.append("send() took only part of the burst")
    if abs(window_start - RECEIVE_AT) > 0.5 / rate:
        problems.append("the receive window did not open at %.6f s" % RECEIVE_AT)
    if arrival != expected:
        problems.append("the burst did not arrive when it was scheduled")
    if error > 2e-3:  # a few steps of the 12-bit link
        problems.append("the burst came back changed")
    if not acknowledged:
        problems.append("no burst acknowledgement")
    if problems:
        print("FAILED: " + summary + "; " + "; ".join(problems))
        return 1
    print("loopback OK: " + summary)
    return 0


if __name__ == "__main__":
    sys.exit(main())
