// Shared by the pages: the signed-in operator and the API's calls (the
// browser session's CSRF token goes with every call that changes state).
'use strict';

const rpa = {
  me: null,

  async init() {
    const r = await fetch('/api/me', { cache: 'no-store' });
    if (r.status === 401) {
      location.href = '/signin';
      return null;
    }
    rpa.me = await r.json();
    for (const input of document.querySelectorAll('input.csrf')) input.value = rpa.me.csrf;
    const who = document.getElementById('who');
    if (who) who.textContent = rpa.me.identity;
    return rpa.me;
  },

  async api(method, path) {
    const r = await fetch(path, { method, cache: 'no-store', headers: { 'X-CSRF-Token': rpa.me ? rpa.me.csrf : '' } });
    if (r.status === 401) {
      location.href = '/signin';
      throw new Error('signed out');
    }
    const body = await r.json().catch(() => ({}));
    if (!r.ok) throw new Error(body.error || r.statusText);
    return body;
  },

  // "12:03:04" today, the date otherwise; "" for no time.
  when(ms) {
    if (!ms) return '';
    const d = new Date(ms);
    const today = new Date().toDateString() === d.toDateString();
    return today ? d.toLocaleTimeString() : d.toLocaleString();
  },

  el(tag, props, ...children) {
    const e = document.createElement(tag);
    Object.assign(e, props || {});
    for (const c of children) e.append(c);
    return e;
  },
};
