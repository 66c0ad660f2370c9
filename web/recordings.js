// A robot's recordings, newest first; one plays in the asciinema player.
'use strict';

document.addEventListener('DOMContentLoaded', async () => {
  if (!(await rpa.init())) return;
  const robot = new URLSearchParams(location.search).get('robot') || '';
  document.getElementById('title').textContent = `recordings of ${robot}`;
  const list = document.getElementById('list');
  const base = `/api/robots/${encodeURIComponent(robot)}/recordings`;
  let files = [];
  try {
    files = await rpa.api('GET', base);
  } catch (e) {
    document.getElementById('error').textContent = e.message;
    return;
  }
  if (!files.length) list.append(rpa.el('li', { textContent: 'no recordings' }));
  for (const f of files) {
    const a = rpa.el('a', { href: '#', textContent: `${f.file} (${f.bytes} bytes)`, className: 'recording' });
    a.addEventListener('click', (ev) => {
      ev.preventDefault();
      const el = document.getElementById('player');
      el.replaceChildren();
      AsciinemaPlayer.create(`${base}/${encodeURIComponent(f.file)}`, el, { autoPlay: true, idleTimeLimit: 1, fit: 'width' });
    });
    list.append(rpa.el('li', {}, a));
  }
});
