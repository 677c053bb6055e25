// The default application's page: shows the host's readiness and the events it receives,
// then asks the entry script for a greeting and shows its answer.
(function () {
  const status = document.getElementById('host-status');
  const events = document.getElementById('events');
  const answer = document.getElementById('answer');

  function record(name, detail) {
    const item = document.createElement('li');
    item.textContent = detail === undefined ? name : name + ' ' + JSON.stringify(detail);
    events.appendChild(item);
  }

  function greet() {
    window.Plim.invoke('demo.greet', { name: 'page' }).then(
      (reply) => {
        answer.textContent = reply.text + ' (#' + reply.count + ')';
        record('demo.greet', reply);
        window.Plim.emit('demo.shown', { text: reply.text });
      },
      (error) => {
        answer.textContent = 'invoke failed: ' + (error && error.message ? error.message : String(error));
        record('demo.greet failed', String(error && error.code ? error.code : error));
      });
  }

  window.addEventListener('plim:app:ready', (e) => {
    status.textContent = 'ready';
    if (e.detail && e.detail.name) document.getElementById('app-name').textContent = e.detail.name;
    record('app:ready', e.detail);
    greet();
  });

  if (!window.Plim) status.textContent = 'no host bridge in this document';
})();
