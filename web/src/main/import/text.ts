// Text of an imported file: a UTF-16 byte-order mark picks little or big
// endian; anything else is UTF-8, a leading byte-order mark dropped.
export function decodeText(b: Uint8Array): string {
  if (b.length >= 2 && b[0] === 0xff && b[1] === 0xfe) return new TextDecoder('utf-16le').decode(b.subarray(2));
  if (b.length >= 2 && b[0] === 0xfe && b[1] === 0xff) return new TextDecoder('utf-16be').decode(b.subarray(2));
  // The decoder drops a UTF-8 byte-order mark itself.
  return new TextDecoder('utf-8').decode(b);
}
