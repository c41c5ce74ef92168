"""The spectrum the examples look at: an averaged periodogram in dBFS."""

import numpy as np

FFT_SIZE = 4096


def periodogram(samples, rate):
    """Averaged Hann-windowed periodogram of complex samples in dBFS per bin
    (complex amplitude 1.0 = 0 dBFS): a tone reads its own level at its bin.
    Returns the bins' baseband frequencies (Hz, ascending) and their levels;
    raises ValueError with fewer than FFT_SIZE samples."""
    segments = len(samples) // FFT_SIZE
    if segments == 0:
        raise ValueError("%d samples: a spectrum needs at least %d" % (len(samples), FFT_SIZE))
    window = np.hanning(FFT_SIZE)
    blocks = samples[: segments * FFT_SIZE].reshape(segments, FFT_SIZE) * window
    power = np.mean(np.abs(np.fft.fft(blocks, axis=1) / window.sum()) ** 2, axis=0)
    frequencies = np.fft.fftshift(np.fft.fftfreq(FFT_SIZE, 1.0 / rate))
    return frequencies, 10 * np.log10(np.fft.fftshift(power) + 1e-30)
