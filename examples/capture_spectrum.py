#!/usr/bin/python3
"""Captures a short burst through the UHD Python API, finds the strongest
carrier, writes its spectrum as a PNG and prints a one-line summary.

    capture_spectrum.py --args "type=b200,module=virtual,serial=0009072C02872A13" \\
        --freq 100e6 --rate 1e6 --png spectrum.png [--gain 38] [--expect 100.25e6]

Exits 1 when samples were lost, or when --expect is given and the strongest
carrier is not within two FFT bins of it."""

import argparse
import sys

import numpy as np
import uhd

import matplotlib

matplotlib.use("Agg")  # no display needed
import matplotlib.pyplot as plt  # noqa: E402
from spectrum import FFT_SIZE, periodogram  # noqa: E402


def capture(usrp, samples, timeout):
    """Receives `samples` samples in one "num samps and done" burst. Returns
    them with the number lost: counted from overflow reports and from gaps in
    the time stamps, which advance by one sample period per sample."""
    stream = usrp.get_rx_stream(uhd.usrp.StreamArgs("fc32", "sc16"))
    chunk = np.zeros((1, stream.get_max_num_samps()), dtype=np.complex64)
    metadata = uhd.types.RXMetadata()
    command = uhd.types.StreamCMD(uhd.types.StreamMode.num_done)
    command.num_samps = samples
    command.stream_now = True
    stream.issue_stream_cmd(command)

    rate = usrp.get_rx_rate(0)
    received, total, lost, overflows, first_time = [], 0, 0, 0, None
    while total < samples:
        count = stream.recv(chunk, metadata, timeout)
        code = metadata.error_code
        if code == uhd.types.RXMetadataErrorCode.overflow:
            overflows += 1
            continue
        if code != uhd.types.RXMetadataErrorCode.none:
            sys.exit("receive failed: " + metadata.strerror())
        if count:
            now = metadata.time_spec.get_real_secs()
            if first_time is None:
                first_time = now
            expected = first_time + (total + lost) / rate
            gap = round((now - expected) * rate)
            if gap > 0:
                lost += gap
            received.append(chunk[0, :count].copy())
            total += count
        if metadata.end_of_burst:
            break
    # An overflow loses at least one sample, even if no gap shows.
    lost = max(lost, overflows)
    return (np.concatenate(received) if received else np.zeros(0, np.complex64)), lost


def plot(path, centre, frequencies, levels, peak, title):
    figure, axes = plt.subplots(figsize=(9, 4.5))
    axes.plot((centre + frequencies) / 1e6, levels, linewidth=0.8)
    axes.annotate("%.4f MHz, %.1f dBFS" % ((centre + frequencies[peak]) / 1e6, levels[peak]),
                  xy=((centre + frequencies[peak]) / 1e6, levels[peak]),
                  xytext=(10, -15), textcoords="offset points")
    axes.axvline(centre / 1e6, color="grey", linestyle=":", linewidth=0.8)
    axes.set_xlabel("frequency (MHz); dotted: tuned centre %.3f MHz" % (centre / 1e6))
    axes.set_ylabel("level (dBFS per bin)")
    axes.set_title(title)
    axes.grid(True, alpha=0.3)
    figure.tight_layout()
    figure.savefig(path, dpi=100)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--args", default="", help="UHD device arguments")
    parser.add_argument("--freq", type=float, default=100e6, help="centre frequency, Hz")
    parser.add_argument("--rate", type=float, default=1e6, help="sample rate, S/s")
    parser.add_argument("--gain", type=float,
                        help="receive gain, dB (default: the gain the device opens with)")
    parser.add_argument("--seconds", type=float, default=0.2, help="capture length")
    parser.add_argument("--png", default="spectrum.png", help="where to write the plot")
    parser.add_argument("--expect", type=float, help="carrier frequency that must be found, Hz")
    options = parser.parse_args()

    usrp = uhd.usrp.MultiUSRP(options.args)
    usrp.set_rx_rate(options.rate, 0)
    usrp.set_rx_freq(uhd.types.TuneRequest(options.freq), 0)
    if options.gain is not None:
        usrp.set_rx_gain(options.gain, 0)
    rate, centre, gain = usrp.get_rx_rate(0), usrp.get_rx_freq(0), usrp.get_rx_gain(0)

    wanted = int(options.seconds * rate)
    samples, lost = capture(usrp, wanted, timeout=1.0 + options.seconds)
    if len(samples) < FFT_SIZE:
        sys.exit("only %d samples received" % len(samples))
    frequencies, levels = periodogram(samples, rate)
    peak = int(np.argmax(levels))
    found = centre + frequencies[peak]
    plot(options.png, centre, frequencies, levels, peak, "%s (%s), %g MS/s, gain %.1f dB"
         % (usrp.get_mboard_name(), options.args or "first board found", rate / 1e6, gain))

    print("carrier at %.6f MHz (%+.1f kHz from %.3f MHz), %.1f dBFS; %d samples received, %s; plot %s"
          % (found / 1e6, (found - centre) / 1e3, centre / 1e6, levels[peak], len(samples),
             "none lost" if lost == 0 else "%d lost" % lost, options.png))
    bin_width = rate / FFT_SIZE
    if lost or len(samples) < wanted:
        return 1
    if options.expect is not None and abs(found - options.expect) > 2 * bin_width:
        print("expected the carrier at %.6f MHz" % (options.expect / 1e6))
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
