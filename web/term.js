// One session in xterm.js over a WebSocket to the gateway: output is
// acknowledged once xterm.js has rendered it (the gateway sends the next
// only then, so a page that falls behind holds the output in the gateway's
// bounded buffer, not here); keys and window sizes go the other way. A
// lost link is retried by itself, and the page says so meanwhile.
'use strict';

const params = new URLSearchParams(location.search);
const robot = params.get('robot') || '';
const session = params.get('session') || '';
const viewOnly = params.get('view') === '1';

let term;
let fit;
let ws = null;
let joined = false;
let finished = false;  // the session ended, or the operator detached: no reconnect
let attempt = 0;
const pending = [];    // typed while the link was down

function status(text, down) {
  const s = document.getElementById('status');
  s.textContent = text;
  s.className = down ? 'down' : '';
}

function send(msg) {
  if (ws && joined && ws.readyState === WebSocket.OPEN) {
    ws.send(JSON.stringify(msg));
  } else if (msg.t === 'in' && pending.length < 1000) {
    pending.push(msg);
  }
}

function sendSize() {
  send({ t: 'size', rows: term.rows, cols: term.cols });
}

function connect() {
  const sock = new WebSocket(`wss://${location.host}/ws/attach?robot=${encodeURIComponent(robot)}` +
    `&session=${encodeURIComponent(session)}${viewOnly ? '&view=1' : ''}`);
  ws = sock;
  joined = false;
  sock.binaryType = 'arraybuffer';
  sock.onmessage = (ev) => {
    if (typeof ev.data === 'string') {
      const m = JSON.parse(ev.data);
      if (m.t === 'joined') {
        joined = true;
        attempt = 0;
        status(m.readOnly ? 'attached (view only)' : 'attached', false);
        document.body.dataset.state = 'attached';
        sendSize();
        while (pending.length) send(pending.shift());
      } else if (m.t === 'end') {
        console.log(`attach ended: ${m.code} ${m.message}`);
        // The robot not (yet) back after the gateway restarted, or its
        // tunnel lost: retried as a lost link is.
        if (!joined && (m.code === 14 || m.code === 5)) return;
        if (m.code === 14) return;
        finished = true;
        document.body.dataset.state = 'ended';
        status(`session ended: ${m.message || 'closed'}`, true);
      }
      return;
    }
    term.write(new Uint8Array(ev.data), () => {
      if (sock.readyState === WebSocket.OPEN) sock.send('{"t":"ack"}');
    });
  };
  sock.onclose = () => {
    if (ws !== sock) return;
    joined = false;
    if (finished) return;
    document.body.dataset.state = 'reconnecting';
    const wait = Math.min(250 * 2 ** attempt, 4000);
    attempt++;
    status(`connection lost: reconnecting in ${(wait / 1000).toFixed(1)} s…`, true);
    setTimeout(connect, wait);
  };
}

document.addEventListener('DOMContentLoaded', async () => {
  if (!(await rpa.init())) return;
  document.getElementById('title').textContent = `${robot} ${session.slice(0, 8)}`;
  term = new Terminal({ cursorBlink: true, scrollback: 10000, fontSize: 14, allowProposedApi: false });
  fit = new FitAddon.FitAddon();
  term.loadAddon(fit);
  term.open(document.getElementById('terminal'));
  fit.fit();
  window.rpaTerm = term;  // for the browser tests
  term.onData((d) => send({ t: 'in', d }));
  term.onResize(() => sendSize());
  window.addEventListener('resize', () => fit.fit());
  // Copy: Ctrl+Shift+C (the selection), paste: Ctrl+Shift+V or the
  // browser's own paste.
  term.attachCustomKeyEventHandler((e) => {
    if (e.type !== 'keydown' || !e.ctrlKey || !e.shiftKey) return true;
    if (e.code === 'KeyC' && term.hasSelection()) {
      navigator.clipboard.writeText(term.getSelection()).catch(() => {});
      return false;
    }
    if (e.code === 'KeyV') {
      navigator.clipboard.readText().then((t) => term.paste(t)).catch(() => {});
      return false;
    }
    return true;
  });
  document.getElementById('detach').addEventListener('click', () => {
    finished = true;
    if (ws) ws.close();
    location.href = '/';
  });
  document.getElementById('close').addEventListener('click', () => {
    if (confirm('Close the session for every operator?')) send({ t: 'close' });
  });
  document.getElementById('terminal').addEventListener('dblclick', () => {
    if (!document.fullscreenElement) document.documentElement.requestFullscreen().catch(() => {});
  });
  term.focus();
  connect();
});
