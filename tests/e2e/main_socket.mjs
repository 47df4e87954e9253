// A minimal client of the program's main WebSocket (/ws) for the Node suites and benchmarks: the
// upgrade with the session token, the server's text messages handed to `onText` with their arrival
// time, and binary messages sent masked as a page sends them (the page's tab audio).
import net from 'node:net';
import { randomBytes } from 'node:crypto';

// Resolves with { sendBinary(buffer), close() } once the server has answered 101.
export function openMainSocket(token, onText) {
  return new Promise((resolve, reject) => {
    const sock = net.connect(8776, '127.0.0.1');
    sock.setNoDelay(true);
    let buf = Buffer.alloc(0);
    let upgraded = false;
    const client = {
      sendBinary(payload) {
        const mask = randomBytes(4);
        let head;
        if (payload.length < 126) {
          head = Buffer.from([0x82, 0x80 | payload.length]);
        } else if (payload.length < 65536) {
          head = Buffer.alloc(4);
          head[0] = 0x82; head[1] = 0x80 | 126; head.writeUInt16BE(payload.length, 2);
        } else {
          head = Buffer.alloc(10);
          head[0] = 0x82; head[1] = 0x80 | 127; head.writeBigUInt64BE(BigInt(payload.length), 2);
        }
        const body = Buffer.from(payload);
        for (let i = 0; i < body.length; i++) body[i] ^= mask[i % 4];
        sock.write(Buffer.concat([head, mask, body]));
      },
      close() { sock.destroy(); },
    };
    sock.on('connect', () => {
      sock.write(`GET /ws?token=${token} HTTP/1.1\r\nHost: 127.0.0.1:8776\r\nConnection: Upgrade\r\n` +
        `Upgrade: websocket\r\nSec-WebSocket-Version: 13\r\nSec-WebSocket-Key: ${randomBytes(16).toString('base64')}\r\n\r\n`);
    });
    sock.on('data', (d) => {
      buf = Buffer.concat([buf, d]);
      if (!upgraded) {
        const end = buf.indexOf('\r\n\r\n');
        if (end < 0) return;
        if (!buf.subarray(0, end).toString().startsWith('HTTP/1.1 101')) return reject(new Error(buf.toString()));
        upgraded = true;
        buf = buf.subarray(end + 4);
        resolve(client);
      }
      for (;;) {
        if (buf.length < 2) return;
        let len = buf[1] & 0x7f;
        let at = 2;
        if (len === 126) { if (buf.length < 4) return; len = buf.readUInt16BE(2); at = 4; }
        else if (len === 127) { if (buf.length < 10) return; len = Number(buf.readBigUInt64BE(2)); at = 10; }
        if (buf.length < at + len) return;
        if ((buf[0] & 0x0f) === 1) onText(buf.subarray(at, at + len).toString(), performance.now());
        buf = buf.subarray(at + len);
      }
    });
    sock.on('error', reject);
  });
}
