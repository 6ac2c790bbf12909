// Demo page for the browser client: connect through a bridge, send datagrams to the
// login or world port, and watch the replies with their round-trip times.
//
// Fields can be prefilled from the query string:
//   /?bridge=ws://127.0.0.1:8080/&host=127.0.0.1&login=9000&world=9001

import { MAX_PAYLOAD_BYTES, WsBridgeClient } from '@quillmere/wsbridge-client';

const $ = (id) => document.getElementById(id);
const els = {
  status: $('status'),
  statusText: $('status-text'),
  connectForm: $('connect-form'),
  bridgeUrl: $('bridge-url'),
  host: $('server-host'),
  loginPort: $('login-port'),
  worldPort: $('world-port'),
  transport: $('transport'),
  connect: $('connect'),
  disconnect: $('disconnect'),
  route: $('route'),
  routeIp: $('route-ip'),
  routeLogin: $('route-login'),
  routeWorld: $('route-world'),
  routePath: $('route-path'),
  connectError: $('connect-error'),
  sendForm: $('send-form'),
  payload: $('payload'),
  payloadSize: $('payload-size'),
  send: $('send'),
  sendError: $('send-error'),
  targetLoginPort: $('target-login-port'),
  targetWorldPort: $('target-world-port'),
  log: $('log'),
  logEmpty: $('log-empty'),
  clearLog: $('clear-log'),
  statSent: $('stat-sent'),
  statReceived: $('stat-received'),
  statRtt: $('stat-rtt'),
  statAvg: $('stat-avg'),
};

const STORAGE_KEY = 'quillmere-wsbridge-demo';
const MAX_LOG_ROWS = 500;
const PREVIEW_BYTES = 48;

let client = null;
/** Send times per port, oldest first: each received datagram answers the oldest open send. */
let pendingSends = new Map();
const stats = { sent: 0, received: 0, rttTotal: 0, rttCount: 0 };

const encoder = new TextEncoder();
const decoder = new TextDecoder('utf-8', { fatal: true });

// ---- fields -----------------------------------------------------------------

function loadFields() {
  let saved = {};
  try {
    saved = JSON.parse(localStorage.getItem(STORAGE_KEY) ?? '{}') ?? {};
  } catch {
    saved = {};
  }
  const query = new URLSearchParams(location.search);
  const pick = (key, fallback) => query.get(key) ?? saved[key] ?? fallback;
  const defaultHost = location.hostname && location.hostname !== '' ? location.hostname : '127.0.0.1';
  els.bridgeUrl.value = pick('bridge', `ws://${defaultHost.includes(':') ? `[${defaultHost}]` : defaultHost}:8080/`);
  els.host.value = pick('host', '127.0.0.1');
  els.loginPort.value = pick('login', '9000');
  els.worldPort.value = pick('world', '');
  const transport = pick('transport', 'websocket');
  els.transport.value = [...els.transport.options].some((o) => o.value === transport) ? transport : 'websocket';
}

function saveFields() {
  try {
    localStorage.setItem(STORAGE_KEY, JSON.stringify({
      bridge: els.bridgeUrl.value.trim(),
      host: els.host.value.trim(),
      login: els.loginPort.value.trim(),
      world: els.worldPort.value.trim(),
      transport: els.transport.value,
    }));
  } catch {
    // Storage may be off (private mode, file://): the demo works without it.
  }
}

function readPort(input, { optional = false } = {}) {
  const text = input.value.trim();
  input.removeAttribute('aria-invalid');
  if (text === '' && optional) return undefined;
  if (!/^\d+$/.test(text) || Number(text) > 65535) {
    input.setAttribute('aria-invalid', 'true');
    throw new Error(`${input.closest('label').querySelector('.label').firstChild.textContent.trim()} must be a number from 0 to 65535`);
  }
  return Number(text);
}

function setConnectionFieldsDisabled(disabled) {
  for (const input of [els.bridgeUrl, els.host, els.loginPort, els.worldPort, els.transport]) input.disabled = disabled;
}

function setStatus(state, text) {
  els.status.dataset.state = state;
  els.statusText.textContent = text;
}

