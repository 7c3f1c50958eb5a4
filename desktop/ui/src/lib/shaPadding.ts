// The message padding that SHA-1 and SHA-256 share: `data`, a 0x80 byte, zeros, and the length in
// bits as a big-endian 64-bit number, filling whole 64-byte blocks.
export function padToBlocks(data: Uint8Array): DataView {
  const padded = new Uint8Array(((data.length + 9 + 63) >> 6) << 6);
  padded.set(data);
  padded[data.length] = 0x80;
  const view = new DataView(padded.buffer);
  const bits = data.length * 8;
  view.setUint32(padded.length - 8, Math.floor(bits / 0x100000000));
  view.setUint32(padded.length - 4, bits >>> 0);
  return view;
}
