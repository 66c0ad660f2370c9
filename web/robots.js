// The robot list: refreshed every two seconds (robots that connect or
// leave show without a reload), filtered by name or machine id; a robot's
// sessions, new session, attach, watch, close.
'use strict';

let robots = [];
let selected = null;

function render() {
  const filter = document.getElementById('filter').value.trim().toLowerCase();
  const body = document.querySelector('#robots tbody');
  const shown = robots.filter((r) => !filter || r.name.toLowerCase().includes(filter) || r.machineId.toLowerCase().includes(filter));
  body.replaceChildren(...shown.map((r) => {
    const tr = rpa.el('tr', { className: 'robot' + (r.machineId === selected ? ' selected' : '') });
    tr.dataset.machineId = r.machineId;
    tr.append(
      rpa.el('td', {}, r.name),
      rpa.el('td', {}, rpa.el('code', {}, r.machineId)),
      rpa.el('td', {}, r.peer),
      rpa.el('td', {}, rpa.when(r.connected)),
      rpa.el('td', {}, rpa.when(r.lastHeard)),
      rpa.el('td', {}, r.attached.map((s) => `${s.id.slice(0, 8)} (${s.operators.join(', ')})`).join('; ')),
      rpa.el('td', {}, rpa.el('button', { type: 'button', className: 'open', textContent: 'Sessions' })));
    tr.addEventListener('click', () => select(r.machineId));
    return tr;
  }));
  document.getElementById('count').textContent = `${shown.length} of ${robots.length} robots`;
}

async function refresh() {
  try {
    robots = await rpa.api('GET', '/api/robots');
    render();
  } catch (e) {
    document.getElementById('count').textContent = 'gateway unreachable: ' + e.message;
  }
  setTimeout(refresh, 2000);
}

function termUrl(robot, session, view) {
  return `/term?robot=${encodeURIComponent(robot)}&session=${encodeURIComponent(session)}${view ? '&view=1' : ''}`;
}

async function select(machineId) {
  selected = machineId;
  render();
  const r = robots.find((x) => x.machineId === machineId);
  document.getElementById('detail').hidden = false;
  document.getElementById('detail-title').textContent = `${r ? r.name : ''} ${machineId}`;
  const link = document.getElementById('recordings-link');
  link.hidden = !rpa.me.recordings;
  link.href = `/recordings?robot=${encodeURIComponent(machineId)}`;
  const err = document.getElementById('detail-error');
  err.textContent = '';
  const body = document.querySelector('#sessions tbody');
  try {
    const sessions = await rpa.api('GET', `/api/robots/${encodeURIComponent(machineId)}/sessions`);
    body.replaceChildren(...sessions.map((s) => {
      const close = rpa.el('button', { type: 'button', textContent: 'Close' });
      close.addEventListener('click', async () => {
        try {
          await rpa.api('DELETE', `/api/robots/${encodeURIComponent(machineId)}/sessions/${s.id}`);
        } catch (e) {
          err.textContent = e.message;
        }
        select(machineId);
      });
      return rpa.el('tr', {},
        rpa.el('td', {}, rpa.el('code', {}, s.id)),
        rpa.el('td', {}, rpa.when(s.created)),
        rpa.el('td', {}, s.operators.join(', ')),
        rpa.el('td', {},
          rpa.el('a', { href: termUrl(machineId, s.id, false), textContent: 'Attach', className: 'attach' }), ' ',
          rpa.el('a', { href: termUrl(machineId, s.id, true), textContent: 'Watch' }), ' ', close));
    }));
  } catch (e) {
    err.textContent = e.message;
  }
}

document.addEventListener('DOMContentLoaded', async () => {
  if (!(await rpa.init())) return;
  document.getElementById('filter').addEventListener('input', render);
  document.getElementById('new-session').addEventListener('click', async () => {
    try {
      const s = await rpa.api('POST', `/api/robots/${encodeURIComponent(selected)}/sessions`);
      location.href = termUrl(selected, s.id, false);
    } catch (e) {
      document.getElementById('detail-error').textContent = e.message;
    }
  });
  refresh();
});