function showAlert(el, text) {
  el.textContent = text;
  el.hidden = !text;
}

// ---- payloads ---------------------------------------------------------------

function parseHex(text) {
  const cleaned = text.replace(/0x/gi, '').replace(/[\s,:;_-]+/g, '');
  if (cleaned.length % 2 !== 0) throw new Error('hex payload needs an even number of digits');
  if (!/^[0-9a-f]*$/i.test(cleaned)) {
    const bad = cleaned.match(/[^0-9a-f]/i)[0];
    throw new Error(`hex payload holds a character that is not a hex digit: "${bad}"`);
  }
  const bytes = new Uint8Array(cleaned.length / 2);
  for (let i = 0; i < bytes.length; i += 1) bytes[i] = parseInt(cleaned.slice(i * 2, i * 2 + 2), 16);
  return bytes;
}

function currentFormat() {
  return els.sendForm.elements.format.value;
}

function currentPayload() {
  const text = els.payload.value;
  return currentFormat() === 'hex' ? parseHex(text) : encoder.encode(text);
}

function updatePayloadSize() {
  els.payload.removeAttribute('aria-invalid');
  try {
    const n = currentPayload().byteLength;
    els.payloadSize.textContent = `${n} byte${n === 1 ? '' : 's'}${n > MAX_PAYLOAD_BYTES ? ` (max ${MAX_PAYLOAD_BYTES})` : ''}`;
    els.payloadSize.classList.toggle('over', n > MAX_PAYLOAD_BYTES);
  } catch (err) {
    els.payloadSize.textContent = 'invalid hex';
    els.payloadSize.classList.add('over');
  }
}

function toHex(bytes, limit = PREVIEW_BYTES) {
  const shown = Array.from(bytes.subarray(0, limit), (b) => b.toString(16).padStart(2, '0')).join(' ');
  return bytes.byteLength > limit ? `${shown} … (+${bytes.byteLength - limit} bytes)` : shown;
}

function asPrintableText(bytes) {
  try {
    const text = decoder.decode(bytes);
    // eslint-disable-next-line no-control-regex
    if (/[\u0000-\u0008\u000b\u000c\u000e-\u001f\u007f]/.test(text)) return null;
    return text;
  } catch {
    return null;
  }
}

function payloadCell(bytes) {
  const cell = document.createElement('span');
  cell.className = 'payload';
  if (bytes.byteLength === 0) {
    cell.innerHTML = '<span class="muted">(empty datagram)</span>';
    return cell;
  }
  const text = asPrintableText(bytes);
  if (text !== null) {
    const t = document.createElement('span');
    t.className = 'text';
    t.textContent = text.length > 160 ? `“${text.slice(0, 160)}…”` : `“${text}”`;
    cell.append(t);
  }
  const hex = document.createElement('span');
  hex.className = 'hex';
  hex.textContent = toHex(bytes);
  cell.append(hex);
  return cell;
}

// ---- log --------------------------------------------------------------------

function clockTime(date = new Date()) {
  const pad = (n, w = 2) => String(n).padStart(w, '0');
  return `${pad(date.getHours())}:${pad(date.getMinutes())}:${pad(date.getSeconds())}.${pad(date.getMilliseconds(), 3)}`;
}

function formatMs(ms) {
  return ms < 10 ? `${ms.toFixed(2)} ms` : ms < 1000 ? `${ms.toFixed(1)} ms` : `${(ms / 1000).toFixed(2)} s`;
}

/**
 * Adds one row. kind: 'sent' | 'received' | 'error' | 'info'.
 * content: a Uint8Array payload for sent/received, a message for error/info.
 */
