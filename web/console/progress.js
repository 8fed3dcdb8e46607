// Progress of long operations: a poller of GET "/ops/progress" for one page
// and the progress bar of one run. The poller asks about once a second while
// a watched run is active or the page says it is busy, and stops as soon as
// its page is left. Runs on the browser's main thread only.
(function () {
  'use strict';

  const S = window.APP.shell;
  const h = S.h;

  const POLL_MS = 1000;
  // Polls that may come back empty after a start before the poller gives up
  // (a run may be declared a moment after its request was accepted).
  const START_GRACE_POLLS = 5;

  // progressBar is the bar of one run {name, label, done, total}; a total of 0
  // means the total is not known yet.
  function progressBar(run) {
    const done = Math.max(0, Number(run.done) || 0);
    const total = Math.max(0, Number(run.total) || 0);
    const known = total > 0;
    const pct = known ? Math.min(100, Math.round((done * 100) / total)) : 0;
    const label = run.label ? String(run.label) : String(run.name || '');
    return h('div', { className: 'progress-run', dataset: { run: String(run.name || '') } },
      h('div', { className: 'progress-head' },
        h('span', { className: 'progress-label' }, label),
        h('span', { className: 'progress-count' }, done + ' / ' + (known ? total : '?'))),
      h('div', {
        className: 'progress-track', role: 'progressbar', 'aria-label': label, 'aria-valuemin': 0,
        'aria-valuemax': known ? total : undefined, 'aria-valuenow': known ? done : undefined,
      }, h('div', { className: 'progress-fill' + (known ? '' : ' indeterminate'), style: known ? 'width:' + pct + '%' : undefined })),
      run.started_at ? h('div', { className: 'progress-since muted small' }, '开始于 ' + S.formatLocalTime(run.started_at)) : null);
  }

  // createWatch makes the poller of one page. opts: page (page key), names
  // (watched run names), render(runs) with the active watched runs (also []),
  // busy() true while the page waits for an operation of its own, onEnd()
  // after watched runs were seen and have all ended.
  function createWatch(opts) {
    let timer = null;
    let running = false;
    let grace = 0;
    let seen = false;

    function stop() {
      if (timer) clearTimeout(timer);
      timer = null;
      running = false;
    }

    async function tick() {
      timer = null;
      if (S.currentPage() !== opts.page) {
        stop();
        return;
      }
      let runs = [];
      try {
        const data = await S.request('GET', '/ops/progress');
        runs = (Array.isArray(data && data.runs) ? data.runs : []).filter((r) => opts.names.indexOf(r.name) >= 0);
      } catch (_) {
        // a failed poll counts as no runs; the next poll asks again
      }
      if (S.currentPage() !== opts.page) {
        stop();
        return;
      }
      opts.render(runs);
      const busy = opts.busy ? opts.busy() : false;
      if (runs.length) {
        seen = true;
      } else if (!busy && grace > 0) {
        grace--;
      } else if (!busy) {
        const ended = seen;
        seen = false;
        stop();
        if (ended && opts.onEnd) opts.onEnd();
        return;
      }
      timer = setTimeout(tick, POLL_MS);
    }

    // kick starts polling now unless it runs; started says an operation was
    // just started, so empty answers are tolerated for a few polls.
    function kick(started) {
      if (started) grace = Math.max(grace, START_GRACE_POLLS);
      if (running) return;
      running = true;
      tick();
    }

    return { kick: kick, stop: stop };
  }

  window.APP.progress = { createWatch: createWatch, progressBar: progressBar };
})();
