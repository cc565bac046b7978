// What the tests compute of the device protocol themselves, to check the page by.

// CRC-16/MODBUS, as the frames and the report's "crc" line carry it.
export function crc16(bytes) {
  let crc = 0xffff;
  for (const byte of bytes) {
    crc ^= byte;
    for (let bit = 0; bit < 8; ++bit) crc = crc & 1 ? (crc >>> 1) ^ 0xa001 : crc >>> 1;
  }
  return crc;
}

// A control frame: header, payload, CRC low byte first, then zero fill to 24 bytes.
export function controlFrame(command, payload) {
  const frame = [0x5a, 0x5a, 0x01, command, 0, 0, 0, payload.length, ...payload];
  const crc = crc16(frame);
  frame.push(crc & 0xff, crc >> 8);
  while (frame.length < 24) frame.push(0);
  return frame;
}
