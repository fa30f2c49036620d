// The 44-byte header of a canonical WAV file, for the page's tests' own inputs: `format` 1
// (integer PCM) or 3 (float), `bytes` a sample, and `dataBytes` of samples after it.
export function wavHeader({ format = 1, channels = 2, rate = 44100, bytes = 2, dataBytes }) {
    const h = Buffer.alloc(44);
    h.write('RIFF', 0);
    h.writeUInt32LE(36 + dataBytes, 4);
    h.write('WAVEfmt ', 8);
    h.writeUInt32LE(16, 16);
    h.writeUInt16LE(format, 20);
    h.writeUInt16LE(channels, 22);
    h.writeUInt32LE(rate, 24);
    h.writeUInt32LE(rate * channels * bytes, 28);
    h.writeUInt16LE(channels * bytes, 32);
    h.writeUInt16LE(8 * bytes, 34);
    h.write('data', 36);
    h.writeUInt32LE(dataBytes, 40);
    return h;
}
