#!/usr/bin/python3
"""A GNU Radio flowgraph that transmits a tone of its own on every channel
through gr-uhd's usrp_sink and receives every channel through usrp_source,
both started together as GNU Radio starts them, and checks on the board's
loopback that each channel receives its own tone, all along the capture:

    sig_source (one tone per channel) -> head -> usrp_sink
    usrp_source -> head -> file_sink (one per channel)

    VOZODUD_VIRTUAL_LOOPBACK=1 VOZODUD_VIRTUAL_CARRIERS=none gnuradio_loopback.py \\
        --args "type=b200,module=virtual,serial=000000001C0DE042" --channels 0,1,2,3

Prints "loopback OK ..." and exits 0 when, from the moment its tone comes
back, every stretch of every channel carries its own tone and nothing else;
exits 1 otherwise."""

import argparse
import os
import sys
import tempfile

import numpy as np
from gnuradio import analog, blocks, gr, uhd

AMPLITUDE = 0.5
STRETCHES = 50  # each checked on its own, so a channel that stops shows


def tone_offset(channel, rate):
    """Each channel's tone, far enough from the others' to tell them apart."""
    return rate * (channel + 1) / 16.0


def run(options, channels, folder):
    # Blocks address their channels by position in the stream's list.
    stream = uhd.stream_args(cpu_format="fc32", channels=channels)
    source = uhd.usrp_source(options.args, stream)
    sink = uhd.usrp_sink(options.args, stream)
    flowgraph = gr.top_block("loopback")
    paths = []
    for position, channel in enumerate(channels):
        for block in (source, sink):
            block.set_samp_rate(options.rate)
            block.set_center_freq(options.freq, position)
            block.set_gain(0, position)
        tone = analog.sig_source_c(options.rate, analog.GR_COS_WAVE,
                                   tone_offset(channel, options.rate), AMPLITUDE)
        # The sink ends when its input does, long enough after the capture
        # whichever of the two started first.
        sent = blocks.head(gr.sizeof_gr_complex, 2 * options.samples)
        flowgraph.connect(tone, sent, (sink, position))
        path = os.path.join(folder, "channel%d.fc32" % channel)
        paths.append(path)
        head = blocks.head(gr.sizeof_gr_complex, options.samples)
        flowgraph.connect((source, position), head, blocks.file_sink(gr.sizeof_gr_complex, path))
    flowgraph.run()
    return paths


def tone_levels(samples, positions, rate, offsets):
    """The level (dBFS) of each offset's tone in the samples, taken at these
    positions of the stream."""
    t = positions / rate
    return [20 * np.log10(abs(np.vdot(np.exp(2j * np.pi * f * t), samples)) / len(samples) + 1e-12)
            for f in offsets]


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--args", default="type=b200,module=virtual,serial=000000001C0DE042")
    parser.add_argument("--channels", default="0,1,2,3")
    parser.add_argument("--freq", type=float, default=100e6)
    parser.add_argument("--rate", type=float, default=2.5e6)
    parser.add_argument("--samples", type=int, default=2000000, help="received per channel")
    options = parser.parse_args()
    channels = [int(c) for c in options.channels.split(",")]

    offsets = [tone_offset(c, options.rate) for c in channels]
    problems = []
    with tempfile.TemporaryDirectory() as folder:
        paths = run(options, channels, folder)
        for channel, path in zip(channels, paths):
            samples = np.fromfile(path, dtype=np.complex64)
            if len(samples) != options.samples:
                problems.append("channel %d: %d samples received, expected %d"
                                % (channel, len(samples), options.samples))
                continue
            # GNU Radio starts the source and the sink untimed, in either
            # order: the capture may begin before the tone arrives.
            loud = np.flatnonzero(np.abs(samples) > AMPLITUDE / 2)
            if len(loud) == 0 or loud[0] > len(samples) // 2:
                problems.append("channel %d: its tone came back %s" % (
                    channel, "never" if len(loud) == 0 else "only after %d samples" % loud[0]))
                continue
            samples = samples[loud[0]:]
            stretch = len(samples) // STRETCHES
            for index in range(STRETCHES):
                piece = samples[index * stretch:(index + 1) * stretch]
                # An overloaded host may leave the sink short (GNU Radio
                # prints "U"): the tone is judged where it plays, and most
                # of every stretch must play it.
                positions = np.flatnonzero(np.abs(piece) > AMPLITUDE / 2)
                if len(positions) < len(piece) // 2:
                    problems.append("channel %d, stretch %d of %d: its tone in only %d of %d samples"
                                    % (channel, index, STRETCHES, len(positions), len(piece)))
                    break
                levels = tone_levels(piece[positions], positions, options.rate, offsets)
                own = levels[channels.index(channel)]
                others = max([l for i, l in enumerate(levels) if channels[i] != channel], default=-200)
                if abs(own - 20 * np.log10(AMPLITUDE)) > 1.0 or others > -40:
                    problems.append("channel %d, stretch %d of %d: own tone %.1f dBFS, others' %.1f dBFS"
                                    % (channel, index, STRETCHES, own, others))
                    break
    for problem in problems:
        print("FAILED: " + problem)
    if problems:
        return 1
    print("loopback OK: %d channels, %d samples each, every stretch carries its own tone"
          % (len(channels), options.samples))
    return 0


if __name__ == "__main__":
    sys.exit(main())
