// The maintenance log page ("维保追踪"): the job logs, the manual triggers of
// the three scheduled jobs and the progress of a job while it runs. Record
// texts go in as text nodes. Runs on the browser's main thread only.
(function () {
  'use strict';

  const S = window.APP.shell;
  const h = S.h;
  const $ = (id) => document.getElementById(id);

  const JOB_LABELS = { daily_audit: '天级对账', daily_graph: '天级社区重建', monthly_rebuild: '月级全量重建' };
  const JOB_NAMES = Object.keys(JOB_LABELS);

  const page = { headerBuilt: false, loadSeq: 0 };

  function jobLabel(type) {
    const t = type === null || type === undefined ? '' : String(type);
    return Object.prototype.hasOwnProperty.call(JOB_LABELS, t) ? JOB_LABELS[t] : t;
  }

  function btn(label, cls, onclick) {
    return h('button', { type: 'button', className: 'btn ' + cls, onclick: onclick }, label);
  }

  function renderProgress(runs) {
    const box = $('maintenanceProgress');
    if (!box) return;
    box.replaceChildren(...runs.map(window.APP.progress.progressBar));
    box.hidden = runs.length === 0;
  }

  const watch = window.APP.progress.createWatch({
    page: 'maintenance', names: JOB_NAMES, render: renderProgress,
    onEnd: () => loadMaintenance(),
  });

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
    await loadMaintenance();
    watch.kick(true);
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

  function logRow(r) {
    const type = String(r.job_type || '');
    const span = r.total_span_sec === null || r.total_span_sec === undefined ? '' : r.total_span_sec;
    return h('tr', null,
      h('td', { title: type }, jobLabel(type)),
      h('td', null, S.badgeNode(r.owui_status || 'running')),
      h('td', null, S.badgeNode(r.lr_status || 'running')),
      h('td', null, S.displayNum(span, '0') + 's'),
      h('td', null, S.formatLocalTime(r.created || r.updated)),
      h('td', { className: 'actions' }, btn('详情', 'secondary small', () => showDetail(String(r.id || '')))));
  }

  function renderLogs(items) {
    const table = items.length
      ? h('div', { className: 'table-wrap' }, h('table', { className: 'table', id: 'maintenanceTable' },
        h('thead', null, h('tr', null, ['任务', 'OWUI', 'LR', '耗时', '开始时间', '操作'].map((t) => h('th', null, t)))),
        h('tbody', null, items.map(logRow))))
      : h('div', { className: 'panel-empty' }, '暂无记录');
    $('maintenanceContent').replaceChildren(
      h('div', { className: 'card' },
        h('div', { className: 'trigger-row' },
          btn('触发天级对账', 'primary', () => trigger('daily_audit')),
          btn('触发天级社区重建', 'secondary', () => trigger('daily_graph')),
          btn('触发月级全量重建', 'secondary', () => trigger('monthly_rebuild'))),
        h('div', { id: 'maintenanceProgress', className: 'progress-box', hidden: true }),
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
    if (seq !== page.loadSeq) return;
    renderLogs(items);
    watch.kick(false);
  }

  window.APP.registerPage('maintenance', loadMaintenance);
  window.APP.jobLabel = jobLabel;
})();
