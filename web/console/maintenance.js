// The maintenance log page ("维保追踪"): the job logs, the manual triggers of
// the three scheduled jobs and the progress of a job while it runs; while a
// logged job runs the page keeps polling and reloads the list every few
// seconds. Record texts go in as text nodes. Runs on the browser's main
// thread only.
(function () {
  'use strict';

  const S = window.APP.shell;
  const h = S.h;
  const $ = (id) => document.getElementById(id);

  const JOB_LABELS = { daily_audit: '天级对账', daily_graph: '天级社区重建', monthly_rebuild: '月级全量重建' };
  const JOB_NAMES = Object.keys(JOB_LABELS);

  // The list is read again this often while a logged job runs.
  const LIST_REFRESH_MS = 3000;

  const page = { headerBuilt: false, loadSeq: 0, running: false, refreshTimer: null };
  // Kept across list reloads, so the bar does not blink.
  const progressBox = h('div', { id: 'maintenanceProgress', className: 'progress-box', hidden: true });

  function jobLabel(type) {
    const t = type === null || type === undefined ? '' : String(type);
    return Object.prototype.hasOwnProperty.call(JOB_LABELS, t) ? JOB_LABELS[t] : t;
  }

  function btn(label, cls, onclick) {
    return h('button', { type: 'button', className: 'btn ' + cls, onclick: onclick }, label);
  }

  function renderProgress(runs) {
    progressBox.replaceChildren(...runs.map(window.APP.progress.progressBar));
    progressBox.hidden = runs.length === 0;
  }

  const watch = window.APP.progress.createWatch({
    page: 'maintenance', names: JOB_NAMES, render: renderProgress,
    busy: () => page.running,
    onEnd: () => loadMaintenance(),
  });

  function isRunning(r) {
    return !r.owui_status || !r.lr_status || r.owui_status === 'running' || r.lr_status === 'running';
  }

  // scheduleRefresh reads the list again while a logged job runs and the
  // page is open.
  function scheduleRefresh() {
    if (page.refreshTimer) clearTimeout(page.refreshTimer);
    page.refreshTimer = null;
    if (!page.running) return;
    page.refreshTimer = setTimeout(() => {
      page.refreshTimer = null;
      if (S.currentPage() === 'maintenance') loadMaintenance();
    }, LIST_REFRESH_MS);
  }

  function buildHeader() {
    if (page.headerBuilt) return;
    const actions = document.querySelector('#maintenancePage .page-actions');
    if (!actions) return;
    actions.replaceChildren(btn('刷新', 'secondary', () => loadMaintenance()));
    page.headerBuilt = true;
  }

  async function trigger(jobType) {
    try {
      await S.request('POST', '/maintenance/trigger', { job_type: jobType });
    } catch (err) {
      S.toast(S.errorText(err) || '操作失败', 'error');
      return;
    }
    S.toast('任务已触发', 'success', S.TOAST_MS.brief);
    watch.kick(true);
    await loadMaintenance();
  }

  async function showDetail(id) {
    let rec;
    try {
      rec = await S.request('GET', '/maintenance/' + encodeURIComponent(id));
    } catch (err) {
      S.toast(S.errorText(err) || '请求失败', 'error');
      return;
    }
    const raw = rec && rec.job_type !== undefined ? String(rec.job_type) : '';
    const shown = Object.assign({}, rec, { job_type: jobLabel(raw) + ' (' + raw + ')' });
    S.showDetailModal('维保详情 · ' + jobLabel(raw), shown);
  }

  // spanText is the run's duration; a running job shows the time so far.
  function spanText(r) {
    const span = r.total_span_sec === null || r.total_span_sec === undefined ? '' : r.total_span_sec;
    if (isRunning(r) && !Number(span)) {
      const since = S.parseUtcTime(r.created || r.updated);
      if (since) return '已运行 ' + Math.max(0, Math.round((Date.now() - since.getTime()) / 1000)) + 's';
    }
    return S.displayNum(span, '0') + 's';
  }

  function logRow(r) {
    const type = String(r.job_type || '');
    return h('tr', null,
      h('td', { title: type, 'data-label': '任务' }, jobLabel(type)),
      h('td', { 'data-label': 'OWUI' }, S.badgeNode(r.owui_status || 'running')),
      h('td', { 'data-label': 'LR' }, S.badgeNode(r.lr_status || 'running')),
      h('td', { 'data-label': '耗时' }, spanText(r)),
      h('td', { 'data-label': '开始时间' }, S.formatLocalTime(r.created || r.updated)),
      h('td', { className: 'actions' }, btn('详情', 'secondary small', () => showDetail(String(r.id || '')))));
  }

  function renderLogs(items) {
    const table = items.length
      ? h('div', { className: 'table-wrap' }, h('table', { className: 'table stack', id: 'maintenanceTable' },
        h('thead', null, h('tr', null, ['任务', 'OWUI', 'LR', '耗时', '开始时间', '操作'].map((t) => h('th', null, t)))),
        h('tbody', null, items.map(logRow))))
      : h('div', { className: 'panel-empty' }, '暂无记录');
    $('maintenanceContent').replaceChildren(
      h('div', { className: 'card' },
        h('div', { className: 'trigger-row' },
          btn('触发天级对账', 'primary', () => trigger('daily_audit')),
          btn('触发天级社区重建', 'secondary', () => trigger('daily_graph')),
          btn('触发月级全量重建', 'secondary', () => trigger('monthly_rebuild'))),
        progressBox,
        table));
  }

  // loadMaintenance reads the newest job logs and renders them; a job that
  // is running shows its progress above the table.
  async function loadMaintenance() {
    buildHeader();
    const seq = ++page.loadSeq;
    let items;
    try {
      const data = await S.request('GET', '/maintenance?page=1&perPage=100');
      items = Array.isArray(data && data.items) ? data.items : [];
    } catch (err) {
      if (seq === page.loadSeq) S.renderLoadError('maintenanceContent', err);
      return;
    }
    if (seq !== page.loadSeq || S.currentPage() !== 'maintenance') return;
    page.running = items.some(isRunning);
    renderLogs(items);
    watch.kick(false);
    scheduleRefresh();
  }

  window.APP.registerPage('maintenance', loadMaintenance);
  window.APP.jobLabel = jobLabel;
})();
