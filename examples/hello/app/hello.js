// The hello application's page. window.Plim is the host's bridge: invoke asks a script
// handler and gives a promise of its answer, on listens to the script's events, emit
// sends an event to the script.
(function () {
  const answer = document.getElementById('answer');
  const seconds = document.getElementById('seconds');
  let shown = false;

  // Tells the script once what the page shows, when it has both the answer and a tick.
  function report() {
    if (shown || answer.dataset.text === undefined || seconds.dataset.first === undefined) return;
    shown = true;
    window.Plim.emit('hello.shown', { answer: answer.dataset.text, seconds: Number(seconds.dataset.first) });
  }

  window.Plim.on('hello.tick', (payload) => {
    seconds.textContent = String(payload.seconds);
    if (seconds.dataset.first === undefined) seconds.dataset.first = String(payload.seconds);
    report();
  });

  // The host's first event: the script world runs and its handlers are registered.
  window.addEventListener('plim:app:ready', () => {
    window.Plim.invoke('hello.greet', { name: 'page' }).then(
      (reply) => {
        answer.textContent = reply.text;
        answer.dataset.text = reply.text;
        report();
      },
      (error) => {
        // A refused invoke carries a code and a message ("handler_not_found", ...).
        answer.textContent = 'invoke failed: ' + error.code + ': ' + error.message;
      });
  });
})();
