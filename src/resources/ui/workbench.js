// The default application's page: shows the host's readiness and the events it receives.
(function () {
  const status = document.getElementById('host-status');
  const events = document.getElementById('events');

  function record(name, detail) {
    const item = document.createElement('li');
    item.textContent = detail === undefined ? name : name + ' ' + JSON.stringify(detail);
    events.appendChild(item);
  }

  window.addEventListener('plim:app:ready', (e) => {
    status.textContent = 'ready';
    if (e.detail && e.detail.name) document.getElementById('app-name').textContent = e.detail.name;
    record('app:ready', e.detail);
  });

  if (!window.plim) status.textContent = 'no host bridge in this document';
})();
