// The loss tests' shared parts: a filter that drops one in ten of the packets the bridge
// sends on the given ports (only inside the suite's own network namespace, where it
// touches nothing else), the page's run of numbered datagrams over each of its clients,
// and the figures that tell an ordered path from an unordered one.

import { execFileSync } from 'node:child_process';

export const IN_NAMESPACE = process.env.WSBRIDGE_LOOPBACK_NAMESPACE === '1';
export const SENT = 600;  // datagrams per path

/** Drops one in ten of the packets from each TCP and UDP source port given; returns the undo. */
export function loseOneInTen({ tcpPorts = [], udpPorts = [] }) {
  const nft = (...args) => execFileSync('nft', args, { stdio: ['ignore', 'ignore', 'inherit'] });
  // A table of this process's own: the test files run side by side in one namespace.
  const table = `wsbridge_loss_${process.pid}`;
  nft('add', 'table', 'inet', table);
  nft('add', 'chain', 'inet', table, 'out', '{ type filter hook output priority 0; }');
  for (const [protocol, ports] of [['tcp', tcpPorts], ['udp', udpPorts]]) {
    for (const port of ports) {
      nft('add', 'rule', 'inet', table, 'out', protocol, 'sport', String(port), 'numgen', 'random', 'mod', '10', '0', 'drop');
    }
  }
  return () => nft('delete', 'table', 'inet', table);
}

/**
 * In the page: every client of window.lossClients sends a numbered 120-byte datagram to
 * `loginPort` every `everyMs` ms, `count` in all, at the same time; the echo server answers
 * each. Resolves to each client's arrivals by name: the delays, and each number's delay
 * (null: never arrived). Closes the clients.
 */
export async function sendNumberedDatagrams([loginPort, count, everyMs]) {
  const run = (client) => new Promise((resolve) => {
    const sentAt = new Array(count);
    const delays = [];
    const delayOf = new Array(count).fill(null);
    client.addEventListener('datagram', (e) => {
      const seq = new DataView(e.data.buffer, e.data.byteOffset).getUint32(0);
      delays.push(e.receivedAt - sentAt[seq]);
      delayOf[seq] = e.receivedAt - sentAt[seq];
    });
    let seq = 0;
    const timer = setInterval(() => {
      const payload = new Uint8Array(120);
      new DataView(payload.buffer).setUint32(0, seq);
      sentAt[seq] = performance.now();
      client.send(loginPort, payload);
      if (++seq === count) {
        clearInterval(timer);
        setTimeout(() => resolve({ sent: count, delays, delayOf }), 1500);  // time for the last retransmissions
      }
    }, everyMs);
  });
  const names = Object.keys(window.lossClients);
  const results = await Promise.all(names.map((name) => run(window.lossClients[name])));
  for (const client of Object.values(window.lossClients)) client.close();
  return Object.fromEntries(names.map((name, i) => [name, results[i]]));
}

const percentile = (sorted, p) => sorted[Math.min(sorted.length - 1, Math.floor((p / 100) * sorted.length))];

/** Each path's figures: how many arrived, their percentiles, how many were held back. */
export function lossFigures(runs) {
  const figures = {};
  for (const [path, { sent, delays, delayOf }] of Object.entries(runs)) {
    const sorted = [...delays].sort((a, b) => a - b);
    // Held back well past the usual: behind a lost packet's retransmission, on TCP.
    const heldBack = (d) => d > percentile(sorted, 50) + 5;
    // The datagrams that came after one lost for good: an ordered stream holds each
    // back until the loss is settled; an unordered path delivers each as quickly as any other.
    const afterLoss = delayOf.filter((d, seq) => d !== null && seq > 0 && delayOf[seq - 1] === null);
    figures[path] = {
      received: delays.length, sent,
      p50: percentile(sorted, 50).toFixed(1), p90: percentile(sorted, 90).toFixed(1),
      p99: percentile(sorted, 99).toFixed(1), max: sorted.at(-1).toFixed(1),
      stalled: sorted.filter(heldBack).length,
      afterLoss: afterLoss.length, afterLossStalled: afterLoss.filter(heldBack).length,
    };
  }
  return figures;
}