function addLogRow(kind, { port = null, content, rtt = null } = {}) {
  const row = document.createElement('li');
  row.className = kind;
  row.dataset.kind = kind;
  if (port !== null) row.dataset.port = String(port);

  const cells = {
    time: clockTime(),
    dir: { sent: '→', received: '←', error: '!', info: 'i' }[kind],
    port: port === null ? '' : String(port),
    bytes: content instanceof Uint8Array ? String(content.byteLength) : '',
    rtt: rtt === null ? '' : formatMs(rtt),
  };
  for (const [name, text] of Object.entries(cells)) {
    const cell = document.createElement('span');
    cell.className = name;
    cell.textContent = text;
    if (name === 'dir') cell.title = kind;
    row.append(cell);
  }
  if (content instanceof Uint8Array) {
    row.append(payloadCell(content));
  } else {
    const cell = document.createElement('span');
    cell.className = 'payload';
    cell.textContent = content;
    row.append(cell);
  }

  // Follow the newest row only when the reader is already at the bottom of the log.
  const atBottom = els.log.scrollHeight - els.log.scrollTop - els.log.clientHeight < 24;
  els.log.append(row);
  while (els.log.children.length > MAX_LOG_ROWS) els.log.firstElementChild.remove();
  els.logEmpty.hidden = true;
  if (atBottom) els.log.scrollTop = els.log.scrollHeight;
  return row;
}

function updateStats(lastRtt) {
  els.statSent.textContent = String(stats.sent);
  els.statReceived.textContent = String(stats.received);
  if (lastRtt !== undefined && lastRtt !== null) els.statRtt.textContent = formatMs(lastRtt);
  els.statAvg.textContent = stats.rttCount ? formatMs(stats.rttTotal / stats.rttCount) : '–';
}

// ---- connection -------------------------------------------------------------

function showRoute(route) {
  els.route.hidden = !route;
  els.routeIp.textContent = route?.ip ?? '–';
  els.routeLogin.textContent = route ? String(route.loginPort) : '–';
  els.routeWorld.textContent = route ? String(route.worldPort) : '–';
  showPath(route ? client?.path : null);
  els.targetLoginPort.textContent = route ? `:${route.loginPort}` : '';
  els.targetWorldPort.textContent = route ? `:${route.worldPort}` : '';
}

function onDatagram(event) {
  const queue = pendingSends.get(event.port);
  const sentAt = queue?.shift();
  const rtt = sentAt === undefined ? null : event.receivedAt - sentAt;
  stats.received += 1;
  if (rtt !== null) {
    stats.rttTotal += rtt;
    stats.rttCount += 1;
  }
  updateStats(rtt);
  addLogRow('received', { port: event.port, content: event.data, rtt });
}

function onClose(event, thisClient) {
  if (client !== thisClient) return;
  client = null;
  pendingSends = new Map();
  const dropped = event.code === 1006;
  const how = dropped ? 'dropped without a Close' : event.wasClean ? 'closed cleanly' : 'closed';
  const text = `connection ended (${how}, code ${event.code}${event.reason ? `, “${event.reason}”` : ''})`;
  // A refused handshake has already been reported; its Close is the expected ending.
  const expected = !dropped && (!event.error || event.error.code === 'HANDSHAKE_REJECTED');
  addLogRow(expected ? 'info' : 'error', { content: text });
  if (els.status.dataset.state !== 'error') {
    setStatus(expected ? 'idle' : 'error', expected ? 'Not connected' : 'Connection lost');
  }
  els.connect.disabled = false;
  els.disconnect.disabled = true;
  els.send.disabled = true;
  setConnectionFieldsDisabled(false);
  showRoute(null);
}

const PATH_NAMES = { websocket: 'WebSocket', webrtc: 'WebRTC data channel' };

function showPath(path) {
  els.routePath.textContent = path ? PATH_NAMES[path] : '–';
  els.routePath.dataset.path = path ?? '';
}

