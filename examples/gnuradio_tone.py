#!/usr/bin/python3
"""A GNU Radio flowgraph that receives from the board through gr-uhd's
usrp_source, as from a B210, and checks that the strongest tone is where it
is expected:

    usrp_source -> head -> vector_sink

    gnuradio_tone.py --args "type=b200,module=virtual,serial=0009072C02872A13" \\
        --freq 100e6 --expect 100.25e6 [--level -30]

Prints "tone OK ..." and exits 0 when it is found; exits 1 otherwise."""

import argparse
import sys

import numpy as np
from gnuradio import blocks, gr, uhd
from spectrum import FFT_SIZE, periodogram


def receive(args, freq, rate, gain, samples):
    source = uhd.usrp_source(args, uhd.stream_args(cpu_format="fc32", channels=[0]))
    source.set_samp_rate(rate)
    source.set_center_freq(freq, 0)
    source.set_gain(gain, 0)
    head = blocks.head(gr.sizeof_gr_complex, samples)
    sink = blocks.vector_sink_c()
    flowgraph = gr.top_block("tone check")
    flowgraph.connect(source, head, sink)
    flowgraph.run()
    info = source.get_usrp_info(0)
    return (np.array(sink.data(), dtype=np.complex64), source.get_samp_rate(),
            source.get_center_freq(0), info.get("mboard_id", ""))


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--args", default="type=b200,module=virtual,serial=0009072C02872A13")
    parser.add_argument("--freq", type=float, default=100e6)
    parser.add_argument("--rate", type=float, default=1e6)
    parser.add_argument("--gain", type=float, default=0.0)
    parser.add_argument("--samples", type=int, default=200000)
    parser.add_argument("--expect", type=float, default=100.25e6, help="tone frequency, Hz")
    parser.add_argument("--level", type=float, help="expected tone level, dBFS (within 3 dB)")
    options = parser.parse_args()

    samples, rate, centre, board = receive(options.args, options.freq, options.rate,
                                           options.gain, options.samples)
    if len(samples) < FFT_SIZE:
        print("FAILED: only %d samples received" % len(samples))
        return 1
    frequencies, levels = periodogram(samples, rate)
    peak = int(np.argmax(levels))
    found, level = centre + frequencies[peak], levels[peak]
    summary = "%s: tone at %.6f MHz, %.1f dBFS, %d samples" % (board, found / 1e6, level, len(samples))
    problems = []
    if board != "B210":
        problems.append("the board does not present itself as a B210")
    if abs(found - options.expect) > 2 * rate / FFT_SIZE:
        problems.append("expected the tone at %.6f MHz" % (options.expect / 1e6))
    if options.level is not None and abs(level - options.level) > 3:
        problems.append("expected a level of %.1f dBFS" % options.level)
    if problems:
        print("FAILED: " + summary + "; " + "; ".join(problems))
        return 1
    print("tone OK: " + summary)
    return 0


if __name__ == "__main__":
    sys.exit(main())
