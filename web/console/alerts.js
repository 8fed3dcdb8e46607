// The alerts page ("异常告警"): the unresolved alerts with retry, resolve and
// ignore, and the two bulk actions. Paths, alert texts and error texts come
// from outside and go in as text nodes. Runs on the browser's main thread only.
(function () {
  'use strict';

  const S = window.APP.shell;
  const h = S.h;
  const $ = (id) => document.getElementById(id);

  const page = { headerBuilt: false, loadSeq: 0 };

  function btn(label, cls, onclick) {
    return h('button', { type: 'button', className: 'btn ' + cls, onclick: onclick }, label);
  }

  function buildHeader() {
    if (page.headerBuilt) return;
    const actions = document.querySelector('#alertsPage .page-actions');
    if (!actions) return;
    actions.replaceChildren(
      btn('刷新', 'secondary', () => loadAlerts()),
      btn('忽略全部', 'secondary', () => ignoreAllAlerts()),
      btn('一键重试同步失败', 'primary', () => retryAllSyncFailureAlerts()));
    page.headerBuilt = true;
  }

  function alertTime(a) {
    return a.occurred_at || a.alert_at || a.created || a.updated || '';
  }

  // A retry requeues the alert's file; alerts without a path (the health
  // prober's heartbeat alerts) have nothing to requeue.
  function canRetry(a) {
    return String(a.rel_path || '').trim() !== '';
  }

  function retryNote(a) {
    const n = Number(a.retry_count) || 0;
    if (!n) return null;
    const at = a.last_retry_at ? ' · 最近 ' + S.formatLocalTimeShort(a.last_retry_at) : '';
    return h('div', { className: 'alert-change' }, '已重试 ' + n + ' 次' + at);
  }

  function alertRow(a) {
    const id = String(a.id || '');
    const time = alertTime(a);
    const detail = a.error_detail === null || a.error_detail === undefined ? '' : S.decodeEscapes(a.error_detail);
    const target = a.target_engine ? String(a.target_engine) : 'system';
    return h('tr', { dataset: { alertId: id } },
      h('td', { title: S.formatLocalTime(time), className: 'nowrap', 'data-label': '时间' }, S.formatLocalTimeShort(time)),
      h('td', { 'data-label': '级别' }, S.badgeNode(a.severity || 'warning')),
      h('td', { className: 'target', title: target, 'data-label': '目标' }, S.engineLabel(target)),
      h('td', { className: 'mono', 'data-label': '路径' }, String(a.rel_path || '') || '-'),
      h('td', { title: detail, 'data-label': '详情' },
        S.machineTextNode(detail, 'clamp-box')),
      h('td', { className: 'actions' },
        canRetry(a) ? btn('重试', 'secondary small', () => retryAlert(id)) : null,
        btn('解决', 'secondary small', () => alertAction(
          () => S.request('PUT', '/alerts/' + encodeURIComponent(id) + '/resolve'), '已标记解决')),
        btn('忽略', 'secondary small', () => alertAction(
          () => S.request('PUT', '/alerts/' + encodeURIComponent(id) + '/ignore'), '已忽略')),
        retryNote(a)));
  }

  // alertAction runs one row action, toasts its outcome and reloads the list.
  async function alertAction(call, doneText) {
    try {
      await call();
    } catch (err) {
      S.toast(S.errorText(err) || '操作失败', 'error');
      return;
    }
    S.toast(doneText, 'success', S.TOAST_MS.brief);
    loadAlerts();
  }

  // retryAlert requeues the alert's file and says what that changed: the
  // tasks queued, and the row's retry count after the reload.
  async function retryAlert(id) {
    let data;
    try {
      data = await S.request('POST', '/alerts/' + encodeURIComponent(id) + '/retry', { target: 'both' });
    } catch (err) {
      S.toast(S.errorText(err) || '操作失败', 'error');
      return;
    }
    const enqueued = Number(data && data.enqueued) || 0;
    if (enqueued > 0) S.toast('已触发重试：入队 ' + enqueued + ' 个同步任务', 'success', S.TOAST_MS.brief);
    else S.toast('已记录重试，但没有入队任务（文件可能已删除或已同步）', 'warning');
    await loadAlerts();
    const row = document.querySelector('#alertsTable tr[data-alert-id="' + CSS.escape(id) + '"]');
    if (row) {
      row.classList.add('just-retried');
      setTimeout(() => row.classList.remove('just-retried'), 3200);
    }
  }

  function renderAlerts(items) {
    const content = $('alertsContent');
    if (!items.length) {
      content.replaceChildren(h('div', { className: 'panel-empty' }, '暂无告警'));
      return;
    }
    content.replaceChildren(h('div', { className: 'card' }, h('div', { className: 'table-wrap' },
      h('table', { className: 'table stack', id: 'alertsTable' },
        h('thead', null, h('tr', null, ['时间', '级别', '目标', '路径', '详情', '操作'].map((t) => h('th', null, t)))),
        h('tbody', null, items.map(alertRow))))));
  }

  // loadAlerts reads the newest unresolved alerts and renders them; the
  // sidebar badge is refreshed after each load.
  async function loadAlerts() {
    buildHeader();
    const seq = ++page.loadSeq;
    let items;
    try {
      const data = await S.request('GET', '/alerts?page=1&perPage=100');
      items = Array.isArray(data && data.items) ? data.items : [];
    } catch (err) {
      if (seq === page.loadSeq) S.renderLoadError('alertsContent', err);
      return;
    }
    if (seq !== page.loadSeq) return;
    renderAlerts(items);
    window.APP.refreshAlertBadge();
  }

  function ignoreAllAlerts() {
    S.showModal('忽略全部告警', h('p', null, '将把当前所有未解决的异常告警标记为已忽略。是否继续？'), [
      { label: '取消', className: 'secondary' },
      {
        label: '确认忽略', className: 'danger', onClick: async () => {
          let data;
          try {
            data = await S.request('PUT', '/alerts/ignore-all');
          } catch (err) {
            S.toast(S.errorText(err) || '操作失败', 'error');
            return;
          }
          const ignored = Number(data && data.ignored) || 0;
          if (ignored > 0) S.toast('已忽略 ' + ignored + ' 条告警', 'success');
          else S.toast('当前没有未解决告警', 'info');
          loadAlerts();
        },
      },
    ]);
  }

  function retryAllSyncFailureAlerts() {
    S.showModal('一键重试同步失败',
      h('p', null, '将把所有未解决的 OWUI / LightRAG 文件同步失败告警标记为已解决，并重新入队同步。是否继续？'), [
        { label: '取消', className: 'secondary' },
        {
          label: '确认重试', className: 'primary', onClick: async () => {
            let data;
            try {
              data = await S.request('POST', '/alerts/retry-sync-failures');
            } catch (err) {
              S.toast(S.errorText(err) || '操作失败', 'error');
              return;
            }
            if ((Number(data && data.total) || 0) === 0) {
              S.toast('当前没有待处理的同步失败告警', 'info', S.TOAST_MS.long);
            } else {
              S.toast('已处理 ' + (Number(data.resolved) || 0) + ' 条告警，入队 ' + (Number(data.enqueued) || 0) +
                ' 个同步任务', 'success', S.TOAST_MS.long);
            }
            loadAlerts();
          },
        },
      ]);
  }

  window.APP.registerPage('alerts', loadAlerts);
  window.APP.registerAction('ignoreAllAlerts', ignoreAllAlerts);
  window.APP.registerAction('retryAllSyncFailureAlerts', retryAllSyncFailureAlerts);
})();