async function connect() {
  showAlert(els.connectError, '');
  showAlert(els.sendError, '');
  let url;
  let target;
  try {
    url = els.bridgeUrl.value.trim();
    target = {
      host: els.host.value.trim(),
      loginPort: readPort(els.loginPort),
      worldPort: readPort(els.worldPort, { optional: true }),
      transport: els.transport.value,
    };
  } catch (err) {
    showAlert(els.connectError, err.message);
    return;
  }
  saveFields();

  let thisClient;
  try {
    thisClient = new WsBridgeClient(url);
  } catch (err) {
    els.bridgeUrl.setAttribute('aria-invalid', 'true');
    showAlert(els.connectError, err.message);
    return;
  }
  els.bridgeUrl.removeAttribute('aria-invalid');
  client = thisClient;
  thisClient.addEventListener('datagram', onDatagram);
  thisClient.addEventListener('close', (event) => onClose(event, thisClient));
  thisClient.addEventListener('pathchange', (event) => {
    if (client !== thisClient) return;
    showPath(event.path);
    const why = thisClient.webrtcError ? ` (${thisClient.webrtcError})` : '';
    addLogRow('info', { content: `datagrams now go over the ${PATH_NAMES[event.path]}${event.path === 'websocket' ? why : ''}` });
  });

  setStatus('connecting', 'Connecting…');
  setConnectionFieldsDisabled(true);
  els.connect.disabled = true;
  els.disconnect.disabled = false;
  const world = target.worldPort === undefined ? 'world port from the bridge' : `world ${target.worldPort}`;
  addLogRow('info', { content: `connecting to ${thisClient.url}: ${target.host}, login ${target.loginPort}, ${world}` });

  try {
    const route = await thisClient.connect(target);
    if (client !== thisClient) return;
    setStatus('open', `Connected · ${route.ip}`);
    showRoute(route);
    els.send.disabled = false;
    addLogRow('info', { content: `handshake ok: ${route.ip}, login ${route.loginPort}, world ${route.worldPort}` });
    if (target.transport !== 'websocket') {
      const why = thisClient.webrtcError ? `: ${thisClient.webrtcError}` : '';
      addLogRow(thisClient.path === 'webrtc' ? 'info' : 'error',
        { content: thisClient.path === 'webrtc' ? 'WebRTC data channel open' : `no WebRTC data channel${why}; using the WebSocket` });
    }
  } catch (err) {
    const prefix = err.code === 'HANDSHAKE_REJECTED' ? 'bridge refused the handshake' : 'could not connect';
    addLogRow('error', { content: `${prefix}: ${err.message}` });
    showAlert(els.connectError, err.message);
    setStatus('error', err.code === 'HANDSHAKE_REJECTED' ? 'Handshake refused' : 'Connection failed');
  }
}

function send() {
  showAlert(els.sendError, '');
  if (!client) {
    showAlert(els.sendError, 'connect first');
    return;
  }
  let bytes;
  try {
    bytes = currentPayload();
  } catch (err) {
    els.payload.setAttribute('aria-invalid', 'true');
    showAlert(els.sendError, err.message);
    return;
  }
  const which = els.sendForm.elements.target.value;
  const port = client.route ? (which === 'world' ? client.route.worldPort : client.route.loginPort) : 0;
  try {
    client.send(port, bytes);
  } catch (err) {
    showAlert(els.sendError, err.message);
    addLogRow('error', { port, content: `not sent: ${err.message}` });
    return;
  }
  const sentAt = performance.now();
  if (!pendingSends.has(port)) pendingSends.set(port, []);
  pendingSends.get(port).push(sentAt);
  stats.sent += 1;
  updateStats();
  addLogRow('sent', { port, content: bytes });
}

// ---- wiring -----------------------------------------------------------------

els.connectForm.addEventListener('submit', (event) => {
  event.preventDefault();
  if (!client) connect();
});
els.disconnect.addEventListener('click', () => client?.close());
els.sendForm.addEventListener('submit', (event) => {
  event.preventDefault();
  send();
});
els.payload.addEventListener('input', updatePayloadSize);
els.payload.addEventListener('keydown', (event) => {
  if (event.key === 'Enter' && (event.ctrlKey || event.metaKey)) {
    event.preventDefault();
    if (!els.send.disabled) send();
  }
});
for (const radio of els.sendForm.elements.format) radio.addEventListener('change', updatePayloadSize);
els.clearLog.addEventListener('click', () => {
  els.log.replaceChildren();
  els.logEmpty.hidden = false;
  Object.assign(stats, { sent: 0, received: 0, rttTotal: 0, rttCount: 0 });
  els.statRtt.textContent = '–';
  updateStats();
});

loadFields();
updatePayloadSize();
document.documentElement.dataset.ready = 'true';
