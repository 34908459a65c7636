// The test page: shows that the bridge is there and what the program sends. Tests drive the
// bridge themselves; this page only makes its state visible in screenshots.
const $ = (id) => document.getElementById(id);
const names = ['event:daemon-status-updated', 'event:auth-expired', 'event:auth-callback',
  'event:switch-preferences-tab', 'event:trigger-quick-connect'];

function log(name, payload) {
  if (name === 'event:daemon-status-updated') return;
  const li = document.createElement('li');
  li.textContent = payload === undefined ? name : `${name} ${JSON.stringify(payload)}`;
  $('events').prepend(li);
  while ($('events').children.length > 8) $('events').lastChild.remove();
}

// Writes only what changed: the status arrives every second and mostly says the same.
function set(id, text, className) {
  const el = $(id);
  if (el.textContent !== text) el.textContent = text;
  if (className !== undefined && el.className !== className) el.className = className;
}

function showStatus(update) {
  set('daemon', update.online ? '在线' : '离线', update.online ? 'ok' : 'bad');
  set('socket', update.socketPath || '-');
  const s = update.status;
  set('tunnel', !s ? '-' : s.connected ? (s.registered ? '已连接' : '注册中') : '未连接');
}

if (window.go && window.go.main && window.go.main.App && window.runtime) {
  $('bridge').textContent = '已就绪';
  $('bridge').className = 'ok';
  for (const name of names) {
    window.runtime.EventsOn(name, (payload) => {
      if (name === 'event:daemon-status-updated') showStatus(payload);
      log(name, payload);
    });
  }
}
