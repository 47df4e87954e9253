// Listens on 127.0.0.1 at each port given, as a Corvana the developer uses would, until it is ended.
// The test command keeps it running in the machine's own network while the suites run: a suite that
// binds a fixed port outside a network namespace of its own then fails at once instead of only on
// machines where the port happens to be taken. A port some other program holds already is left to
// it (it is taken just the same). Prints one line per port, then "ready".
// Usage: node tests/support/hold_ports.js 8776 8777
'use strict';

const net = require('node:net');

async function hold(port) {
  const server = net.createServer(socket => socket.destroy());
  return new Promise((resolve, reject) => {
    server.once('error', err => {
      if (err.code === 'EADDRINUSE') resolve(`[ports] 127.0.0.1:${port} is in use already`);
      else reject(err);
    });
    server.listen({ port, host: '127.0.0.1', exclusive: true }, () => resolve(`[ports] holding 127.0.0.1:${port}`));
  });
}

(async () => {
  for (const arg of process.argv.slice(2)) console.log(await hold(Number(arg)));
  console.log('ready');
})().catch(err => {
  console.error('[ports] ' + err.message);
  process.exit(1);
});
